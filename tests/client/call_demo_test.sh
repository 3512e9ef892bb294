#!/bin/sh
# Runs scripts/call-demo against the program of the build under test (so that
# nothing is built) and checks its verdict: both programs registered, the call
# was made, answered and hung up, and each side heard the other's beeps.
#   call_demo_test.sh SOURCE_DIR BUILD_DIR
src=$1
build=$2
out=$("$src/scripts/call-demo" --build="$build" --out="$build/call-demo" 2>&1)
status=$?
printf '%s\n' "$out"
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || { echo "call-demo exited $status"; exit 1; }
for verdict in 'a heard b: yes' 'b heard a: yes' 'each side heard the other'; do
  printf '%s\n' "$out" | grep -q "^call-demo: $verdict" || { echo "no \"$verdict\""; exit 1; }
done
