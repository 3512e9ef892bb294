# Run by ctest before it runs the tests (the build names it among the
# directory's TEST_INCLUDE_FILES, with the variables ordalis_discover_*):
# lists a test program's GoogleTest tests, one ctest test each, as CMake's
# GoogleTest module does, but without the skip pattern that module gives
# every test. That pattern ("[  SKIPPED ]" in the output) counts a test as
# skipped whatever its exit status, so a test that skipped and then leaked
# or crashed as its program ended would pass as skipped. A program whose
# tests all skipped ends with 77 instead (tests/quiet_log.cpp), which the
# tests' SKIP_RETURN_CODE counts.
if(NOT EXISTS "${ordalis_discover_program}")
  add_test(${ordalis_discover_target}_NOT_BUILT ${ordalis_discover_target}_NOT_BUILT)
  return()
endif()
set(list "${ordalis_discover_tests}")
if(NOT EXISTS "${list}" OR NOT "${list}" IS_NEWER_THAN "${ordalis_discover_program}" OR
   NOT "${list}" IS_NEWER_THAN "${ordalis_discover_from}" OR NOT "${list}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  # Written aside and renamed into place: another ctest started meanwhile
  # in the same build reads the old list or the new one, never half of one.
  # (CMake seeds its random names with the second alone.)
  string(TIMESTAMP now "%s%f")
  string(RANDOM LENGTH 8 aside)
  set(aside "${list}.${now}${aside}")
  include("${ordalis_discover_add_tests}")
  gtest_discover_tests_impl(
    TEST_EXECUTABLE "${ordalis_discover_program}"
    TEST_WORKING_DIR "${ordalis_discover_dir}"
    TEST_PREFIX "${ordalis_discover_prefix}"
    TEST_PROPERTIES ${ordalis_discover_properties}
    TEST_LIST ${ordalis_discover_target}_TESTS
    CTEST_FILE "${aside}"
    TEST_DISCOVERY_TIMEOUT ${ordalis_discover_timeout})
  file(READ "${aside}" text)
  string(REPLACE [=[ SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]]=] "" stripped "${text}")
  if(stripped STREQUAL text AND text MATCHES "SKIP_REGULAR_EXPRESSION")
    file(REMOVE "${aside}")
    message(FATAL_ERROR "${list}: the GoogleTest module's skip pattern is written otherwise than this script takes it out")
  endif()
  file(WRITE "${aside}" "${stripped}")
  file(RENAME "${aside}" "${list}")
endif()
include("${list}")
