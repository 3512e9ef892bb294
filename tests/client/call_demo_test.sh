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
# What each program printed at the default log flags is a person's account:
# its start, the registration and the call, and none of the phone platform's
# start-up, which its trace.txt keeps.
expect() {  # side, file, fixed text, present (yes or no)
  if grep -qF -- "$3" "$build/call-demo/$1/$2"; then found=yes; else found=no; fi
  [ $found = "$4" ] || { echo "$1/$2: \"$3\" present: $found"; exit 1; }
}
for said in 'ordalis: state folder' 'ordalis: web server on' 'ordalis: open http://run' \
            'ordalis: registered with the PBX' 'ordalis: calling b' 'ordalis: call with b connected' \
            'ordalis: call with b ended'; do
  expect a out.log "$said" yes
done
for said in 'ordalis: registered with the PBX' 'ordalis: call from a' 'ordalis: call with a connected' \
            'ordalis: call with a ended'; do
  expect b out.log "$said" yes
done
for side in a b; do
  for noise in 'Siri authorization status' 'didUpdatePushCredentials' 'Device Simulator' 'start signaling'; do
    expect $side out.log "$noise" no
    expect $side trace.txt "$noise" yes
  done
done
