#!/usr/bin/env bash
# The same SDK client workload (tests/peers/mcp-clients/bench.mjs) against
#   (a) the SDK's own server over InMemoryTransport (the floor),
#   (b) an SDK server over streamable HTTP on loopback, answering our bytes,
#   (c) our endpoint (mcp_bench) with the real listing, answering the same bytes,
#   (d) the whole application: the headless driver's own server over four exposed
#       SQLite files, through the real tool calls; also its start-to-listening and
#       its stop with idle sessions open.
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

answer() {  # answer ID: the driver's answer line for the id, once it has come
  until grep -q "^{\"id\":$1," "$dir/driver.out" 2>/dev/null; do sleep 0.01; done
  grep "^{\"id\":$1," "$dir/driver.out"
}
now_ms() { date +%s%3N; }
mkdir -p "$dir/xdg"
for i in 1 2 3 4; do
  sqlite3 "$dir/bench$i.db" "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, value REAL);
    WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r WHERE k < 100)
    INSERT INTO t SELECT k, 'row ' || k, k * 1.5 FROM r;"
done
mkfifo "$dir/driver.in"
XDG_DATA_HOME="$dir/xdg" "$build/quorvelin-headless" <"$dir/driver.in" >"$dir/driver.out" 2>/dev/null &
driver=$!
exec 5>"$dir/driver.in"
for i in 1 2 3 4; do
  echo "{\"id\":$i,\"cmd\":\"connections_create\",\"args\":{\"data\":{\"name\":\"bench$i\",\"type\":\"sqlite\",\"config\":{\"type\":\"sqlite\",\"filePath\":\"$dir/bench$i.db\",\"mcpExposed\":true}}}}" >&5
  answer "$i" >/dev/null
done
dport="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
echo "{\"id\":10,\"cmd\":\"mcp_set_port\",\"args\":{\"port\":$dport}}" >&5
answer 10 >/dev/null
t0=$(now_ms)
echo '{"id":11,"cmd":"mcp_set_enabled","args":{"enabled":true}}' >&5
answer 11 >/dev/null
started=$(( $(now_ms) - t0 ))
echo '{"id":12,"cmd":"mcp_get_token"}' >&5
dtoken="$(answer 12 | jq -r .ok)"
echo "(d) driver:    $(cd "$peer" && node bench.mjs http "http://127.0.0.1:$dport/mcp" "$dtoken" "$driver")"
# Ten idle sessions, each with its event stream open, while the server stops.
(cd "$peer" && node --input-type=module -e '
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
  const [url, token] = process.argv.slice(1);
  for (let i = 0; i < 10; ++i) {
    const c = new Client({ name: "idle", version: "1" });
    c.onerror = () => {};
    await c.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }));
  }
  console.log("idle");
  setTimeout(() => process.exit(0), 15000);
' "http://127.0.0.1:$dport/mcp" "$dtoken" >"$dir/idle.out" 2>/dev/null &)
until grep -q idle "$dir/idle.out" 2>/dev/null; do sleep 0.05; done
t0=$(now_ms)
echo '{"id":13,"cmd":"mcp_set_enabled","args":{"enabled":false}}' >&5
answer 13 >/dev/null
echo "(d) start to listening ${started} ms; stop with 10 idle sessions $(( $(now_ms) - t0 )) ms"
exec 5>&-
wait "$driver"
