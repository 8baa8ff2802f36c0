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
import { Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const AGENT = path.resolve(import.meta.dirname, '../../mcp-clients/agent.mjs');

describe('the approval of a long agent write', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-mcp-long-');
  const file = path.join(dir, 'shop.db');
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
    const { endpoint, token } = await steps.serveOverMcp(w, 'Shop');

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
    await waitFor(async () => !(await approveDisabled()), 'Approve live once the end was on screen');
    await w.waitText('.dialog .approval .approval-size', '301 lines, 334 characters');
    await steps.shot(w, 'mcp-approval-long-scrolled');

    await w.click('.dialog .approval button', 'Deny');
    await waitFor(() => lines.length >= 2, "the agent's answer", 30000);
    assert.match(lines[1]?.text ?? JSON.stringify(lines), /^Error \[DENIED\]/);
    assert.equal(steps.sqlite(file, 'SELECT group_concat(id) FROM t'), '1,5,9');
  });
});
