#!/usr/bin/env bash
# Builds the statement checks' libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer), seeds it with the adversarial corpus and runs it.
# Usage: scripts/fuzz-classifier.sh [seconds=60] [jobs=1] [seed=1]
# Findings (crash-*, timeout-*, oom-*) land in build/fuzz-classifier/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-1}
seed=${3:-1}
out="$root/build/fuzz-classifier"
mkdir -p "$out/corpus" "$out/obj"

icu=$(pkg-config --libs icu-uc)
common=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"$root/sqlparse/include" -I"$root/src" -I"$root/tests")
flags=("${common[@]}" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
sources=("$root"/sqlparse/src/*.cpp
         "$root"/src/services/assistant/dialects/{statement_classifier,statement_rules,postgres_rules,mysql_rules,sqlite_rules,mssql_rules,generic_rules,keyword_scan,safe_functions,engine_profile}.cpp
         "$root"/src/providers/database/utils/sql/sql_classifier.cpp
         "$root"/src/providers/database/utils/sql/sql_text.cpp
         "$root"/src/domain/connections/database_type.cpp)
objects=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "${src#$root/}" | tr / _ | sed 's/\.cpp$/.o/')"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/sqlparse" "$root/src/services/assistant/dialects" "$root/tests/support" -name '*.h' -newer "$obj")" ]; then
    clang++ "${flags[@]}" -c "$src" -o "$obj" &
    while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
  fi
  objects+=("$obj")
done
wait
clang++ "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" "$root/src/services/assistant/dialects/classifier_fuzz.cpp" \
  $icu -o "$out/classifier_fuzz"
clang++ "${flags[@]}" -DQV_CLASSIFIER_SEEDS "${objects[@]}" "$root/src/services/assistant/dialects/classifier_fuzz.cpp" \
  $icu -o "$out/classifier_seeds"
"$out/classifier_seeds" "$out/corpus"

cd "$out"
parallel=()
if [ "$jobs" -gt 1 ]; then parallel=(-jobs="$jobs" -workers="$jobs"); fi
"$out/classifier_fuzz" "$out/corpus" \
  -dict="$root/sqlparse/fuzz/sql.dict" -seed="$seed" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  "${parallel[@]}" -artifact_prefix="$out/" -print_final_stats=1
