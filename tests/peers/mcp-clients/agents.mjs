// Many SDK agents at work for a while, by hand (bench/mcp_memory.py "after load"):
//   node agents.mjs URL TOKEN AGENTS SECONDS CONNECTION[,CONNECTION...]
// Each agent opens a session, makes 10 to 40 calls (mostly reads, which crowd
// each other into BUSY; listings; some writes that wait for the user; some reads
// it gives up on mid-call), then leaves: half the time ending its session, half
// the time just closing its connections, as an agent that is killed does. Then
// it starts again with a new session until the time is up. Prints one JSON line
// of counts; "failed" holds the first few answers that were not one of those.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, agentsText, secondsText, connectionsText] = process.argv.slice(2);
const agents = Number(agentsText);
const stopAt = Date.now() + Number(secondsText) * 1000;
const connections = connectionsText.split(",");
const out = { calls: 0, ok: 0, busy: 0, pending: 0, approvedNotStarted: 0, written: 0, refused: 0, abandoned: 0, sessions: 0, ended: 0, left: 0, failed: [] };

const pick = (list) => list[Math.floor(Math.random() * list.length)];
const fail = (text) => {
  if (out.failed.length < 10) out.failed.push(text.slice(0, 300));
};

async function one(client, k, n) {
  const connection = pick(connections);
  const roll = Math.random();
  out.calls += 1;
  if (roll < 0.05) {
    await client.listTools();
    out.ok += 1;
    return;
  }
  if (roll < 0.1) {
    // A read given up on while it runs: the client aborts its request.
    const abort = new AbortController();
    setTimeout(() => abort.abort(), 2 + Math.random() * 20);
    try {
      await client.callTool(
        { name: "execute_statement", arguments: { connection, statement: "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 300000) SELECT count(*) FROM r" } },
        undefined,
        { signal: abort.signal, timeout: 60000 },
      );
      out.ok += 1;
    } catch {
      out.abandoned += 1;
    }
    return;
  }
  let request;
  if (roll < 0.16) {
    request = { name: "execute_statement", arguments: { connection, statement: `INSERT INTO t (name) VALUES ('agent ${k} call ${n}')`, reason: `load run agent ${k}` } };
  } else if (roll < 0.25) {
    request = { name: "list_tables", arguments: { connection } };
  } else if (roll < 0.3) {
    request = { name: "list_connections", arguments: {} };
  } else {
    request = { name: "execute_statement", arguments: { connection, statement: `SELECT id, name, ${n} AS n FROM t ORDER BY id DESC LIMIT ${1 + (n % 50)}` } };
  }
  const r = await client.callTool(request, undefined, { timeout: 120000 });
  const text = r.content?.[0]?.text ?? "";
  if (!r.isError) {
    if (request.arguments.statement?.startsWith("INSERT")) out.written += 1;
    else out.ok += 1;
  } else if (text.startsWith("Error [BUSY]")) out.busy += 1;
  else if (text.startsWith("Error [APPROVAL_PENDING]")) {
    out.pending += 1;
    // Approved, but every call slot of the connection was taken: this agent never
    // calls get_approval, so the approval waits out its time in the store.
    if (text.includes("could not start yet")) out.approvedNotStarted += 1;
  } else if (/^Error \[(DENIED|REVOKED|APPROVAL_EXPIRED|TOO_MANY_PENDING|TX_ACTIVE)\]/.test(text)) out.refused += 1;
  else fail(`${request.name}: ${text}`);
}

async function agent(k) {
  while (Date.now() < stopAt) {
    const transport = new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    const client = new Client({ name: `agent-${k}`, version: "1" });
    try {
      await client.connect(transport);
      out.sessions += 1;
      const calls = 10 + Math.floor(Math.random() * 31);
      for (let n = 0; n < calls && Date.now() < stopAt; ++n) await one(client, k, n);
      if (Math.random() < 0.5) {
        await transport.terminateSession();
        out.ended += 1;
      } else {
        out.left += 1;
      }
      await client.close();
    } catch (e) {
      fail(`agent ${k}: ${String(e.message ?? e)}`);
      await client.close().catch(() => {});
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

await Promise.all(Array.from({ length: agents }, (_, k) => agent(k)));
console.log(JSON.stringify(out));
process.exit(0);
