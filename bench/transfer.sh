#!/usr/bin/env bash
# Export and import through the headless driver against the engines' own
# clients, in one run on an optimised build:
#   PostgreSQL (its own server, pgbench -i -s 10: 1,000,000 rows in
#   pgbench_accounts): CSV export vs psql COPY ... TO STDOUT CSV, and the JSON,
#   SQL and Excel times; the driver's peak RSS (GNU time %M) at 100,000 and
#   1,000,000 rows.
#   SQLite (a file holding the same rows): CSV export vs sqlite3 -csv, CSV import
#   into an empty copy vs sqlite3 ".import --csv", with the default batches and
#   with batches of 50,000 rows.
#
#   bench/transfer.sh [scale]
set -euo pipefail
cd "$(dirname "$0")/.."
scale="${1:-10}"
jobs="${QV_JOBS:-3}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_APP=OFF >/dev/null
cmake --build build/bench -j "$jobs" --target quorvelin-headless >/dev/null
python3 bench/transfer_bench.py build/bench/quorvelin-headless --scale "$scale"
