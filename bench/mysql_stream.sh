#!/usr/bin/env bash
# The MySQL read path measured in one run on an optimised build, against a
# throw-away MariaDB started here on a free loopback port:
#   provider only - bench/mysql_stream_bench (execute_read_streaming vs
#                   mariadb --batch --quick), at 100,000 and 1,000,000 rows for
#                   peak memory
#   end to end    - bench/mysql_e2e.py (the headless driver process vs the same
#                   command, alternating rounds, peak memory at both row counts)
#
#   bench/mysql_stream.sh [rows] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-1000000}"
rounds="${2:-3}"
jobs="${QV_JOBS:-3}"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_APP=ON >/dev/null
cmake --build build/bench -j "$jobs" --target quorvelin-headless mysql_stream_bench >/dev/null

work=$(mktemp -d /tmp/qv-mysql-bench.XXXXXX)
chmod 755 "$work"
run_as=()
if [[ $(id -u) == 0 ]]; then chown nobody "$work"; run_as=(--user=nobody); fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mariadb-install-db "${run_as[@]}" --datadir="$work/data" --auth-root-authentication-method=normal >/dev/null
mariadbd "${run_as[@]}" --no-defaults --datadir="$work/data" --socket="$work/sock" --port="$port" \
  --bind-address=127.0.0.1 --innodb-buffer-pool-size=512M >"$work/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do mariadb -S "$work/sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
password="bench-$RANDOM$RANDOM"
mariadb -S "$work/sock" -u root -e "CREATE DATABASE sb; CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$password';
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
