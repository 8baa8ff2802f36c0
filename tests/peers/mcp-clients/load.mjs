// 32 SDK clients at once, 20 calls each over four connections, then each ends its
// session: node load.mjs URL TOKEN [busy]. Without "busy" each answer must echo
// its own statement (a scripted tool-call service); with it, the real call path
// runs a slow read, and each answer must be its own rows or BUSY. Prints one JSON
// line with the outcome counts.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, mode] = process.argv.slice(2);
const busyMode = mode === "busy";
const out = { ok: 0, busy: 0, failed: [], ended: 0 };
// Slow enough that calls overlap and the limiter has to refuse some.
const statement = (i) =>
  busyMode
    ? `WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 20000) SELECT ${i} AS i, count(*) AS n FROM r`
    : `SELECT ${i}`;
const own = (r, i) => {
  const text = r.content[0].text;
  if (!busyMode) return JSON.parse(text).arguments.statement === statement(i);
  return !r.isError && JSON.stringify(JSON.parse(text).rows) === JSON.stringify([[String(i), "20000"]]);
};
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
      if (busyMode && r.isError && r.content[0].text.startsWith("Error [BUSY]: ")) out.busy += 1;
      else if (own(r, i)) out.ok += 1;
      else out.failed.push(`client ${k} call ${i}: ${r.content[0].text.slice(0, 200)}`);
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
