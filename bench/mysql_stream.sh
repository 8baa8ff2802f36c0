#!/usr/bin/env bash
# The MySQL read path measured in one run on an optimised build, against a
# throw-away MariaDB started here on a free loopback port:
#   provider only - bench/mysql_stream_bench (execute_read_streaming vs
#                   mariadb --batch --quick), at 100,000 and 1,000,000 rows for
#                   peak memory
#   end to end    - bench/mysql_e2e.py (the headless driver process vs the same
#                   command, alternating rounds, peak memory at both row counts)
#   catalogue     - bench/mysql_catalogue_bench (the schema snapshot of 500 sysbench
#                   tables vs mariadb-dump --no-data --skip-triggers, and sbtest1's
#                   structure vs SHOW CREATE TABLE)
#
#   bench/mysql_stream.sh [rows] [rounds]
#
# Measured here (MariaDB 10.11, 1,000,000 rows, 3 rounds, a loaded 15-core machine):
# provider 980 ms vs mariadb 1838 ms (0.53), 10.2 MB peak at 100,000 and at
# 1,000,000 rows; driver end to end 1.69 s vs 2.46 s (median ratio 0.68), 32 MB peak
# at both row counts; snapshot of 500 tables 35 ms vs mariadb-dump 307 ms (0.11);
# sbtest1's structure 18.3 ms vs SHOW CREATE TABLE through mariadb 15.6 ms (1.17).
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-1000000}"
rounds="${2:-3}"
jobs="${QV_JOBS:-3}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_APP=ON >/dev/null
cmake --build build/bench -j "$jobs" --target quorvelin-headless mysql_stream_bench mysql_catalogue_bench >/dev/null

work=$(mktemp -d /tmp/qv-mysql-bench.XXXXXX)
chmod 755 "$work"
run_as=()
if [[ $(id -u) == 0 ]]; then chown nobody "$work"; run_as=(--user=nobody); fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mariadb-install-db --no-defaults "${run_as[@]}" --datadir="$work/data" --auth-root-authentication-method=normal >/dev/null
mariadbd --no-defaults "${run_as[@]}" --datadir="$work/data" --socket="$work/sock" --port="$port" \
  --bind-address=127.0.0.1 --innodb-buffer-pool-size=512M >"$work/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do mariadb -S "$work/sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
password="bench-$RANDOM$RANDOM"
mariadb -S "$work/sock" -u root -e "CREATE DATABASE sb; CREATE DATABASE sb500; CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$password';
  GRANT ALL ON *.* TO 'bench'@'127.0.0.1'"
sysbench oltp_read_only --tables=1 --table-size="$rows" --mysql-host=127.0.0.1 --mysql-port="$port" \
  --mysql-user=bench --mysql-password="$password" --mysql-db=sb prepare >/dev/null
export MYSQL_PWD="$password"

echo "== provider only"
build/bench/bench/mysql_stream_bench 127.0.0.1 "$port" bench sb 100000 "$rounds"
build/bench/bench/mysql_stream_bench 127.0.0.1 "$port" bench sb "$rows" "$rounds"
echo "== end to end"
python3 bench/mysql_e2e.py build/bench/quorvelin-headless 127.0.0.1 "$port" bench sb --rows "$rows" \
  --rounds "$rounds" --memory-rows 100000 "$rows"
echo "== catalogue"
sysbench oltp_read_only --tables=500 --table-size=1 --mysql-host=127.0.0.1 --mysql-port="$port" \
  --mysql-user=bench --mysql-password="$password" --mysql-db=sb500 prepare >/dev/null
build/bench/bench/mysql_catalogue_bench 127.0.0.1 "$port" bench sb500 "$rounds"
