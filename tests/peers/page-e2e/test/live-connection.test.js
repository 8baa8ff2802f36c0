// A PostgreSQL connection with a transaction open in a query tab: exposing it to
// agents leaves the session alone, so the Commit that follows lands (psql reads it);
// a settings change that must reconnect asks first; a disconnect clears the badge.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { By, Key, Window, waitFor } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const store = () => path.join(w.dataDir(), 'quorvelin.db');
const mcp = '.settings .mcp-settings';

describe('a live connection while its settings change', { timeout: 300000 }, () => {
  let pg = null;
  const psql = (sql) => psqlOver(pg, 'shop', sql);
  const badge = () => w.eval(`return document.querySelector('${front} .editor-view .tx')?.textContent ?? null;`);

  /// Runs a statement inside the tab's open transaction; done once the server session holds it, idle in that transaction.
  async function runInTab(sql) {
    await steps.typeSql(w, sql);
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await waitFor(() => psql(`SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction' AND query = '${sql.replaceAll("'", "''")}'`) === '1', `${sql} ran`);
  }

  before(async () => {
    if (!postgresBin()) return;
    pg = await startPostgres();
    pg.psql('CREATE DATABASE shop');
    psql('CREATE TABLE stock(id int PRIMARY KEY, qty int); INSERT INTO stock VALUES (1, 5)');
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    if (pg) await pg.stop();
  });

  it('exposing the connection to agents keeps the open transaction, and its Commit lands', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');
    await w.click('li.conn[data-connection="Shop"] > .tree-row .tree-label');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await w.find(`${front} .editor-host .cm-content`);
    await w.click(`${front} .editor-view .toolbar button`, 'Begin');
    await w.waitText(`${front} .editor-view .tx`, 'In transaction');
    await runInTab('UPDATE stock SET qty = 6 WHERE id = 1');
    assert.equal(psql('SELECT qty FROM stock WHERE id = 1'), '5', 'not committed yet');
    const holder = psql("SELECT pid FROM pg_stat_activity WHERE datname = 'shop' AND state = 'idle in transaction'");
    assert.match(holder, /^\d+$/, 'one server session holds the transaction');

    await steps.openSettings(w);
    await w.click(`${mcp} input[aria-label="Expose Shop to agents"]`);
    try {
      await waitFor(() => steps.sqlite(store(), "SELECT json_extract(config, '$.mcpExposed') FROM connections WHERE name = 'Shop'") === '1', 'the exposure stored');
    } catch (e) {
      const shown = await w.eval(`const s = document.querySelector('${mcp}'); const box = s?.querySelector('input[aria-label="Expose Shop to agents"]');
        return JSON.stringify({ checked: box?.checked, disabled: box?.disabled, error: s?.querySelector('.error')?.textContent ?? null });`);
      throw new Error(`${e.message}; the box: ${shown}`);
    }
    await steps.shot(w, 'mcp-exposed-while-in-transaction');
    await w.click('.settings .toolbar button', 'Close');

    // The same server session, still holding the transaction.
    assert.equal(psql(`SELECT state FROM pg_stat_activity WHERE pid = ${holder}`), 'idle in transaction');
    assert.equal(await badge(), 'In transaction');
    await steps.shot(w, 'tab-in-transaction-after-exposing');
    await w.click(`${front} .editor-view .toolbar button`, 'Commit');
    await w.waitText(`${front} .editor-view .tx`, 'Auto-commit');
    assert.equal(await w.eval(`return document.querySelector('${front} .editor-view .error, ${front} .editor-view .banner.error')?.textContent ?? null;`), null);
    assert.equal(psql('SELECT qty FROM stock WHERE id = 1'), '6');
  });

  it('a change that must reconnect asks first; declined, nothing is saved and the transaction stays', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await w.click(`${front} .editor-view .toolbar button`, 'Begin');
    await w.waitText(`${front} .editor-view .tx`, 'In transaction');
    await runInTab('UPDATE stock SET qty = 7 WHERE id = 1');

    await w.eval('window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return false; };');
    await w.click('li.conn[data-connection="Shop"] > .tree-row summary');
    await w.click('li.conn[data-connection="Shop"] .menu-items button', 'Edit…');
    await w.type('.dialog input[name=database]', 'postgres');
    await w.click('.dialog button[type=submit]', 'Save');
    await waitFor(async () => (await w.eval('return window.__asked.length;')) > 0, 'the question');
    assert.deepEqual(await w.eval('return window.__asked;'),
      ['Saving these settings reconnects Shop and rolls back the open transaction in Query 1. Save anyway?']);
    assert.equal(steps.sqlite(store(), "SELECT json_extract(config, '$.database') FROM connections WHERE name = 'Shop'"), 'shop');
    await steps.shot(w, 'connection-form-asked-before-reconnect');
    await w.click('.dialog button', 'Cancel');
    assert.equal(await badge(), 'In transaction');
    await w.click(`${front} .editor-view .toolbar button`, 'Commit');
    await w.waitText(`${front} .editor-view .tx`, 'Auto-commit');
    assert.equal(psql('SELECT qty FROM stock WHERE id = 1'), '7');
  });

  it('a disconnect clears the badge, and the next write after reconnecting is not taken for part of a transaction', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await w.click(`${front} .editor-view .toolbar button`, 'Begin');
    await w.waitText(`${front} .editor-view .tx`, 'In transaction');
    await runInTab('UPDATE stock SET qty = 8 WHERE id = 1');
    await w.click('li.conn[data-connection="Shop"] button.small', 'Disconnect');
    await w.find('li.conn[data-connection="Shop"] button.small', 'Connect');
    await w.waitText(`${front} .editor-view .tx`, 'Auto-commit');
    await steps.shot(w, 'tab-after-disconnect');
    assert.equal(psql('SELECT qty FROM stock WHERE id = 1'), '7', 'the disconnect rolled the write back');
    const buttons = await w.eval(`return Array.from(document.querySelectorAll('${front} .editor-view .toolbar button')).filter((b) => ['Commit', 'Rollback'].includes(b.textContent)).map((b) => b.disabled);`);
    assert.deepEqual(buttons, [true, true]);

    // Connected again, a write commits on its own and the badge stays Auto-commit.
    await w.click('li.conn[data-connection="Shop"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Shop"] .dot.connected');
    await steps.typeSql(w, 'UPDATE stock SET qty = 9 WHERE id = 1');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await waitFor(() => psql('SELECT qty FROM stock WHERE id = 1') === '9', 'the write committed by itself');
    assert.equal(await badge(), 'Auto-commit');
  });
});
