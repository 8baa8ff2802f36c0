#!/usr/bin/env bash
# Oracle rows end to end through the scripted headless driver against the scripted
# client's own fetch loop (bench/oracle_driver_e2e.py), on an optimised build that
# also has the tests enabled (the scripted client and its driver live there).
#
#   bench/oracle_driver.sh [rows] [rounds] [memory-rows]
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-1000000}"
rounds="${2:-3}"
memory_rows="${3:-100000}"
jobs="${QV_JOBS:-3}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=ON \
  -DQV_BUILD_APP=OFF >/dev/null
cmake --build build/bench -j "$jobs" --target quorvelin-headless-oracle-scripted oracle_stream_bench >/dev/null
python3 bench/oracle_driver_e2e.py build/bench/tests/quorvelin-headless-oracle-scripted \
  build/bench/bench/oracle_stream_bench --rows "$rows" --rounds "$rounds" --memory-rows "$memory_rows"
