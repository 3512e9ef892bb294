#!/usr/bin/env bash
# scripts/fuzz, scripts/bench and scripts/test as a developer runs them, in a
# copy of the tree's scripts with stand-ins for scripts/setup, cmake and
# ctest (which record what they are asked): a name that is no target is
# refused before anything is set up or built, with the list of names;
# CMAKE_BUILD_PARALLEL_LEVEL sets how many compilers a build runs, and how
# many tests that compute scripts/test runs at once; one that is no count is
# refused by each of them, and by scripts/run, before anything is set up.
#   tests/scripts_build_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: scripts_build_test.sh SOURCE_DIR}
work=$(mktemp -d /tmp/ordalis-scripts-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/fuzz" "$work/tree/bench" "$work/tree/build/asan" "$work/bin"
cp "$src/scripts/fuzz" "$src/scripts/bench" "$src/scripts/test" "$src/scripts/run" "$src/scripts/parallel_level.sh" \
  "$src/scripts/call-demo" "$src/scripts/call_demo.py" "$work/tree/scripts/"
: > "$work/tree/fuzz/fuzz_alpha.cpp"
: > "$work/tree/fuzz/fuzz_beta.cpp"
: > "$work/tree/bench/bench_gamma.cpp"
calls="$work/calls"
printf '#!/bin/sh\necho "setup $*" >> %s\n' "$calls" > "$work/tree/scripts/setup"
printf '#!/bin/sh\necho "cmake $*" >> %s\n' "$calls" > "$work/bin/cmake"
# ctest records its arguments and the slots of the resource file it is given.
recording_ctest() {
  printf '#!/bin/sh\necho "ctest $*" >> %s\nwhile [ $# -gt 0 ]; do [ "$1" = --resource-spec-file ] && echo "resources $(cat "$2")" >> %s; shift; done\n' \
    "$calls" "$calls" > "$work/bin/ctest"
}
recording_ctest
chmod +x "$work/tree/scripts/setup" "$work/bin/cmake" "$work/bin/ctest"
export PATH="$work/bin:$PATH"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# An unknown fuzz target: refused at once, naming the known ones.
: > "$calls"
out=$("$work/tree/scripts/fuzz" nosuch 5 2>&1); status=$?
[ $status -eq 2 ] || fail "scripts/fuzz nosuch 5 ended with $status, not 2: $out"
case "$out" in *"unknown target 'nosuch'"*"alpha beta"*) ;; *) fail "scripts/fuzz nosuch 5 said: $out" ;; esac
[ -s "$calls" ] && fail "scripts/fuzz nosuch 5 set up or built first: $(cat "$calls")"

# An unknown benchmark: the same (it already was).
: > "$calls"
out=$("$work/tree/scripts/bench" nosuch 2>&1); status=$?
[ $status -eq 2 ] || fail "scripts/bench nosuch ended with $status, not 2: $out"
[ -s "$calls" ] && fail "scripts/bench nosuch set up or built first: $(cat "$calls")"

# The build's parallelism: CMAKE_BUILD_PARALLEL_LEVEL when set.
for script in "fuzz alpha 1" "bench bench_gamma"; do
  : > "$calls"
  set -- $script
  name=$1; shift
  CMAKE_BUILD_PARALLEL_LEVEL=3 "$work/tree/scripts/$name" "$@" >/dev/null 2>&1
  grep -q -- "--build .* -j3 " "$calls" ||
    fail "scripts/$name with CMAKE_BUILD_PARALLEL_LEVEL=3 built with: $(grep -- --build "$calls")"
done
# The tests: as many that compute as CMAKE_BUILD_PARALLEL_LEVEL says (one
# "cpus" slot each), three times as many waiting ones beside them (8 at
# most); the
# arguments go on to ctest.
: > "$calls"
CMAKE_BUILD_PARALLEL_LEVEL=3 "$work/tree/scripts/test" -R some_test >/dev/null 2>&1
grep -q -- '^ctest .*-j 11 -R some_test$' "$calls" ||
  fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL=3 ran: $(grep ^ctest "$calls")"
grep -q -- '^resources .*"cpus": \[{"id": "0", "slots": 3}\]' "$calls" ||
  fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL=3 offered: $(grep ^resources "$calls")"

# The slots as the real ctest hands them out, with the resource file
# scripts/test wrote and the properties the build gives its tests: with one
# core, three waiting tests at most run at once, and a test that computes
# runs beside them rather than after all of them.
real_cmake=$(PATH=${PATH#"$work/bin:"} command -v cmake)
real_ctest=$(PATH=${PATH#"$work/bin:"} command -v ctest)
: > "$calls"
CMAKE_BUILD_PARALLEL_LEVEL=1 "$work/tree/scripts/test" >/dev/null 2>&1
jobs=$(sed -n 's/^ctest .*-j \([0-9]*\).*/\1/p' "$calls")
sed -n 's/^resources //p' "$calls" > "$work/resources.json"
slots="$work/slots"
mkdir -p "$slots/src" "$slots/running"
cat > "$slots/src/probe.sh" <<PROBE
#!/bin/sh
# Notes the most waiting tests seen running while this one does, looked at
# all through its two seconds (a single look at its end could fall between
# two batches on a busy machine).
: > "$slots/running/\$1"
most=0
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  n=\$(ls "$slots/running" | grep -c '^w')
  [ "\$n" -gt "\$most" ] && most=\$n
  sleep 0.1
done
echo "\$1 \$most" >> "$slots/seen"
rm "$slots/running/\$1"
PROBE
cat > "$slots/src/CMakeLists.txt" <<LISTS
cmake_minimum_required(VERSION 3.16)
project(slots NONE)
enable_testing()
include($src/cmake/ordalis.cmake)
set(ORDALIS_WAITING_TESTS w1 w2 w3 w4 w5 w6)
foreach(t w1 w2 w3 w4 w5 w6 c1)
  ordalis_test_slots(\${t} slots)
  add_test(NAME \${t} COMMAND sh $slots/src/probe.sh \${t})
  set_tests_properties(\${t} PROPERTIES \${slots})
endforeach()
LISTS
if "$real_cmake" -S "$slots/src" -B "$slots/build" >/dev/null 2>&1 &&
   (cd "$slots/build" && "$real_ctest" --resource-spec-file "$work/resources.json" -j "$jobs" >/dev/null 2>&1); then
  most=$(cut -d' ' -f2 "$slots/seen" | sort -n | tail -1)
  [ "$most" -le 3 ] || fail "with one core, $most waiting tests ran at once (at most 3): $(cat "$slots/seen")"
  grep -q '^c1 [1-9]' "$slots/seen" || fail "no waiting test ran beside the computing one: $(cat "$slots/seen")"
else
  fail "the slots project did not run: $(cat "$work/resources.json")"
fi
# A row that cannot have what it needs (a network namespace, a peer program)
# is shown as skipped, not as passed, by ctest and by scripts/test's closing
# account, with the reason the row gave; a row that failed before it skipped
# still fails, and so does one that skipped and then failed as its program
# ended (a leak, a crash or an exit status of its own in an exit handler).
# Real GoogleTest programs under the sanitizers, registered as the build
# registers its own (with the log hold every test program links).
rows="$work/rows"
mkdir -p "$rows/tests/rows"
cp "$src/tests/quiet_log.cpp" "$src/tests/test_paths.cpp" "$src/tests/test_paths.h" "$rows/tests/"
cat > "$rows/tests/rows/rows_test.cpp" <<'ROWS'
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>
#include <string>
#include <gtest/gtest.h>
int* volatile kept;
TEST(Rows, Runs) {}
TEST(Rows, NeedsANamespace) { GTEST_SKIP() << "SKIP: cannot make a network namespace (Operation not permitted)"; }
TEST(Rows, Fails) { FAIL() << "wrong"; }
TEST(Rows, FailsThenSkips) { ADD_FAILURE() << "wrong"; GTEST_SKIP() << "too late"; }
TEST(Rows, SkipsThenLeaks) { kept = new int[64]; kept = nullptr; GTEST_SKIP() << "SKIP: leaks"; }
TEST(Rows, SkipsThenCrashesAtExit) { atexit([] { raise(SIGSEGV); }); GTEST_SKIP() << "SKIP: crashes"; }
TEST(Rows, SkipsThenExits3) { atexit([] { _exit(3); }); GTEST_SKIP() << "SKIP: exits 3"; }
TEST(Rows, DISABLED_RunsOnlyWhenAsked) {}
struct Mtu { int bytes; };
class Sized : public ::testing::TestWithParam<Mtu> {};
TEST_P(Sized, NeedsAVethPair) { GTEST_SKIP() << "SKIP: cannot make a veth pair"; }
INSTANTIATE_TEST_SUITE_P(Rows, Sized, ::testing::Values(Mtu{1200}),
                         [](const ::testing::TestParamInfo<Mtu>& i) { return "Mtu" + std::to_string(i.param.bytes); });
ROWS
cat > "$rows/CMakeLists.txt" <<LISTS
cmake_minimum_required(VERSION 3.16)
project(rows CXX)
enable_testing()
add_compile_options(-fsanitize=address)
add_link_options(-fsanitize=address)
find_package(GTest REQUIRED)
include($src/cmake/ordalis.cmake)
add_library(ordalis_rows INTERFACE)
ordalis_tests(rows)
add_test(NAME script COMMAND sh -c "echo 'curl is not installed'; exit 77")
set_tests_properties(script PROPERTIES SKIP_RETURN_CODE 77)
# A test that fails showing another ctest's account (as this one does).
add_test(NAME another_ctest COMMAND sh -c "printf '50%% tests passed, 1 tests failed out of 2\\n\\nThe following tests did not run:\\n\\t  1 - inner.one (Skipped)\\n\\t  2 - inner.two (Disabled)\\n'; exit 1")
ordalis_place_added_tests()
LISTS
rm -rf "$work/tree/build/asan"
if "$real_cmake" -S "$rows" -B "$work/tree/build/asan" -G Ninja >"$work/rows.log" 2>&1 &&
   "$real_cmake" --build "$work/tree/build/asan" >>"$work/rows.log" 2>&1; then
  # The stand-in ctest hands on to the real one.
  printf '#!/bin/sh\nexec %s "$@"\n' "$real_ctest" > "$work/bin/ctest"
  for run in "every row" "only the rows that pass or skip"; do
    if [ "$run" = "every row" ]; then
      out=$(CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/tree/scripts/test" 2>&1); status=$?
      counts="1 passed, 6 failed, 4 skipped"
      [ $status -ne 0 ] || fail "scripts/test with failing rows ended with 0"
      printf '%s\n' "$out" | sed -n '/tests were skipped/,$p' | grep -q 'inner\.' &&
        fail "the skipped tests of another ctest's account shown in a failure are counted: $out"
      for row in Fails FailsThenSkips SkipsThenLeaks SkipsThenCrashesAtExit SkipsThenExits3; do
        printf '%s\n' "$out" | grep -Eq "rows_rows_test\.Rows\.$row \.*(\*\*\*Failed|\*\*\*Exception)" ||
          fail "ctest did not show $row as failed: $out"
      done
    else
      out=$(CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/tree/scripts/test" -R 'Runs|Namespace|Veth|script' 2>&1); status=$?
      counts="1 passed, 0 failed, 4 skipped"
      [ $status -eq 0 ] || fail "scripts/test with rows that pass or skip ended with $status: $out"
    fi
    printf '%s\n' "$out" | grep -q 'rows_rows_test\.Rows\.NeedsANamespace \.*\*\*\*Skipped' ||
      fail "$run: ctest did not show the row without a namespace as skipped: $out"
    printf '%s\n' "$out" | grep -q 'script \.*\*\*\*Skipped' || fail "$run: ctest did not show the script's 77 as skipped: $out"
    printf '%s\n' "$out" | grep -q '^4 tests were skipped' || fail "$run: no count of the skipped tests: $out"
    # A disabled test (which ctest leaves out of its own total) is named as
    # such and takes nothing from the passed.
    printf '%s\n' "$out" | grep -qxF '  rows_rows_test.Rows.RunsOnlyWhenAsked: disabled' ||
      fail "$run: the disabled test is not named as disabled: $out"
    printf '%s\n' "$out" | grep -qxF '  rows_rows_test.Rows/Sized.NeedsAVethPair/Mtu1200: SKIP: cannot make a veth pair' ||
      fail "$run: the skipped parameterised row is not named as ctest names it, with its reason: $out"
    printf '%s\n' "$out" |
      grep -qF '  rows_rows_test.Rows.NeedsANamespace: SKIP: cannot make a network namespace (Operation not permitted)' ||
      fail "$run: the skipped row's reason is not given: $out"
    printf '%s\n' "$out" | grep -qF '  script: curl is not installed' || fail "$run: the script's reason is not given: $out"
    [ "$(printf '%s\n' "$out" | tail -1)" = "$counts" ] || fail "$run: the closing line is not '$counts': $out"
  done
  # The rows that skipped and then failed as their program ended, beside a
  # plain skip: scripts/test ends in failure and counts them so.
  out=$(CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/tree/scripts/test" -R 'SkipsThen|Namespace' 2>&1); status=$?
  [ $status -ne 0 ] || fail "scripts/test with rows that fail at exit ended with 0: $out"
  printf '%s\n' "$out" | grep -q '^1 test was skipped' || fail "only the plain skip is to be counted skipped: $out"
  [ "$(printf '%s\n' "$out" | tail -1)" = "0 passed, 3 failed, 1 skipped" ] ||
    fail "rows that fail at exit: the closing line is not '0 passed, 3 failed, 1 skipped': $out"
  # Names that match no test: said, and no success.
  out=$(CMAKE_BUILD_PARALLEL_LEVEL=2 "$work/tree/scripts/test" -R NoSuchRow 2>&1); status=$?
  [ $status -ne 0 ] || fail "scripts/test -R NoSuchRow ended with 0: $out"
  [ "$(printf '%s\n' "$out" | tail -1)" = "test: no test matches what was given (-R NoSuchRow): none was run" ] ||
    fail "scripts/test -R NoSuchRow said: $out"
  # The program's own status: 77 only when every test it ran skipped and
  # none failed, its exit handlers' status otherwise.
  while read -r filter want; do
    (cd "$work/tree/build/asan" && ASAN_OPTIONS=detect_leaks=1 ./rows_rows_test --gtest_filter="$filter" >/dev/null 2>&1)
    status=$?
    [ $status -eq "$want" ] || fail "rows_rows_test --gtest_filter=$filter ended with $status, not $want"
  done <<'STATUS'
Rows.Runs:Rows.NeedsANamespace 0
Rows.NeedsANamespace 77
Rows.NeedsANamespace:Rows/Sized.* 77
Rows.FailsThenSkips 1
Rows.SkipsThenLeaks 1
Rows.SkipsThenExits3 3
NoSuchRow 0
STATUS
else
  fail "the rows project did not build: $(cat "$work/rows.log")"
fi

# A parallelism that is no whole number above 0 is refused in words before
# anything is set up or built; leading zeros are a count.
printf '#!/bin/sh\necho "ctest $*" >> %s\n' "$calls" > "$work/bin/ctest"
for level in 0 00 abc 2.5 -1 "2 3" 1e3 " " " 2" "2 " +2 "
"; do
  : > "$calls"
  out=$(CMAKE_BUILD_PARALLEL_LEVEL=$level "$work/tree/scripts/test" 2>&1); status=$?
  [ $status -eq 2 ] || fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL='$level' ended with $status, not 2: $out"
  case "$out" in
    "test: CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of at least 1"*"not '$level'") ;;
    *) fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL='$level' said: $out" ;;
  esac
  [ -s "$calls" ] && fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL='$level' set up or built first: $(cat "$calls")"
  # The builds of the fuzz targets, the benchmarks and the program alike:
  # cmake would refuse the count only after the setup and the configure.
  for script in "fuzz alpha 1" "bench bench_gamma" "run" "call-demo"; do
    : > "$calls"
    set -- $script
    name=$1; shift
    out=$(CMAKE_BUILD_PARALLEL_LEVEL=$level "$work/tree/scripts/$name" "$@" 2>&1); status=$?
    [ $status -eq 2 ] || fail "scripts/$name with CMAKE_BUILD_PARALLEL_LEVEL='$level' ended with $status, not 2: $out"
    case "$out" in
      "$name: CMAKE_BUILD_PARALLEL_LEVEL must be a whole number of at least 1 (how many compilers build at once), not '$level'") ;;
      *) fail "scripts/$name with CMAKE_BUILD_PARALLEL_LEVEL='$level' said: $out" ;;
    esac
    [ -s "$calls" ] && fail "scripts/$name with CMAKE_BUILD_PARALLEL_LEVEL='$level' set up or built first: $(cat "$calls")"
  done
done
: > "$calls"
CMAKE_BUILD_PARALLEL_LEVEL=08 "$work/tree/scripts/test" >/dev/null 2>&1
grep -q -- '^ctest .*-j 16$' "$calls" ||
  fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL=08 ran: $(grep ^ctest "$calls")"
# A count no machine has is taken as 1024, said once, and the waiting
# slots counted from it do not wrap; set but empty it is the default, as for
# cmake.
for level in 4611686018427387904 99999999999999999999 0001025 1024 ""; do
  : > "$calls"
  recording_ctest
  out=$(CMAKE_BUILD_PARALLEL_LEVEL=$level "$work/tree/scripts/test" 2>&1 >/dev/null)
  if [ -z "$level" ]; then
    cpus=$(nproc); said=""
  else
    cpus=1024; [ "$level" = 1024 ] && said="" || said="test: CMAKE_BUILD_PARALLEL_LEVEL=$level is taken as 1024"
  fi
  [ "$out" = "$said" ] || fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL='$level' said: $out"
  waits=$(( cpus * 3 > 8 ? 8 : cpus * 3 ))
  grep -q -- "^ctest .*-j $(( cpus + waits ))\$" "$calls" &&
    grep -q -- "^resources .*\"cpus\": \[{\"id\": \"0\", \"slots\": $cpus}\], \"waits\": \[{\"id\": \"0\", \"slots\": $waits}\]" "$calls" ||
    fail "scripts/test with CMAKE_BUILD_PARALLEL_LEVEL='$level' ran: $(cat "$calls")"
done

# scripts/call-demo's own options: one it cannot use is refused in words,
# with its usage, before anything is set up or built (a hold of 0 ended in a
# verdict about a call nobody could hear, a folder it cannot make in a
# traceback, a folder of the person's own would have been emptied, a link to
# one was taken and refused only after the build, as a folder that exists).
mkdir -p "$work/mine" "$work/earlier/a" "$work/empty"
ln -s "$work/empty" "$work/link"
: > "$work/mine/notes.txt"
: > "$work/earlier/pbx.log"
while IFS='|' read -r option said; do
  : > "$calls"
  out=$("$work/tree/scripts/call-demo" "$option" 2>&1); status=$?
  [ $status -eq 2 ] || fail "scripts/call-demo $option ended with $status, not 2: $out"
  [ "$(printf '%s\n' "$out" | head -1)" = "call-demo: $said" ] || fail "scripts/call-demo $option said: $out"
  printf '%s\n' "$out" | grep -qF 'scripts/call-demo [--build=DIR] [--out=DIR] [--hold=SECONDS]' ||
    fail "scripts/call-demo $option gave no usage of its own: $out"
  [ -s "$calls" ] && fail "scripts/call-demo $option set up or built first: $(cat "$calls")"
done <<ROWS
--hold=0|--hold must be a number of seconds from 4 to 200, not '0'
--hold=-1|--hold must be a number of seconds from 4 to 200, not '-1'
--hold=abc|--hold must be a number of seconds from 4 to 200, not 'abc'
--hold=1e3|--hold must be a number of seconds from 4 to 200, not '1e3'
--hold=201|--hold must be a number of seconds from 4 to 200, not '201'
--hold|unknown option '--hold'
--verbose|unknown option '--verbose'
--out=/proc/ordalis-demo|--out=/proc/ordalis-demo cannot be made: cannot create directory '/proc/ordalis-demo': No such file or directory
--out=$work/link|--out=$work/link is a symbolic link: give a folder itself (it is emptied at each run)
--out=$work/mine|--out=$work/mine holds notes.txt, which no earlier demo made: give a new or empty folder (it is emptied at each run)
--build=$work/nowhere|--build=$work/nowhere is no folder: give the folder of a build that made ordalis, or leave --build= out to have one made
--build=$work/empty|--build=$work/empty holds no built ordalis: build it there first (nothing is built with --build=), or leave --build= out to have one made
ROWS
# Nor is the demo's folder made for a build that is not there.
"$work/tree/scripts/call-demo" --out="$work/fresh" --build="$work/nowhere" >/dev/null 2>&1
[ -e "$work/fresh" ] && fail "scripts/call-demo made its --out folder for a build that is not there"
# A folder of an earlier demo is taken (and the demo goes on to set up and
# to the demo itself, here a stand-in that records it was run).
mkdir -p "$work/built"
printf '#!/bin/sh\n' > "$work/built/ordalis"
chmod +x "$work/built/ordalis"
printf 'import sys\nopen("%s", "a").write("demo " + " ".join(sys.argv[1:]) + "\\n")\n' "$calls" > "$work/tree/scripts/call_demo.py"
: > "$calls"
"$work/tree/scripts/call-demo" --out="$work/earlier" --hold=4.5 --build="$work/built" >/dev/null 2>&1
grep -q '^setup demo' "$calls" && grep -q "^demo --program=$work/built/ordalis " "$calls" ||
  fail "scripts/call-demo with an earlier demo's folder did not go on: $(cat "$calls")"
[ -e "$work/mine/notes.txt" ] || fail "scripts/call-demo emptied a folder of the person's own"

[ $failed -eq 0 ] && echo "all passed"
exit $failed
