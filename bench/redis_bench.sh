#!/usr/bin/env bash
# Times our Redis client and the key browser's reads against the Redis tools on one
# redis-server started here (free port, temporary folder), alternating rounds.
#   bench/redis_bench.sh BUILD_DIR   (a tree configured with -DQV_BUILD_BENCH=ON)
set -euo pipefail
build="${1:-build/bench}"
bench="$build/bench/redis_bench"
rounds="${ROUNDS:-3}"
dir="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
  --enable-debug-command yes --proto-max-bulk-len 64mb >"$dir/redis.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"' EXIT
cli=(redis-cli -h 127.0.0.1 -p "$port")
until "${cli[@]}" PING >/dev/null 2>&1; do sleep 0.1; done
url="redis://127.0.0.1:$port"

secs() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f", b - a }'; }

"${cli[@]}" DEBUG POPULATE 1000000 key >/dev/null
head -c 16777216 /dev/zero | tr '\0' 'v' | "${cli[@]}" -x SET big16 >/dev/null
"${cli[@]}" EVAL "for i = 1, 1000000 do redis.call('HSET', 'big', 'f' .. i, 'v' .. i) end" 0 >/dev/null

for r in $(seq "$rounds"); do
  echo "round $r"
  echo "  ours  scan:     $($bench "$url" scan)"
  echo "  cli   --scan:   $(secs "${cli[@]}" --scan) s"
  echo "  ours  browse:   $($bench "$url" browse)"
  echo "  ours  get 16M:  $(QV_ROUNDS=20 $bench "$url" get big16)  (20 GETs)"
  echo "  bench get 16M:  $(redis-benchmark -h 127.0.0.1 -p "$port" -c 1 -n 20 -d 16777216 -t set,get -q | tr "\r" "\n" | grep "^GET" | tail -1)"
  echo "  ours  hgetall:  $($bench "$url" hgetall big)"
  echo "  cli   hgetall:  $(secs "${cli[@]}" hgetall big) s"
  echo "  ours  hscan:    $($bench "$url" hscan big)"
done
