// One SDK client whose every request must be answered within a time limit:
// node timed-session.mjs URL TOKEN LIMIT_MS. A request past the limit fails the
// session. Prints one JSON line: the answers, or the error that ended it.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, limit] = process.argv.slice(2);
const options = { timeout: Number(limit) };
const out = {};
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "timed-peer", version: "1.0.0" });
try {
  await client.connect(transport, options);
  out.tools = (await client.listTools(undefined, options)).tools.map((t) => t.name);
  out.calls = [];
  for (let i = 0; i < 5; ++i) {
    const r = await client.callTool(
      { name: "execute_statement", arguments: { connection: "local", statement: `SELECT ${i}` } },
      undefined,
      options,
    );
    out.calls.push(JSON.parse(r.content[0].text).arguments.statement);
  }
  out.ping = await client.ping(options);
  await transport.terminateSession();
  await client.close();
} catch (e) {
  out.error = String(e.stack ?? e);
}
console.log(JSON.stringify(out));
process.exit(0);
