// One session of the 2026-07-28 client in auto mode: node v2-session.mjs URL TOKEN.
// It discovers the server without a session, then lists and calls with the
// revision's headers and _meta. Prints one JSON line with what it saw.
import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";

const [url, token] = process.argv.slice(2);
const out = {};
const client = new Client({ name: "v2-peer", version: "2.0.0" }, { versionNegotiation: { mode: "auto" } });
try {
  await client.connect(new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  out.protocolVersion = client.getNegotiatedProtocolVersion();
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);
  out.call = await client.callTool({ name: "list_connections", arguments: {} });
  out.read = await client.callTool({
    name: "execute_statement",
    arguments: { connection: "local", statement: "SELECT 1" },
  });
  const subscription = await client.listen({ toolsListChanged: true }, { timeout: 5000 });
  out.honoredFilter = subscription.honoredFilter;
  await subscription.close();
  await client.close();
} catch (e) {
  out.error = String(e.stack ?? e);
}
console.log(JSON.stringify(out));
process.exit(0);
