# One library per subsystem folder. Sources are picked up from the folder(s)
# so that adding a component never needs an edit here.
function(ordalis_subsystem name)
  set(dirs ${ARGN})
  list(PREPEND dirs ${name})
  ordalis_library(${name} ${dirs})
endfunction()

# A library ordalis_<name> from the sources of the folders given; for a
# library that lives in a subfolder of its subsystem (webserver/plugin).
function(ordalis_library name)
  set(dirs ${ARGN})
  set(srcs)
  foreach(d ${dirs})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(ordalis_${name} STATIC ${srcs})
  else()
    add_library(ordalis_${name} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  target_include_directories(ordalis_${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Every tests/<subsystem>/<component>_test.cpp becomes one test program, so a
# component's tests build and fail on their own. Files in tests/<subsystem>/
# that are not *_test.cpp are shared helpers linked into each program.
function(ordalis_tests sub)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${sub}/*.cpp)
  list(REMOVE_ITEM helpers ${tests})
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    add_executable(${sub}_${n} ${t} ${helpers})
    target_link_libraries(${sub}_${n} PRIVATE ordalis_${sub} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${sub}_${n} PRIVATE
      ORDALIS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORDALIS_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${sub}_${n} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
