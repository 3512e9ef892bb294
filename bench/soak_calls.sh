#!/usr/bin/env bash
# Soak of calls between two programs under faults (not part of CI): the
# disabled PbxSoakCalls test of tests/client/pbx_soak_calls_program_test.cpp
# run for MINUTES (default 30). Two programs in network namespaces of their
# own, the scripted PBX, RCC phones and WAV microphones; by turns the PBX
# killed and started again, the PBX stopped (SIGSTOP), B's link cut, A's
# link cut (each 1-45 s), 20% loss and dropped DTLS flights; holds and
# retrieves at random moments, hang-ups also in the middle of a fault. It
# prints a row per call and the figures at the end, and fails when a call
# was left without an end, a sound device ran with no call, a connected call
# lacked sound either way although its plan gave it time for sound (one
# whose plan did not is counted apart), or descriptors grew. The traces stay
# in the folder it names.
#
#   bench/soak_calls.sh [MINUTES] [SEED]
#
# ORDALIS_SOAK_BUILD names the build folder (default build/asan, the
# sanitizer build of scripts/test); a folder that exists is used with its
# own settings, so a release build with tests works too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
build="${ORDALIS_SOAK_BUILD:-$top/build/asan}"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORDALIS_SANITIZE=ON >/dev/null
fi
cmake --build "$build" --target ordalis client_pbx_soak_calls_program_test >/dev/null
export ORDALIS_SOAK_MINUTES="$minutes"
[ $# -ge 2 ] && export ORDALIS_SOAK_SEED="$2"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/client_pbx_soak_calls_program_test" --gtest_also_run_disabled_tests \
    --gtest_filter='PbxSoakCalls.*'
