#!/usr/bin/env bash
# The same SDK client workload (tests/peers/mcp-clients/bench.mjs) against
#   (a) the SDK's own server over InMemoryTransport (the floor),
#   (b) an SDK server over streamable HTTP on loopback, answering our bytes,
#   (c) our endpoint (mcp_bench) with the real listing, answering the same bytes.
#   bench/mcp_bench.sh BUILD_DIR   (a tree configured with -DQV_BUILD_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
peer=tests/peers/mcp-clients
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
dir="$(mktemp -d)"
trap 'exec 3>&- 4>&- 2>/dev/null || true; rm -rf "$dir"' EXIT

start() {  # start NAME CMD...: runs CMD with stdin held open on a fifo; reads its PORT/PID line
  local name="$1"; shift
  mkfifo "$dir/$name.in"
  "$@" <"$dir/$name.in" >"$dir/$name.out" &
  eval "exec $([ "$name" = sdk ] && echo 3 || echo 4)>\"$dir/$name.in\""
  until grep -q PORT "$dir/$name.out" 2>/dev/null; do sleep 0.1; done
}

echo "(a) inmemory: $(cd "$peer" && node bench.mjs inmemory)"
start sdk node "$peer/bench.mjs" serve
read -r _ port _ pid <"$dir/sdk.out"
echo "(b) sdk http:  $(cd "$peer" && node bench.mjs http "http://127.0.0.1:$port/mcp" "$token" "$pid")"
exec 3>&-
start ours "$build/bench/mcp_bench" "$token"
read -r _ port _ pid <"$dir/ours.out"
echo "(c) ours:      $(cd "$peer" && node bench.mjs http "http://127.0.0.1:$port/mcp" "$token" "$pid")"
exec 4>&-
wait
