#!/usr/bin/env bash
# Start-up and command throughput of the headless driver (optimised build).
#   bench/headless_settings.sh [calls]
# Prints the cold start (fresh data directory: key creation, derivation, every
# migration), the warm start, and settings_get calls answered per second by one driver.
set -euo pipefail
cd "$(dirname "$0")/.."
calls="${1:-20000}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF >/dev/null
cmake --build build/bench --target quorvelin-headless >/dev/null
bin=build/bench/quorvelin-headless
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

ms() { python3 -c 'import sys,time; print(int(time.time()*1000))'; }
t0=$(ms); echo '{"id":1,"cmd":"settings_list"}' | XDG_DATA_HOME="$home" "$bin" >/dev/null 2>&1; t1=$(ms)
echo "cold start to first answer: $((t1 - t0)) ms"
t0=$(ms); echo '{"id":1,"cmd":"settings_list"}' | XDG_DATA_HOME="$home" "$bin" >/dev/null 2>&1; t1=$(ms)
echo "warm start to first answer: $((t1 - t0)) ms"

req=$(mktemp)
python3 - "$calls" >"$req" <<'PY'
import json, sys
for i in range(int(sys.argv[1])):
    print(json.dumps({"id": i, "cmd": "settings_get", "args": {"key": "pool.ping_timeout_secs"}}))
PY
t0=$(ms); XDG_DATA_HOME="$home" "$bin" <"$req" 2>/dev/null | grep -c '"ok"' >/tmp/qv-bench-count; t1=$(ms)
rm -f "$req"
answered=$(cat /tmp/qv-bench-count)
echo "settings_get: $answered answered in $((t1 - t0)) ms (start-up included): $((answered * 1000 / (t1 - t0 + 1))) calls/s"
