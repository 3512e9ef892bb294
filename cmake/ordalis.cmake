# One library per subsystem folder. Sources are picked up from the folder(s)
# so that adding a component never needs an edit here. Paths are taken from
# this project's own folders, so that another project can add_subdirectory()
# it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers are included by their path below the top ("runtime/iomux.h"); an
# install keeps that path below include/ordalis.
set(ORDALIS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ordalis)
set(ORDALIS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ordalis)

# Headers that only their own folder uses are not installed: every header
# named *_internal.h, and the ones listed in ORDALIS_INTERNAL_HEADERS (paths
# below the top).
function(ordalis_is_internal header result)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
  if(rel MATCHES "_internal\\.h$" OR rel IN_LIST ORDALIS_INTERNAL_HEADERS)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(ordalis_subsystem name)
  set(dirs ${ARGN})
  list(PREPEND dirs ${name})
  ordalis_library(${name} ${dirs})
endfunction()

# A library ordalis_<name> (also ordalis::<name>) from the sources of the
# folders given; for a library that lives in a subfolder of its subsystem
# (webserver/plugin). Its public headers are installed with it.
function(ordalis_library name)
  set(dirs ${ARGN})
  set(srcs)
  set(headers)
  foreach(d ${dirs})
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${s})
    file(GLOB h CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.h)
    foreach(header ${h})
      ordalis_is_internal(${header} internal)
      if(NOT internal)
        list(APPEND headers ${header})
      endif()
    endforeach()
  endforeach()
  if(srcs)
    add_library(ordalis_${name} STATIC ${srcs})
  else()
    add_library(ordalis_${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(ordalis::${name} ALIAS ordalis_${name})
  set_target_properties(ordalis_${name} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(ordalis_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                    $<INSTALL_INTERFACE:${ORDALIS_INSTALL_INCLUDEDIR}>)
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
    get_filename_component(sub ${rel} DIRECTORY)
    install(FILES ${header} DESTINATION ${ORDALIS_INSTALL_INCLUDEDIR}/${sub} COMPONENT ordalis_dev)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORDALIS_LIBRARIES ordalis_${name})
  set_property(GLOBAL APPEND PROPERTY ORDALIS_PUBLIC_HEADERS ${headers})
endfunction()

# Installs every library made with ordalis_library, with a package config
# so that find_package(ordalis) finds them as ordalis::<name>. Called once,
# after the libraries are declared and linked.
function(ordalis_install)
  get_property(libs GLOBAL PROPERTY ORDALIS_LIBRARIES)
  install(TARGETS ${libs} EXPORT ordalisTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ordalis_dev
          INCLUDES DESTINATION ${ORDALIS_INSTALL_INCLUDEDIR})
  install(EXPORT ordalisTargets NAMESPACE ordalis:: DESTINATION ${ORDALIS_INSTALL_CMAKEDIR}
          COMPONENT ordalis_dev)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ordalisConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/ordalisConfig.cmake
                                INSTALL_DESTINATION ${ORDALIS_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/ordalisConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/ordalisConfig.cmake ${PROJECT_BINARY_DIR}/ordalisConfigVersion.cmake
                ${PROJECT_SOURCE_DIR}/cmake/compiled_files.cmake
          DESTINATION ${ORDALIS_INSTALL_CMAKEDIR} COMPONENT ordalis_dev)
endfunction()

# Every tests/<subsystem>/<component>_test.cpp becomes one test program, so a
# component's tests build and fail on their own. Files in tests/<subsystem>/
# that are not *_test.cpp are shared helpers linked into each program, and
# tests/quiet_log.cpp into every one (library logs shown for failures only). The
# tests are named after their program ("network_ud_socket_test.Name..."), so
# that ctest -R network_ud_socket selects one program's tests.
function(ordalis_tests sub)
  ordalis_tests_in(${sub} tests/${sub} ordalis_${sub})
endfunction()

# Whether a test source, or a test header it includes (at any depth), holds
# text matching the regular expression.
function(ordalis_test_text_matches source regex result)
  set(todo ${source})
  set(seen)
  set(${result} FALSE PARENT_SCOPE)
  while(todo)
    list(POP_FRONT todo f)
    if(f IN_LIST seen OR NOT EXISTS ${f})
      continue()
    endif()
    list(APPEND seen ${f})
    file(READ ${f} text)
    if(text MATCHES "${regex}")
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
    string(REGEX MATCHALL "#include \"tests/[^\"]+\"" includes "${text}")
    foreach(i ${includes})
      string(REGEX REPLACE "#include \"(tests/[^\"]+)\"" "\\1" i "${i}")
      list(APPEND todo ${PROJECT_SOURCE_DIR}/${i})
    endforeach()
  endwhile()
endfunction()

# The properties that place a test program's tests among the others: the
# label "waits" and one slot of "waits" for one that mostly waits, else one
# slot of "cpus". Without a slot of their own the waiting tests could take
# every one of ctest's -j places and hold the computing ones back until the
# last of them ended.
function(ordalis_test_slots program result)
  if(program IN_LIST ORDALIS_WAITING_TESTS)
    set(${result} LABELS waits RESOURCE_GROUPS waits:1 PARENT_SCOPE)
  else()
    set(${result} RESOURCE_GROUPS cpus:1 PARENT_SCOPE)
  endif()
endfunction()

# The tests added with add_test in this folder: each takes one slot of
# "cpus" unless it is labelled "waits". Called once they are all declared.
function(ordalis_place_added_tests)
  get_property(tests DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY TESTS)
  foreach(t ${tests})
    get_test_property(${t} LABELS labels)
    if(NOT labels OR NOT "waits" IN_LIST labels)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS cpus:1)
    endif()
  endforeach()
endfunction()

# The same for tests of a library whose folder is not named like it
# (a library that lives in a subfolder): programs are named <prefix>_<file>.
function(ordalis_tests_in sub dir library)
  if(NOT TARGET ordalis_test_quiet_log)
    add_library(ordalis_test_quiet_log OBJECT ${PROJECT_SOURCE_DIR}/tests/quiet_log.cpp)
    target_link_libraries(ordalis_test_quiet_log PRIVATE GTest::gtest)
  endif()
  # The checkout's and the build's folders go into this one object only: a
  # test's own objects then compile alike in every clone, and the compiler
  # cache serves a clone in another folder.
  if(NOT TARGET ordalis_test_paths)
    add_library(ordalis_test_paths OBJECT ${PROJECT_SOURCE_DIR}/tests/test_paths.cpp)
    target_include_directories(ordalis_test_paths PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(ordalis_test_paths PRIVATE
      ORDALIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORDALIS_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(REMOVE_ITEM helpers ${tests})
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    add_executable(${sub}_${n} ${t} ${helpers})
    target_link_libraries(${sub}_${n} PRIVATE ${library} ordalis_test_quiet_log ordalis_test_paths GTest::gtest
                                                GTest::gtest_main)
    # A warning in a test fails its build: in a build that passes, warnings
    # scroll by unread and pile up.
    if(ORDALIS_TESTS_WERROR)
      target_compile_options(${sub}_${n} PRIVATE -Werror)
    endif()
    # A test that starts the built program depends on it, so that building
    # the test never leaves it running a stale program.
    ordalis_test_text_matches(${t} "(testpaths::Built\\(|ORDALIS_BINARY_DIR)[ ]*\"/ordalis[\" ]" starts)
    # A test that still spells the folders as ORDALIS_SOURCE_DIR and
    # ORDALIS_BINARY_DIR gets them on its compile line (its objects then
    # miss the compiler cache in a clone elsewhere); tests/test_paths.h is
    # the way that does not.
    ordalis_test_text_matches(${t} "ORDALIS_(SOURCE|BINARY)_DIR" paths)
    if(paths)
      target_compile_definitions(${sub}_${n} PRIVATE
        ORDALIS_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ORDALIS_BINARY_DIR="${PROJECT_BINARY_DIR}")
    endif()
    if(starts)
      add_dependencies(${sub}_${n} ordalis)
    endif()
    # Five minutes a test, unless its program asked for longer
    # (ORDALIS_TEST_TIMEOUT_<program>, set before the tests are declared).
    set(timeout 300)
    if(DEFINED ORDALIS_TEST_TIMEOUT_${sub}_${n})
      set(timeout ${ORDALIS_TEST_TIMEOUT_${sub}_${n}})
    endif()
    # A program of ORDALIS_WAITING_TESTS is labelled "waits"; every other
    # one takes a slot of the "cpus" resource, of which scripts/test offers
    # as many as there are cores (plain ctest, without a resource file,
    # ignores it).
    ordalis_test_slots(${sub}_${n} slots)
    ordalis_discover_tests(${sub}_${n} "${sub}_${n}." TIMEOUT ${timeout} ${slots} SKIP_RETURN_CODE 77)
  endforeach()
endfunction()

# Each GoogleTest test of a program becomes a ctest test named with the
# prefix, with the properties given; they are listed when ctest runs
# (cmake/discover_tests.cmake), so that a program that gained a test needs no
# new configure.
function(ordalis_discover_tests target prefix)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  file(GENERATE OUTPUT "${base}_discover.cmake" CONTENT
"set(ordalis_discover_program [==[$<TARGET_FILE:${target}>]==])
set(ordalis_discover_target [==[${target}]==])
set(ordalis_discover_tests [==[${base}_tests.cmake]==])
set(ordalis_discover_prefix [==[${prefix}]==])
set(ordalis_discover_properties [==[${ARGN}]==])
set(ordalis_discover_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ordalis_discover_timeout 60)
set(ordalis_discover_add_tests [==[${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake]==])
set(ordalis_discover_from \"\${CMAKE_CURRENT_LIST_FILE}\")
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/discover_tests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_discover.cmake")
endfunction()
