// An agent's write request the user dismissed is not lost: a badge beside Settings
// counts what waits (the tab in front staying in the strip it narrows), its list
// reopens the dialog on the request, and approving it there runs the write (checked
// with sqlite3); then the badge is gone.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Key, Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const AGENT = path.resolve(import.meta.dirname, '../../mcp-clients/agent.mjs');
const badge = '.doc-tabs .approvals-menu';

describe('a dismissed agent request', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-mcp-badge-');
  const file = path.join(dir, 'shop.db');
  let agent = null;
  before(async () => {
    steps.sqlite(file, `CREATE TABLE t(id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t VALUES (1, 'a'), (5, 'b');`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    if (agent && agent.exitCode === null && agent.signalCode === null) process.kill(agent.pid, 'SIGTERM');
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('waits behind a badge, reopens from its list and runs once approved', async () => {
    await steps.createSqliteConnection(w, 'Shop', file);
    const { endpoint, token } = await steps.serveOverMcp(w, 'Shop');
    assert.equal(await w.eval(`return document.querySelectorAll(arguments[0]).length;`, badge), 0, 'no badge while nothing waits');
    // Enough tabs at 1440 px to fill the strip, the newest in front at its end.
    await w.driver.manage().window().setRect({ width: 1440, height: 900 });
    await waitFor(async () => Math.abs((await w.eval('return window.innerWidth;')) - 1440) < 40, 'the window at 1440 px');
    for (let i = 0; i < 16; i++) await w.click('.doc-tabs button.new-tab');
    const inStrip = () => w.eval(`const strip = document.querySelector('.doc-tab-strip').getBoundingClientRect();
      const tab = document.querySelector('.doc-tab.active').getBoundingClientRect();
      return { shown: tab.left >= strip.left - 1 && tab.right <= strip.right + 1, overflows: document.querySelector('.doc-tab-strip').scrollWidth > strip.width + 1 };`);
    await waitFor(async () => { const f = await inStrip(); return f.shown && f.overflows; }, 'the tab in front at the end of a full strip');

    agent = spawn(process.execPath, [AGENT, endpoint, token, JSON.stringify([
      { name: 'execute_statement', arguments: { connection: 'Shop', statement: "UPDATE t SET note = 'approved' WHERE id = 5", reason: 'mark it' } },
    ])], { stdio: ['ignore', 'pipe', 'pipe'] });
    const lines = [];
    readline.createInterface({ input: agent.stdout }).on('line', (l) => lines.push(JSON.parse(l)));

    // The dialog comes up; Escape dismisses it and the request still waits.
    await w.find('.dialog .approval pre.approval-sql', "UPDATE t SET note = 'approved' WHERE id = 5");
    await w.driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
    await waitFor(() => w.eval(`return !document.querySelector('.dialog .approval');`), 'the dialog to close');
    const summary = await w.find(`${badge} summary`, 'Agent requests 1');
    // The badge took room from the strip: the tab in front is scrolled back into it.
    await waitFor(async () => (await inStrip()).shown, 'the tab in front still in the strip beside the badge');
    assert.equal(await summary.getAttribute('aria-label'), '1 agent request waits for your answer');
    // It stays dismissed while the request waits.
    await new Promise((r) => setTimeout(r, 1500));
    await w.eval('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    await steps.shot(w, 'mcp-approval-badge');
    assert.equal(await w.eval(`return document.querySelectorAll('.dialog .approval').length;`), 0, 'the dialog stays closed');
    // Nothing ran while it waits.
    assert.equal(steps.sqlite(file, 'SELECT note FROM t WHERE id = 5'), 'b');

    await summary.click();
    await w.find(`${badge} .menu-items button.approvals-pick`);
    await steps.shot(w, 'mcp-approval-list');
    await w.click(`${badge} .menu-items button.approvals-pick`, "Shop: UPDATE t SET note = 'approved' WHERE id = 5");
    await w.find('.dialog .approval.focused pre.approval-sql', "UPDATE t SET note = 'approved' WHERE id = 5");
    await steps.shot(w, 'mcp-approval-reopened');
    const approve = () => w.eval(`return Array.from(document.querySelectorAll('.dialog .approval button')).find((b) => b.textContent === 'Approve');`);
    await waitFor(async () => !(await (await approve()).getAttribute('disabled')), 'Approve to be live');
    await w.click('.dialog .approval button', 'Approve');

    await waitFor(() => lines.length >= 2, 'the agent\'s answer', 60000);
    assert.equal(lines[1].isError, false, JSON.stringify(lines[1]));
    assert.equal(steps.sqlite(file, 'SELECT note FROM t WHERE id = 5'), 'approved');
    await waitFor(() => w.eval(`return document.querySelectorAll(arguments[0]).length === 0;`, badge), 'the badge to clear');
    assert.equal(await w.eval(`return document.querySelectorAll('.dialog .approval').length;`), 0);
  });
});
