// 32 SDK clients at once, 20 calls each, then each ends its session:
// node load.mjs URL TOKEN. Prints one JSON line with the outcome counts.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const out = { ok: 0, failed: [], ended: 0 };
await Promise.all(Array.from({ length: 32 }, async (_, k) => {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: `load-${k}`, version: "1" });
  try {
    await client.connect(transport);
    for (let i = 0; i < 20; ++i) {
      const r = await client.callTool(
        { name: "execute_statement", arguments: { connection: `bench${k % 4}`, statement: `SELECT ${i}` } },
        undefined,
        { timeout: 30000 },
      );
      const echoed = JSON.parse(r.content[0].text);
      if (echoed.arguments.statement === `SELECT ${i}`) out.ok += 1;
      else out.failed.push(`client ${k} call ${i}: answer of another call`);
    }
    await transport.terminateSession();
    out.ended += 1;
    await client.close();
  } catch (e) {
    out.failed.push(`client ${k}: ${String(e.message ?? e)}`);
  }
}));
console.log(JSON.stringify(out));
process.exit(0);
