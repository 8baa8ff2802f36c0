#!/usr/bin/env bash
# Builds the TDS response decoders' libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds.
# Usage: scripts/fuzz-tds.sh [seconds=60] [jobs=1]
# Findings (crash-*, timeout-*, oom-*) land in build/fuzz-tds/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-1}
out="$root/build/fuzz-tds"
mkdir -p "$out/corpus" "$out/obj"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root/tds/include" -I"$root/tds/src" -I"$root/src")
objects=()
# The client entry (client.cpp) needs the runtime; the decoders do not.
for src in "$root"/tds/src/*.cpp "$root"/tds/src/detail/*.cpp "$root/tds/fuzz/tds_token_fuzz.cpp"; do
  [ "$(basename "$src")" = client.cpp ] && continue
  obj="$out/obj/$(basename "$src" .cpp).o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/tds" -name '*.h' -newer "$obj")" ]; then
    # At most four compilers at once: the machine is shared.
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait
clang++ "${flags[@]}" "${objects[@]}" -lssl -lcrypto -licuuc -o "$out/tds_token_fuzz"

cp -n "$root"/tds/fuzz/seeds/* "$out/corpus/" 2>/dev/null || true
cd "$out"
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
"$out/tds_token_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  "${parallel[@]}" -artifact_prefix="$out/" -print_final_stats=1
