#!/usr/bin/env bash
# Builds the MongoDB shell parser's libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds.
# Usage: scripts/fuzz-mongoshell.sh [seconds=60] [jobs=1]
# Findings (crash-*, timeout-*, oom-*, leak-*) land in build/fuzz-mongoshell/; fix
# them and copy the input into the seeds folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-1}
lib="$root/src/providers/database/mongodb/command"
out="$root/build/fuzz-mongoshell"
mkdir -p "$out/corpus" "$out/obj"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/src" $(pkg-config --cflags libbson-1.0))
objects=()
for src in "$lib"/*.cpp "$lib"/detail/*.cpp "$lib/fuzz/mongoshell_fuzz.cpp"; do
  case "$src" in *_test.cpp) continue ;; esac
  obj="$out/obj/$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$lib" -name '*.h' -newer "$obj")" ]; then
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait
clang++ "${flags[@]}" "${objects[@]}" $(pkg-config --libs libbson-1.0) -o "$out/mongoshell_fuzz"

cp -n "$lib"/fuzz/seeds/* "$out/corpus/" 2>/dev/null || true
cd "$out"  # worker logs (fuzz-N.log) go to the current directory
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
"$out/mongoshell_fuzz" "$out/corpus" \
  -dict="$lib/fuzz/shell.dict" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  "${parallel[@]}" -artifact_prefix="$out/" -print_final_stats=1
