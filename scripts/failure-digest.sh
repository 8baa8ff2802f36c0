#!/usr/bin/env bash
# Prints, for each test the last ctest run failed, the lines that say why: a long run's
# log is often kept only from its end, where ctest puts nothing but the names.
set -uo pipefail
dir="${1:-build/test}/Testing/Temporary"
[ -s "$dir/LastTestsFailed.log" ] || exit 0
echo
echo "==== why each failed test failed ===="
cut -d: -f2- "$dir/LastTestsFailed.log" | while IFS= read -r name; do
  echo "---- $name"
  # The test's own output, between ctest's markers for it.
  awk -v t="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == t { on = 1; next }
    on && /^<end of output>/ { exit }
    on { print }' "$dir/LastTest.log" > "$dir/digest.out"
  if grep -q '^in short, in order:' "$dir/digest.out"; then
    sed -n '/^in short, in order:/,$p' "$dir/digest.out" | cut -c1-400 | head -20
  else
    grep -E '\[  FAILED  \]|Failure|Expected|Which is|Value of|Actual|ERROR: AddressSanitizer|runtime error|SUMMARY:|Timeout|terminate called|what\(\)' \
      "$dir/digest.out" | cut -c1-400 | head -30
    echo "  (last lines)"
    tail -n 8 "$dir/digest.out" | cut -c1-400
  fi
done
rm -f "$dir/digest.out"
