#!/usr/bin/env bash
# scripts/fuzz, scripts/bench and scripts/test as a developer runs them, in a
# copy of the tree's scripts with stand-ins for scripts/setup, cmake and
# ctest (which record what they are asked): a name that is no target is
# refused before anything is set up or built, with the list of names;
# CMAKE_BUILD_PARALLEL_LEVEL sets how many compilers a build runs, and how
# many tests that compute scripts/test runs at once.
#   tests/scripts_build_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: scripts_build_test.sh SOURCE_DIR}
work=$(mktemp -d /tmp/ordalis-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/fuzz" "$work/tree/bench" "$work/tree/build/asan" "$work/bin"
cp "$src/scripts/fuzz" "$src/scripts/bench" "$src/scripts/test" "$work/tree/scripts/"
: > "$work/tree/fuzz/fuzz_alpha.cpp"
: > "$work/tree/fuzz/fuzz_beta.cpp"
: > "$work/tree/bench/bench_gamma.cpp"
calls="$work/calls"
printf '#!/bin/sh\necho "setup $*" >> %s\n' "$calls" > "$work/tree/scripts/setup"
printf '#!/bin/sh\necho "cmake $*" >> %s\n' "$calls" > "$work/bin/cmake"
# ctest records its arguments and the slots of the resource file it is given.
printf '#!/bin/sh\necho "ctest $*" >> %s\nwhile [ $# -gt 0 ]; do [ "$1" = --resource-spec-file ] && echo "resources $(cat "$2")" >> %s; shift; done\n' \
  "$calls" "$calls" > "$work/bin/ctest"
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
[ $failed -eq 0 ] && echo "all passed"
exit $failed
