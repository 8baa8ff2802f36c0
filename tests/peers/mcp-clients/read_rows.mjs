// An agent's read of many rows through execute_statement, by hand (bench/e2e/e2e.py):
//   node read_rows.mjs URL TOKEN CONNECTION STATEMENT TOTAL PAGE
// One SDK client session, connected once; each line on stdin starts one read of TOTAL
// rows, asked in pages of PAGE rows as STATEMENT LIMIT/OFFSET (a page small enough that
// no answer is cut), and prints "<ms> <rows>" when the last page is in. Ends when stdin
// does.
import { createInterface } from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, connection, statement, total, pageText] = process.argv.slice(2);
const page = Number(pageText);
const client = new Client({ name: "bench-read", version: "1.0.0" });
await client.connect(
  new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } } }),
);
console.log("ready");

async function read() {
  let rows = 0;
  for (let offset = 0; offset < Number(total); offset += page) {
    const result = await client.callTool({
      name: "execute_statement",
      arguments: { connection, statement: `${statement} LIMIT ${page} OFFSET ${offset}`, limit: page },
    });
    if (result.isError) throw new Error(result.content?.[0]?.text ?? "the call failed");
    const answer = JSON.parse(result.content[0].text);
    if (answer.response_truncated || answer.size_truncation || answer.truncated) {
      throw new Error(`the answer to the page at ${offset} was cut: ${result.content[0].text.slice(-300)}`);
    }
    rows += answer.rows.length;
  }
  return rows;
}

for await (const _ of createInterface({ input: process.stdin })) {
  const t0 = process.hrtime.bigint();
  try {
    const rows = await read();
    console.log(`${Number(process.hrtime.bigint() - t0) / 1e6} ${rows}`);
  } catch (e) {
    console.log(`error ${String(e.message ?? e).replace(/\s+/g, " ")}`);
  }
}
await client.close();
