# The ring stress test once more under ThreadSanitizer: the ring code and the
# test only, compiled with their own sanitizer options (the rest of the build
# may carry AddressSanitizer, which cannot be mixed with it).
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=thread)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=thread)
check_cxx_source_compiles("int main() { return 0; }" ORDALIS_HAVE_TSAN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(ORDALIS_HAVE_TSAN)
  set(src ${PROJECT_SOURCE_DIR}/bridge)
  add_executable(bridge_ring_stress_tsan ${PROJECT_SOURCE_DIR}/tests/bridge/ring_stress_test.cpp
                 ${src}/ios_data.cpp ${src}/ios_ring.cpp ${src}/ios_async.cpp ${src}/ios_event.cpp)
  set_property(TARGET bridge_ring_stress_tsan PROPERTY COMPILE_OPTIONS -Wall -Wextra -O1 -g -fsanitize=thread)
  set_property(TARGET bridge_ring_stress_tsan PROPERTY LINK_OPTIONS -fsanitize=thread)
  target_include_directories(bridge_ring_stress_tsan PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bridge_ring_stress_tsan PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME bridge_ring_stress_tsan COMMAND bridge_ring_stress_tsan)
  set_tests_properties(bridge_ring_stress_tsan PROPERTIES TIMEOUT 900)
endif()

# The trace file's saving task against the stop, under ThreadSanitizer.
if(ORDALIS_HAVE_TSAN)
  add_executable(shell_trace_file_race_tsan ${PROJECT_SOURCE_DIR}/tests/shell/trace_file_race_test.cpp
                 ${PROJECT_SOURCE_DIR}/shell/trace_file.cpp ${PROJECT_SOURCE_DIR}/runtime/platform_log.cpp
                 ${PROJECT_SOURCE_DIR}/runtime/log_redact.cpp ${PROJECT_SOURCE_DIR}/runtime/html_references.cpp)
  set_property(TARGET shell_trace_file_race_tsan PROPERTY COMPILE_OPTIONS -Wall -Wextra -O1 -g -fsanitize=thread)
  set_property(TARGET shell_trace_file_race_tsan PROPERTY LINK_OPTIONS -fsanitize=thread)
  target_include_directories(shell_trace_file_race_tsan PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(shell_trace_file_race_tsan PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME shell_trace_file_race_tsan COMMAND shell_trace_file_race_tsan)
  set_tests_properties(shell_trace_file_race_tsan PROPERTIES TIMEOUT 300)
endif()
