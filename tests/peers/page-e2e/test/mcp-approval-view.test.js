// What the approvals dialog shows of an agent's write before the person may
// approve it: a statement whose tail sits far below the first line keeps
// Approve disabled, with its line and character count, until the box has been
// scrolled to its end; denied, nothing runs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Window, freePort, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const AGENT = path.resolve(import.meta.dirname, '../../mcp-clients/agent.mjs');
const mcp = '.settings .mcp-settings';

describe('the approval of a long agent write', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-mcp-long-');
  const file = path.join(dir, 'shop.db');
  const store = () => path.join(w.dataDir(), 'quorvelin.db');
  let agent = null;
  before(async () => {
    steps.sqlite(file, `CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (5), (9);`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    if (agent && agent.exitCode === null && agent.signalCode === null) process.kill(agent.pid, 'SIGTERM');
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('keeps Approve disabled until the whole statement has been on screen', async () => {
    await steps.createSqliteConnection(w, 'Shop', file);
    await steps.openSettings(w);
    await w.waitText(`${mcp} .mcp-running`, 'Stopped');
    await w.click(`${mcp} input[aria-label="Expose Shop to agents"]`);
    await waitFor(() => steps.sqlite(store(), "SELECT json_extract(config, '$.mcpExposed') FROM connections WHERE name = 'Shop'") === '1', 'Shop exposed');
    const port = await freePort();
    await w.type(`${mcp} input[name=mcpPort]`, String(port));
    await w.click(`${mcp} button`, 'Save port');
    for (let i = 0; i < 50 && steps.sqlite(store(), "SELECT value FROM user_settings WHERE key = 'mcp.port'") !== String(port); i++) await new Promise((r) => setTimeout(r, 100));
    await w.click(`${mcp} input[aria-label="Run the MCP server"]`);
    const endpoint = `http://127.0.0.1:${port}/mcp`;
    await w.waitText(`${mcp} .mcp-running`, 'Running');
    await w.click(`${mcp} button`, 'Copy');
    let token = null;
    for (let i = 0; i < 40 && !(token && token.length >= 20 && !token.includes('•')); i++) { await new Promise((r) => setTimeout(r, 100)); token = w.clipboard(); }
    assert.ok(token && token.length >= 20, `a token on the clipboard: ${token}`);
    await w.click('.settings .toolbar button', 'Close');

    const statement = 'DELETE FROM t WHERE id = 5' + '\n'.repeat(300) + 'OR 1 = 1';
    agent = spawn(process.execPath, [AGENT, endpoint, token, JSON.stringify([
      { name: 'execute_statement', arguments: { connection: 'Shop', statement, reason: 'tidy up' } },
    ])], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    readline.createInterface({ input: agent.stdout }).on('line', (l) => lines.push(JSON.parse(l)));

    await w.find('.dialog .approval pre.approval-sql');
    await w.waitText('.dialog .approval .approval-size', '301 lines, 334 characters — scroll to the end of the statement to approve it');
    const approveDisabled = () => w.eval(`return Array.from(document.querySelectorAll('.dialog .approval button')).find((b) => b.textContent === 'Approve').disabled;`);
    assert.equal(await approveDisabled(), true, 'Approve waits for the tail');
    const box = await w.eval(`const pre = document.querySelector('.dialog .approval pre.approval-sql');
      return { client: pre.clientHeight, scroll: pre.scrollHeight, text: pre.textContent };`);
    assert.ok(box.scroll > box.client && box.client <= 260, JSON.stringify({ client: box.client, scroll: box.scroll }));
    assert.equal(box.text, statement, 'the whole statement is in the box');
    await steps.shot(w, 'mcp-approval-long-unscrolled');

    // Part way is not enough; the end is.
    await w.eval(`const pre = document.querySelector('.dialog .approval pre.approval-sql'); pre.scrollTop = pre.scrollHeight / 2;`);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await approveDisabled(), true);
    await w.eval(`const pre = document.querySelector('.dialog .approval pre.approval-sql'); pre.scrollTop = pre.scrollHeight;`);
    for (let i = 0; i < 50 && (await approveDisabled()); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await approveDisabled(), false, 'Approve is live once the end was on screen');
    await w.waitText('.dialog .approval .approval-size', '301 lines, 334 characters');
    await steps.shot(w, 'mcp-approval-long-scrolled');

    await w.click('.dialog .approval button', 'Deny');
    for (let i = 0; i < 300 && lines.length < 2; i++) await new Promise((r) => setTimeout(r, 100));
    assert.match(lines[1]?.text ?? JSON.stringify(lines), /^Error \[DENIED\]/);
    assert.equal(steps.sqlite(file, 'SELECT group_concat(id) FROM t'), '1,5,9');
  });
});
