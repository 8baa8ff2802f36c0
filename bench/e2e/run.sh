#!/usr/bin/env bash
# Every engine end to end against the tool a user would otherwise use, in one run on
# the optimised application tree (scripts/build.sh app -> build/app). Run by hand:
#
#   bench/e2e/run.sh                      # 5 rounds, 1,000,000 rows
#   ROUNDS=1 ROWS=10000 bench/e2e/run.sh  # a quick check
#   ONLY="sqlite postgresql" bench/e2e/run.sh
#   ONLY="sqlite10m pg10m" bench/e2e/run.sh  # 10,000,000-row streams, opt in only (filling
#                                            # the tables takes minutes; peak RSS is the point;
#                                            # BIG_ROWS=n for a smaller check)
#   ONLY="backups" bench/e2e/run.sh          # backup and restore per engine against its tool,
#                                            # through bench/*backup*.py and *restore*.py
#
# Each row first runs both sides once untimed (WARMUP=0 to skip), then alternates them.
# QV_DRIVER=path uses that quorvelin-headless instead of building build/app; OUT=file
# names the raw runs' CSV (default: a file in /tmp). BASE_DRIVER=path times that driver
# too, in the same rounds (a change against its base under the same load). Servers and peers are started in
# one temporary folder on 127.0.0.1, stopped by their pids and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${ROUNDS:-5}"
rows="${ROWS:-1000000}"
warmup="${WARMUP:-1}"
out="${OUT:-/tmp/quorvelin-e2e-$(date +%Y%m%d-%H%M%S).csv}"
driver="${QV_DRIVER:-}"
if [[ -z "$driver" ]]; then
  # The tree scripts/build.sh app makes; only the driver is needed here.
  read -r -a extra <<<"${QV_CMAKE_ARGS:-}"
  cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF "${extra[@]}" >/dev/null
  cmake --build build/app -j "${QV_JOBS:-3}" --target quorvelin-headless >/dev/null
  driver=build/app/quorvelin-headless
fi
[[ -x "$driver" ]] || { echo "no driver at $driver" >&2; exit 1; }
read -r -a only <<<"${ONLY:-}"
# Backups and restores come from their own scripts (each starts its servers and prints
# ours / tool with peak memory); "backups" in ONLY runs them after the table's rows.
backups=0
rest=()
for o in ${only[@]+"${only[@]}"}; do
  if [[ "$o" == backups ]]; then backups=1; else rest+=("$o"); fi
done
only=(${rest[@]+"${rest[@]}"})
echo "driver: $driver; $rounds rounds; $rows rows; $(nproc) cores"
echo "load before: $(uptime)"
base=()
[[ -n "${BASE_DRIVER:-}" ]] && base=(--base-driver "$BASE_DRIVER")
if [[ $backups == 0 || ${#only[@]} -gt 0 ]]; then
python3 bench/e2e/e2e.py "$driver" --rows "$rows" --rounds "$rounds" --warmup "$warmup" --csv "$out" ${base[@]+"${base[@]}"} ${only[@]+--only "${only[@]}"}
fi
if [[ $backups == 1 ]]; then
  echo "## Backups and restores (ours / tool, peak memory), ROUNDS=$rounds"
  export ROUNDS="$rounds"
  for cmd in "bench/sqlite_backups.py $driver" "bench/sqlite_restore.py $driver" "bench/sql_backups.py $driver both" \
             "bench/redis_backup.py $(dirname "$driver")" "bench/redis_restore.py $(dirname "$driver")"; do
    echo "### $cmd"
    # One script's missing server or tool leaves the others to run.
    # ONLY means other rows to sqlite_backups.py, so it is not passed on.
    env -u ONLY python3 $cmd || echo "(not run: exit $?)"
  done
fi
echo "load after: $(uptime)"
