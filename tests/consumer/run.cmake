# Installs the build into a temporary prefix, builds the consumer project
# against it with find_package(ordalis) and runs it; then checks that a
# project that add_subdirectory()s this one gets the same libraries.
# The installed headers are built once more with clang, warnings as errors,
# when clang++ is there.
#   cmake -DORDALIS_BUILD=.. -DORDALIS_SOURCE=.. -DCONSUMER=.. -DSANITIZE=ON|OFF -DGENERATOR=.. -P run.cmake
string(RANDOM LENGTH 8 tag)
set(work /tmp/ordalis-consumer-${tag})
file(REMOVE_RECURSE ${work})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(flags)
if(SANITIZE)
  set(flags -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
endif()

run(${CMAKE_COMMAND} --install ${ORDALIS_BUILD} --prefix ${work}/prefix)
# The installed program takes its resources from the prefix, not from the
# source tree it was built from.
run(${work}/prefix/bin/ordalis --version)
if(NOT last_output MATCHES "resources ${work}/prefix/share/ordalis\n"
   OR NOT EXISTS ${work}/prefix/share/ordalis/CallKitIconTemplate.png)
  file(REMOVE_RECURSE ${work})
  message(FATAL_ERROR "the installed program's resources: ${last_output}")
endif()
if(EXISTS ${work}/prefix/include/ordalis/runtime/iomux_internal.h)
  message(FATAL_ERROR "an internal header was installed")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${work}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
    -DCMAKE_PREFIX_PATH=${work}/prefix ${flags})
run(${CMAKE_COMMAND} --build ${work}/build -j 4)
run(${work}/build/consumer)
if(NOT last_output MATCHES "ran {\"mt\":\"Hello\"}")
  message(FATAL_ERROR "the consumer printed: ${last_output}")
endif()

# A consumer that builds with clang and warnings as errors must get through
# every installed header. Our headers are taken as its own (not as system
# headers, whose warnings a compiler keeps quiet), as with a plain -I.
# Objects only: the installed libraries were built by another compiler,
# whose sanitizer runtime clang does not link.
find_program(clangxx clang++)
if(clangxx)
  run(${CMAKE_COMMAND} -S ${CONSUMER} -B ${work}/clang -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Debug
      -DCMAKE_PREFIX_PATH=${work}/prefix -DCMAKE_CXX_COMPILER=${clangxx} -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON
      "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Woverloaded-virtual -Werror")
  run(${CMAKE_COMMAND} --build ${work}/clang -j 4 --target headers)
else()
  message(STATUS "clang++ is not installed: the installed headers were not built with it")
endif()

# add_subdirectory(): configured only; the libraries must have their
# sources and headers from this project's folder, not the parent's.
file(WRITE ${work}/parent/CMakeLists.txt "
cmake_minimum_required(VERSION 3.18)
project(parent CXX C)
set(ORDALIS_TESTS OFF CACHE BOOL \"\" FORCE)
add_subdirectory(${ORDALIS_SOURCE} ordalis)
get_target_property(srcs ordalis::runtime SOURCES)
if(NOT srcs MATCHES \"runtime/iomux.cpp\")
  message(FATAL_ERROR \"ordalis::runtime has no sources: \${srcs}\")
endif()
get_target_property(inc ordalis::runtime INTERFACE_INCLUDE_DIRECTORIES)
if(NOT inc MATCHES \"${ORDALIS_SOURCE}\")
  message(FATAL_ERROR \"ordalis::runtime includes \${inc}\")
endif()
")
run(${CMAKE_COMMAND} -S ${work}/parent -B ${work}/parent/build -G ${GENERATOR})
file(REMOVE_RECURSE ${work})
message(STATUS "consumer built and ran against the install; add_subdirectory configures")
