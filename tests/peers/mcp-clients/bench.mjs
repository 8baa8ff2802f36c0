// The same SDK client workload against three servers, by hand (bench/mcp_bench.sh):
//   node bench.mjs inmemory              the SDK's own server over InMemoryTransport
//   node bench.mjs serve                 an SDK server over streamable HTTP (prints PORT, PID)
//   node bench.mjs http URL TOKEN PID    the workload against a running endpoint
// The SDK server lists our fifteen tools and answers the same fixed bytes as our
// bench endpoint, so the comparison is of the endpoints, not the tools.
import { readFileSync } from "node:fs";
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { InMemoryTransport } from "@modelcontextprotocol/sdk/inMemory.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const listing = JSON.parse(readFileSync(new URL("../../data/mcp/tool_listing.json", import.meta.url)));
const connections = JSON.stringify([1, 2, 3, 4].map((i) => ({ id: `c${i}`, name: `bench${i}`, engine: "sqlite", tool_family: "sql" })));
const rows = JSON.stringify({
  columns: ["id", "name", "value"],
  rows: Array.from({ length: 10 }, (_, k) => [k + 1, `row ${k + 1}`, (k + 1) * 1.5]),
  row_count: 10,
  truncated: false,
});

function sdkServer() {
  const server = new Server({ name: "sdk-bench", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => listing);
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: "text", text: req.params.name === "list_connections" ? connections : rows }],
  }));
  return server;
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

function rssKiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.split(/\s+/)[1]);
}

async function workload(connect, pid) {
  const out = {};
  const one = await connect();
  const times = [];
  for (let i = 0; i < 500; ++i) {
    const t0 = process.hrtime.bigint();
    await one.listTools();
    await one.callTool({ name: "list_connections", arguments: {} });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  out.roundtrip_ms = { median: pct(times, 50), p99: pct(times, 99) };
  const four = [one, await connect(), await connect(), await connect()];
  const calls = 2000;
  const t0 = process.hrtime.bigint();
  await Promise.all(four.map(async (c, k) => {
    for (let i = 0; i < calls / 4; ++i) {
      await c.callTool({ name: "execute_statement", arguments: { connection: `bench${k + 1}`, statement: "SELECT * FROM t LIMIT 10" } });
    }
  }));
  out.calls_per_s = calls / (Number(process.hrtime.bigint() - t0) / 1e9);
  if (pid) {
    const before = rssKiB(pid);
    const many = [];
    for (let i = 0; i < 100; ++i) many.push(await connect());
    await Promise.all(many.map((c) => c.callTool({ name: "list_connections", arguments: {} })));
    const peak = rssKiB(pid);
    await Promise.all(many.map((c) => c.transport.terminateSession?.()));
    await Promise.all(many.map((c) => c.close()));
    await new Promise((r) => setTimeout(r, 500));
    out.rss_kib = { at_rest: before, with_100_sessions: peak, after_delete: rssKiB(pid) };
  }
  for (const c of four) {
    await c.transport.terminateSession?.();
    await c.close();
  }
  return out;
}

const [mode, url, token, pid] = process.argv.slice(2);
if (mode === "serve") {
  const transports = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
      await sdkServer().connect(transport);
    }
    await transport.handleRequest(req, res);
  });
  httpServer.listen(0, "127.0.0.1", () => console.log(`PORT ${httpServer.address().port} PID ${process.pid}`));
  process.stdin.resume();
  process.stdin.on("end", () => process.exit(0));
} else if (mode === "inmemory") {
  const connect = async () => {
    const [a, b] = InMemoryTransport.createLinkedPair();
    await sdkServer().connect(b);
    const c = new Client({ name: "bench", version: "1" });
    await c.connect(a);
    return c;
  };
  console.log(JSON.stringify(await workload(connect, undefined)));
  process.exit(0);
} else {
  const connect = async () => {
    const c = new Client({ name: "bench", version: "1" });
    await c.connect(new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    }));
    return c;
  };
  console.log(JSON.stringify(await workload(connect, pid)));
  process.exit(0);
}
