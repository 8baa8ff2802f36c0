// One SDK client session against a running endpoint: node sdk-session.mjs URL TOKEN.
// Prints one JSON line with what the client saw, for the calling test to check.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const out = {};
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "sdk-peer", version: "1.0.0" });
try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  out.protocolVersion = transport.protocolVersion;
  const listed = (await client.listTools()).tools;
  out.tools = listed.map((t) => t.name);
  out.executeStatement = listed.find((t) => t.name === "execute_statement");
  out.call = await client.callTool({ name: "list_connections", arguments: {} });
  out.read = await client.callTool({
    name: "execute_statement",
    arguments: { connection: "local", statement: "SELECT 1" },
  });
  out.ping = await client.ping();
  // A call the client gives up on: the SDK sends notifications/cancelled and
  // aborts its request.
  const abort = new AbortController();
  setTimeout(() => abort.abort("given up"), 300);
  try {
    await client.callTool({ name: "hold", arguments: {} }, undefined, { signal: abort.signal });
    out.abandoned = "answered";
  } catch (e) {
    out.abandoned = "rejected";
  }
  const session = transport.sessionId;
  await transport.terminateSession();
  out.sessionEnded = transport.sessionId === undefined;
  const after = await fetch(url, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${token}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Mcp-Session-Id": session,
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/list" }),
  });
  out.afterDelete = after.status;
  await client.close();
  const wrong = new Client({ name: "sdk-peer", version: "1.0.0" });
  try {
    await wrong.connect(new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: "Bearer wrong" } },
    }));
    out.wrongToken = "connected";
  } catch (e) {
    out.wrongToken = String(e.message ?? e);
  }
} catch (e) {
  out.error = String(e.stack ?? e);
}
console.log(JSON.stringify(out));
process.exit(0);
