#!/usr/bin/env bash
# Time from process start to the window shown and to the first command answered,
# for the desktop application under Xvfb. Run by hand:
#   bench/startup.sh [path/to/quorvelin] [runs]
# Needs a build with test hooks (build/test), Xvfb and python3. "cold" starts use a
# fresh data directory (first start: directories, key, store, migrations); "warm"
# starts reuse the directory of the previous run.
set -euo pipefail
app="${1:-build/test/quorvelin}"
runs="${2:-5}"
work="$(mktemp -d)"
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(cat "$work/display")"

one_run() {  # $1 = data dir; prints "<shown ms> <first answer ms>"
  local trace="$work/trace.$RANDOM"
  local start end_shown end_answer pid
  start=$(date +%s%N)
  DISPLAY="$display" XDG_DATA_HOME="$1" XDG_CONFIG_HOME="$1/config" QUORVELIN_TEST_TRACE="$trace" \
    ASAN_OPTIONS=detect_leaks=0 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 GDK_BACKEND=x11 \
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 "$app" >/dev/null 2>&1 &
  pid=$!
  end_shown="" end_answer=""
  while [ -z "$end_shown" ] || [ -z "$end_answer" ]; do
    if [ -z "$end_answer" ] && grep -q '"kind":"answer"' "$trace" 2>/dev/null; then end_answer=$(date +%s%N); fi
    if [ -z "$end_shown" ] && grep -q '"kind":"shown"' "$trace" 2>/dev/null; then end_shown=$(date +%s%N); fi
    sleep 0.005
  done
  kill -TERM "$pid"; wait "$pid" || true
  echo "$(( (end_shown - start) / 1000000 )) $(( (end_answer - start) / 1000000 ))"
}

report() {  # $1 = label, rest = "shown answer" pairs
  local label="$1"; shift
  printf '%s\n' "$@" | awk -v l="$label" '{s+=$1; a+=$2; n++; if(min_s==""||$1<min_s)min_s=$1; if(min_a==""||$2<min_a)min_a=$2}
    END {printf "%-5s window shown: mean %d ms (best %d)   first answer: mean %d ms (best %d)   runs %d\n", l, s/n, min_s, a/n, min_a, n}'
}

cold=() warm=()
for i in $(seq "$runs"); do cold+=("$(one_run "$work/cold-$i")"); done
one_run "$work/warm" >/dev/null
for i in $(seq "$runs"); do warm+=("$(one_run "$work/warm")"); done
report cold "${cold[@]}"
report warm "${warm[@]}"
