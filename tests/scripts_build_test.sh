#!/usr/bin/env bash
# scripts/fuzz and scripts/bench as a developer runs them, in a copy of the
# tree's scripts with stand-ins for scripts/setup and cmake (which record
# what they are asked): a name that is no target is refused before anything
# is set up or built, with the list of names; CMAKE_BUILD_PARALLEL_LEVEL
# sets how many compilers a build runs.
#   tests/scripts_build_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: scripts_build_test.sh SOURCE_DIR}
work=$(mktemp -d /tmp/ordalis-scripts-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/tree/fuzz" "$work/tree/bench" "$work/bin"
cp "$src/scripts/fuzz" "$src/scripts/bench" "$work/tree/scripts/"
: > "$work/tree/fuzz/fuzz_alpha.cpp"
: > "$work/tree/fuzz/fuzz_beta.cpp"
: > "$work/tree/bench/bench_gamma.cpp"
calls="$work/calls"
printf '#!/bin/sh\necho "setup $*" >> %s\n' "$calls" > "$work/tree/scripts/setup"
printf '#!/bin/sh\necho "cmake $*" >> %s\n' "$calls" > "$work/bin/cmake"
chmod +x "$work/tree/scripts/setup" "$work/bin/cmake"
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
[ $failed -eq 0 ] && echo "all passed"
exit $failed
