// 32 SDK clients at once, 20 reads each over four exposed connections, against
// the real call path: node busy-load.mjs URL TOKEN. Each answer must be the
// call's own rows or BUSY. Prints one JSON line with the outcome counts.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const out = { ok: 0, busy: 0, failed: [], ended: 0 };
// Slow enough that calls overlap and the limiter has to refuse some.
const statement = (i) =>
  `WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 20000) SELECT ${i} AS i, count(*) AS n FROM r`;
await Promise.all(Array.from({ length: 32 }, async (_, k) => {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: `load-${k}`, version: "1" });
  try {
    await client.connect(transport);
    for (let i = 0; i < 20; ++i) {
      const r = await client.callTool(
        { name: "execute_statement", arguments: { connection: `bench${k % 4}`, statement: statement(i) } },
        undefined,
        { timeout: 60000 },
      );
      const text = r.content[0].text;
      if (r.isError && text.startsWith("Error [BUSY]: ")) out.busy += 1;
      else if (!r.isError && JSON.stringify(JSON.parse(text).rows) === JSON.stringify([[String(i), "20000"]])) out.ok += 1;
      else out.failed.push(`client ${k} call ${i}: ${text}`);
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
