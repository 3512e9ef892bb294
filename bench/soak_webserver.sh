#!/usr/bin/env bash
# Soak check of the web server (not part of CI): 60 s of wrk with 256
# keep-alive connections against a compiled-in file, served by a plugin on
# the server's own loop. Passes when wrk reports no socket errors and the
# server's resident memory at the end is within 10% of what it was after
# the first 5 s.
#
#   bench/soak_webserver.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
connections=${2:-256}
command -v wrk >/dev/null || { echo "soak: wrk is not installed (apt-get install wrk)"; exit 2; }

build="${ORDALIS_BENCH_BUILD:-$top/build/bench}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORDALIS_TESTS=OFF -DORDALIS_BENCH=ON >/dev/null
cmake --build "$build" --target bench_webserver >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
log=$(mktemp /tmp/ordalis-soak-log.XXXXXX)
"$build/bench/bench_webserver" --serve "$port" >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -f "$log"' EXIT

url=""
for _ in $(seq 100); do
    url=$(sed -n 's/^serving //p' "$log")
    [ -n "$url" ] && curl -s -o /dev/null "$url" && break
    sleep 0.1
done
[ -n "$url" ] || { echo "soak: the server did not start"; cat "$log"; exit 1; }

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status"; }

report=$(mktemp /tmp/ordalis-soak-wrk.XXXXXX)
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url" >"$report" 2>&1 &
load=$!
sleep 5
early=$(rss)
wait $load
late=$(rss)
cat "$report"

ok=1
if grep -q "Socket errors" "$report"; then
    echo "soak: FAILED, wrk saw socket errors"
    ok=0
fi
if ! grep -q "Requests/sec" "$report"; then
    echo "soak: FAILED, wrk did not run"
    ok=0
fi
limit=$(( early + early / 10 ))
echo "soak: resident memory ${early} KiB after 5 s, ${late} KiB at the end (limit ${limit} KiB)"
if [ "$late" -gt "$limit" ]; then
    echo "soak: FAILED, memory grew by more than 10%"
    ok=0
fi
rm -f "$report"
[ $ok = 1 ] && echo "soak: passed"
[ $ok = 1 ]
