// One SDK client session running a list of steps: node steps.mjs URL TOKEN STEPS.
// STEPS is a JSON array of:
//   {"list": true}                        tools/list, answers the tool names;
//   {"call": tool, "arguments": {...}}    tools/call; an argument "$approval" is replaced
//                                         by the id of the last APPROVAL_PENDING answer;
//   {"parallel": [steps]}                 the steps at once;
//   {"mark": text}                        writes text and a line feed to stderr;
//   {"waitFor": path}                     waits until the file exists (at most 60 s).
// Prints one JSON line: {"results": [...]} with, per step, {"tools"}, {"isError",
// "text"}, {"thrown"} or {"parallel"}; {"error"} when the session could not start.
import { existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, stepsText] = process.argv.slice(2);
const steps = JSON.parse(stepsText);
const out = { results: [] };
let approval = "";
const client = new Client({ name: "steps-peer", version: "1.0.0" });

async function run(step) {
  if (step.list) return { tools: (await client.listTools()).tools.map((t) => t.name) };
  if (step.parallel) return { parallel: await Promise.all(step.parallel.map(run)) };
  if (step.mark !== undefined) {
    process.stderr.write(`${step.mark}\n`);
    return { marked: step.mark };
  }
  if (step.waitFor) {
    const end = Date.now() + 60000;
    while (!existsSync(step.waitFor) && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    return { waited: existsSync(step.waitFor) };
  }
  const args = JSON.parse(JSON.stringify(step.arguments ?? {}).replaceAll('"$approval"', JSON.stringify(approval)));
  try {
    // A write may wait 45 s for the user, then the server's own margin.
    const r = await client.callTool({ name: step.call, arguments: args }, undefined, { timeout: 120000 });
    const text = r.content?.[0]?.text ?? "";
    const id = /get_approval with id '([^']+)'/.exec(text);
    if (id) approval = id[1];
    return { isError: Boolean(r.isError), text };
  } catch (e) {
    return { thrown: String(e.message ?? e) };
  }
}

try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  for (const step of steps) out.results.push(await run(step));
  await client.close();
} catch (e) {
  out.error = String(e.stack ?? e);
}
console.log(JSON.stringify(out));
process.exit(0);
