// An agent as a person would run one: node agent.mjs URL TOKEN CALLS, where CALLS is a
// JSON array of {"name": tool, "arguments": {...}}. It makes the calls one after the
// other over one SDK session and prints one JSON line per answer as it comes, so the
// calling test can act between them (approve a write in the window, say).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, callsText] = process.argv.slice(2);
const print = (line) => process.stdout.write(JSON.stringify(line) + "\n");

let calls;
try {
  calls = JSON.parse(callsText ?? "[]");
  if (!Array.isArray(calls)) throw new Error("CALLS must be a JSON array");
} catch (e) {
  print({ error: `bad calls: ${e.message}` });
  process.exit(2);
}

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "journey-agent", version: "1.0.0" });
try {
  await client.connect(transport);
  print({ connected: true });
  for (const call of calls) {
    // A write waits for the person for up to 45 s inside the call: more than the SDK's default.
    const answer = await client.callTool(call, undefined, { timeout: 120000 });
    const text = (answer.content ?? []).filter((c) => c.type === "text").map((c) => c.text).join("\n");
    print({ name: call.name, isError: !!answer.isError, text, structured: answer.structuredContent ?? null });
  }
  await client.close();
} catch (e) {
  print({ error: String(e.stack ?? e) });
  process.exit(1);
}
process.exit(0);
