// An SDK client that leaves without ending its session, then comes back with
// its old session id: node left-session.mjs URL TOKEN WAIT_MS. Prints one JSON
// line with what it saw, for the calling test to check.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, waitMs] = process.argv.slice(2);
const requestInit = { headers: { Authorization: `Bearer ${token}` } };
const out = {};
try {
  const first = new StreamableHTTPClientTransport(new URL(url), { requestInit });
  const client = new Client({ name: "left-peer", version: "1.0.0" });
  await client.connect(first);
  out.firstTools = (await client.listTools()).tools.length;
  const session = first.sessionId;
  // Gone without a DELETE: the SDK only closes its event stream.
  await client.close();
  await new Promise((r) => setTimeout(r, Number(waitMs)));

  const raw = await fetch(url, {
    method: "POST",
    headers: { ...requestInit.headers, "Content-Type": "application/json", Accept: "application/json, text/event-stream",
               "Mcp-Session-Id": session, "MCP-Protocol-Version": first.protocolVersion ?? "2025-11-25" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 5, method: "tools/list" }),
  });
  out.expiredStatus = raw.status;
  out.expiredError = (await raw.json()).error ?? null;

  // The SDK coming back on the old id is told the session is gone...
  const back = new Client({ name: "left-peer", version: "1.0.0" });
  const resumed = new StreamableHTTPClientTransport(new URL(url), { requestInit, sessionId: session });
  await back.connect(resumed);
  try {
    await back.listTools();
    out.resumed = "answered";
  } catch (e) {
    out.resumed = String(e.message ?? e);
    out.resumedCode = e.code ?? null;
  }
  await back.close().catch(() => {});

  // ...and a new session serves it as before.
  const fresh = new StreamableHTTPClientTransport(new URL(url), { requestInit });
  const again = new Client({ name: "left-peer", version: "1.0.0" });
  await again.connect(fresh);
  out.newSession = fresh.sessionId !== undefined && fresh.sessionId !== session;
  out.freshTools = (await again.listTools()).tools.length;
  await fresh.terminateSession();
  await again.close();
} catch (e) {
  out.error = String(e.stack ?? e);
}
console.log(JSON.stringify(out));
process.exit(0);
