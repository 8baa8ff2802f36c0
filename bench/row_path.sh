#!/usr/bin/env bash
# The row path from SQLite to the page's JSON, measured three ways in one run on an
# optimised build:
#   provider only  - bench/sqlite_stream_bench (the SQLite provider's streamed read
#                    vs sqlite3 -csv)
#   service only   - bench/dbservice_stream_bench (open-table streaming with every
#                    message written to JSON text vs sqlite3 -csv)
#   end to end     - bench/row_path_e2e.py (the headless driver process vs
#                    sqlite3 -json, alternating rounds, median ratio, peak memory)
#
#   bench/row_path.sh [rows] [rounds] [memory-rows]
# With PERF=1 it also records a profile of one end-to-end driver run and prints
# the top of `perf report`.
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-1000000}"
rounds="${2:-3}"
memory_rows="${3:-10000000}"
jobs="${QV_JOBS:-3}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_APP=OFF >/dev/null
cmake --build build/bench -j "$jobs" --target quorvelin-headless sqlite_stream_bench dbservice_stream_bench >/dev/null

echo "== provider only"
build/bench/bench/sqlite_stream_bench "$rows"
echo "== service only"
build/bench/bench/dbservice_stream_bench "$rows"
echo "== end to end"
python3 bench/row_path_e2e.py build/bench/quorvelin-headless --rows "$rows" --rounds "$rounds" \
  --memory-rows "$memory_rows"

if [[ "${PERF:-0}" == 1 ]]; then
  echo "== profile of one end-to-end run"
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  python3 bench/row_path_e2e.py build/bench/quorvelin-headless --rows "$rows" --rounds 1 \
    --perf "$out/perf.data" >/dev/null
  perf report -i "$out/perf.data" --no-children --sort symbol --stdio 2>/dev/null | grep -v '^#' | grep -v '^$' |
    head -30
fi
