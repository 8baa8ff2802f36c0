// An outside agent against the window: the person exposes a SQLite connection in the
// MCP server section of the settings, moves the server to a free port, switches it on
// and copies the token; an SDK agent (tests/peers/mcp-clients/agent.mjs) asks for two
// writes, the person approves one and denies the other in the approvals dialog, and
// the file, the history view and the store say what ran.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Key, Window, eventually, freePort, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const AGENT = path.resolve(import.meta.dirname, '../../mcp-clients/agent.mjs');
const mcp = '.settings .mcp-settings';

/// The agent's answer lines as they come, with a wait for the next one.
function startAgent(url, token, calls) {
  const child = spawn(process.execPath, [AGENT, url, token, JSON.stringify(calls)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let stderr = '';
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(JSON.parse(l));
    while (waiting.length) waiting.shift()();
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const next = async (n, ms = 60000) => {
    const end = Date.now() + ms;
    while (lines.length < n) {
      if (Date.now() > end) throw new Error(`the agent printed ${lines.length} of ${n} lines: ${JSON.stringify(lines)} ${stderr}`);
      await new Promise((r) => { waiting.push(r); setTimeout(r, 250); });
    }
    return lines[n - 1];
  };
  return { child, next };
}

/// The facts of the approval in the dialog, by their labels.
const approvalFacts = () => w.eval(`const li = document.querySelector('.dialog .approval');
  const facts = {}; const dts = li.querySelectorAll('dt');
  dts.forEach((dt) => { facts[dt.textContent] = dt.nextElementSibling.textContent; });
  facts.SQL = li.querySelector('pre.approval-sql').textContent; return facts;`);

describe('an agent through the MCP server', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-mcp-');
  const file = path.join(dir, 'shop.db');
  const store = () => path.join(w.dataDir(), 'quorvelin.db');
  let agent = null;
  before(async () => {
    steps.sqlite(file, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);
      INSERT INTO items VALUES (1, 'bolt', 3), (2, 'nut', 5);`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    // The agent ends by itself after its calls; one still running is stopped by its pid.
    if (agent && agent.exitCode === null && agent.signalCode === null) process.kill(agent.pid, 'SIGTERM');
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('exposes a connection, serves an agent, and runs only the write the person approves', async () => {
    await steps.createSqliteConnection(w, 'Shop', file);

    await steps.openSettings(w);
    await w.waitText(`${mcp} .mcp-running`, 'Stopped');
    const expose = await w.find(`${mcp} input[aria-label="Expose Shop to agents"]`);
    assert.equal(await expose.isSelected(), false, 'a new connection is not exposed');
    await w.click(`${mcp} input[aria-label="Expose Shop to agents"]`);
    await waitFor(() => steps.sqlite(store(), "SELECT json_extract(config, '$.mcpExposed') FROM connections WHERE name = 'Shop'") === '1', 'Shop exposed');
    assert.equal(steps.sqlite(store(), "SELECT json_extract(config, '$.mcpExposed') || ' ' || json_extract(config, '$.filePath') FROM connections WHERE name = 'Shop'"), `1 ${file}`);
    assert.equal(await (await w.find(`${mcp} input[aria-label="Expose Shop to agents"]`)).isSelected(), true);

    // A port below 1024 is refused with the core's words, and nothing is saved.
    const portField = await w.type(`${mcp} input[name=mcpPort]`, '80');
    await portField.sendKeys(Key.ENTER);
    await w.waitText(`${mcp} p.error[role=alert]`, 'MCP server port must be between 1024 and 65535');
    assert.equal(steps.sqlite(store(), "SELECT value FROM user_settings WHERE key = 'mcp.port'"), '5225');

    const port = await freePort();
    await w.type(`${mcp} input[name=mcpPort]`, String(port));
    await w.click(`${mcp} button`, 'Save port');
    const storedPort = () => steps.sqlite(store(), "SELECT value FROM user_settings WHERE key = 'mcp.port'");
    assert.equal(await eventually(storedPort, (v) => v === String(port)), String(port));
    // The page takes the refusal down once the core has answered, after the store has the port.
    assert.equal(await eventually(() => w.eval(`return !document.querySelector('${mcp} p.error[role=alert]');`), (gone) => gone), true, 'the refusal is gone');

    await w.click(`${mcp} input[aria-label="Run the MCP server"]`);
    const endpoint = `http://127.0.0.1:${port}/mcp`;
    await w.waitText(`${mcp} .mcp-running`, 'Running');
    await w.waitText(`${mcp} .mcp-endpoint`, endpoint);
    await w.waitText(`${mcp} .mcp-log li`, `listening on ${endpoint}`);
    assert.equal(steps.sqlite(store(), "SELECT value FROM user_settings WHERE key = 'mcp.enabled'"), 'true');

    // The token stays masked; Copy puts it on the clipboard all the same.
    await w.click(`${mcp} button`, 'Copy');
    const token = await eventually(() => w.clipboard(), (t) => t && t.length >= 20 && !t.includes('•'));
    assert.ok(token && token.length >= 20, `a token on the clipboard: ${token}`);
    const page = await w.eval('return document.body.innerText;');
    assert.ok(!page.includes(token), 'the token is not drawn while masked');
    await steps.shot(w, 'mcp-settings-running');

    const a = startAgent(endpoint, token, [
      { name: 'execute_statement', arguments: { connection: 'Shop', statement: 'UPDATE items SET qty = 7 WHERE id = 1', reason: 'restock the bolts' } },
      { name: 'execute_statement', arguments: { connection: 'Shop', statement: 'DELETE FROM items WHERE id = 2', reason: 'drop the nuts' } },
    ]);
    agent = a.child;
    assert.deepEqual(await a.next(1), { connected: true });

    // The first write: the dialog says who asks what, and why; the person approves.
    await w.find('.dialog .approval');
    const first = await eventually(approvalFacts, (facts) => facts['Statement kind'] !== 'not known');
    assert.deepEqual({ tool: first.Tool, agent: first.Agent, connection: first.Connection, sql: first.SQL, reason: first.Reason, kind: first['Statement kind'] },
      { tool: 'execute_statement', agent: 'node', connection: 'Shop (sqlite)', sql: 'UPDATE items SET qty = 7 WHERE id = 1', reason: 'restock the bolts', kind: 'write' });
    await steps.shot(w, 'mcp-approval-asked');
    await w.click('.dialog .approval button', 'Approve');
    const approved = await a.next(2);
    assert.equal(approved.isError, false, approved.text);
    assert.equal(JSON.parse(approved.text).rows_affected, 1);
    assert.equal(steps.sqlite(file, 'SELECT qty FROM items WHERE id = 1'), '7');

    // The second: denied, and nothing is deleted.
    await w.waitText('.dialog .approval pre.approval-sql', 'DELETE FROM items WHERE id = 2');
    const second = await approvalFacts();
    assert.equal(second.Reason, 'drop the nuts');
    await w.click('.dialog .approval button', 'Deny');
    const denied = await a.next(3);
    assert.equal(denied.isError, true);
    assert.match(denied.text, /^Error \[DENIED\]: the user denied this write; nothing ran/);
    assert.equal(steps.sqlite(file, "SELECT group_concat(id || ':' || name || ':' || qty, ' ') FROM items"), '1:bolt:7 2:nut:5');
    await waitFor(() => w.eval('return !document.querySelector(".dialog .approval");'), 'the answered dialog to close');

    // The history says who ran what and what the person answered.
    await waitFor(() => steps.sqlite(store(), "SELECT count(*) FROM history WHERE origin_channel = 'mcp'") === '2', 'two agent rows in the history');
    assert.equal(steps.sqlite(store(), "SELECT group_concat(sql || '|' || origin_client || '|' || origin_tool || '|' || origin_approval, char(10)) FROM (SELECT * FROM history WHERE origin_channel = 'mcp' ORDER BY executed_at, rowid)"),
      'UPDATE items SET qty = 7 WHERE id = 1|node|execute_statement|approved\nDELETE FROM items WHERE id = 2|node|execute_statement|denied');
    await w.click(".settings .toolbar button", "Close");
    await w.click('.doc-tabs button.side-toggle', 'History');
    const entry = (sql) => w.eval(`const li = Array.from(document.querySelectorAll('.history-entry')).find((e) => e.textContent.includes(${JSON.stringify(sql)}));
      return li ? Array.from(li.querySelectorAll('.badge')).map((b) => b.textContent) : null;`);
    await waitFor(() => entry('DELETE FROM items'), 'the denied write in the history list');
    assert.deepEqual(await entry('UPDATE items SET qty = 7'), ['success', 'agent · node · execute_statement · approved']);
    assert.deepEqual((await entry('DELETE FROM items WHERE id = 2'))?.slice(1), ['agent · node · execute_statement · denied']);
    await steps.shot(w, 'mcp-history');

    // A renewed token shuts the old one out at once; switched off, nothing listens.
    await steps.openSettings(w);
    await w.eval('window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };');
    await w.click(`${mcp} button`, 'Rotate');
    await w.waitText(`${mcp} .mcp-log li`, 'access token regenerated');
    assert.match((await w.eval('return window.__asked;'))[0], /^Renew the access token\?/);
    const old = startAgent(endpoint, token, []);
    agent = old.child;
    assert.match((await old.next(1)).error ?? '', /401|nauthori/);
    await w.click(`${mcp} button`, 'Show');
    const renewed = await (await w.find(`${mcp} code.mcp-token`)).getText();
    assert.ok(renewed.length >= 20 && renewed !== token && !renewed.includes('•'), renewed);
    await w.click(`${mcp} input[aria-label="Run the MCP server"]`);
    await w.waitText(`${mcp} .mcp-running`, 'Stopped');
    // Nothing listens there any more.
    await assert.rejects(fetch(endpoint, { method: 'POST' }), /fetch failed/);
    assert.equal(steps.sqlite(store(), "SELECT value FROM user_settings WHERE key = 'mcp.enabled'"), 'false');
  });
});
