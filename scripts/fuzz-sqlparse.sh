#!/usr/bin/env bash
# Builds the SQL parser's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds.
# Usage: scripts/fuzz-sqlparse.sh [seconds=60] [jobs=1]
# Findings (crash-*, timeout-*, oom-*) land in build/fuzz/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-1}
out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/obj"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/sqlparse/include")
objects=()
for src in "$root"/sqlparse/src/*.cpp "$root/sqlparse/fuzz/sqlparse_fuzz.cpp"; do
  obj="$out/obj/$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/sqlparse" -name '*.h' -newer "$obj")" ]; then
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait
clang++ "${flags[@]}" "${objects[@]}" -o "$out/sqlparse_fuzz"

cp -n "$root"/sqlparse/fuzz/seeds/* "$out/corpus/" 2>/dev/null || true
cd "$out"  # worker logs (fuzz-N.log) go to the current directory
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
"$out/sqlparse_fuzz" "$out/corpus" \
  -dict="$root/sqlparse/fuzz/sql.dict" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  "${parallel[@]}" -artifact_prefix="$out/" -print_final_stats=1
