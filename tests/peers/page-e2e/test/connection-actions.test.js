// A saved connection's menu: a test of the saved settings without the form, its URL
// copied without the password unless asked, a switch of the database it works in (the
// editor's status bar and the server's own answer follow), the open connections, and
// Back up… offered only where the core backs the engine up.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Window, waitFor } from './harness.js';
import { postgresBin, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;

async function menu(conn, item) {
  await w.click(`li.conn[data-connection="${conn}"] summary[aria-label="Actions for ${conn}"]`);
  await w.click(`li.conn[data-connection="${conn}"] .menu-items button`, item);
}

async function clipboardHolds(check) {
  let text = null;
  await waitFor(() => { text = w.clipboard(); return text !== null && check(text); }, 'the clipboard', 10000).catch(() => {});
  return text;
}

describe('a saved connection\'s menu', { timeout: 600000 }, () => {
  let pg = null;
  before(async () => {
    if (postgresBin()) {
      pg = await startPostgres('app', 'pw-not-in-the-url');
      pg.psql('CREATE DATABASE shop');
      pg.psql('CREATE DATABASE analytics');
    }
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    await w.stop();
    if (pg) await pg.stop();
  });

  it('tests, copies the URL, switches the database and lists the open connections', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');
    await w.recordNotices();

    await menu('Shop', 'Test connection');
    await w.waitNotice('Shop: connection succeeded');

    await menu('Shop', 'Copy URL');
    const masked = await clipboardHolds((s) => s.startsWith('postgresql://'));
    assert.match(masked ?? '', new RegExp(`^postgresql://app@127\\.0\\.0\\.1:${pg.port}/shop`));
    assert.ok(!masked.includes('pw-not-in-the-url'), masked);
    await menu('Shop', 'Copy URL with password');
    const full = await clipboardHolds((s) => s.includes('pw-not-in-the-url'));
    assert.match(full ?? '', new RegExp(`^postgresql://app:pw-not-in-the-url@127\\.0\\.0\\.1:${pg.port}/shop`));

    // The editor's status bar names where a new tab runs; after the switch it follows.
    await w.click('li.conn[data-connection="Shop"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await w.waitText(`${front} .statusbar .current-database`, 'shop');
    // The schema unqualified names resolve in, as PostgreSQL reports it.
    await w.waitText(`${front} .statusbar .current-schema`, 'public');
    await menu('Shop', 'Switch database');
    const select = await w.find('.dialog form.switch-database select[name=database]');
    await select.findElement({ css: 'option[value="analytics"]' }).click();
    await w.click('.dialog button[type=submit]', 'Switch');
    await waitFor(() => w.eval(`return !document.querySelector('.dialog form.switch-database');`), 'the dialog to close');
    await w.click('li.conn[data-connection="Shop"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    // The new tab's picker says where it runs: the switched database, not the saved one.
    await w.waitValue(`${front} select[aria-label="Database of this tab"]`, 'analytics');
    await steps.typeSql(w, 'SELECT current_database() AS here');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await w.waitText(`${front} .grid-row`, 'analytics');
    await w.waitText(`${front} .statusbar .current-database`, 'analytics');
    // The server agrees: the connection's session is in analytics.
    await waitFor(() => pg.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'analytics' AND usename = 'app'") !== '0', 'a session in analytics');
    await steps.shot(w, 'connection-switched');

    await w.click('.catalogue .toolbar summary[aria-label="More catalogue actions"]');
    await w.click('.catalogue .toolbar .menu-items button', 'Open connections');
    await w.waitText('.dialog table[aria-label="Open connections"] tr[data-runtime="Shop"] .runtime-state', 'onnected');
    // The test run from the menu left a transient record; it is no open connection.
    assert.equal(await w.eval(`return document.querySelectorAll('.dialog table[aria-label="Open connections"] tbody tr').length;`), 1);
    // Words for a person: the state, no bookkeeping of the registry, no code.
    const row = await (await w.find('.dialog table[aria-label="Open connections"] tr[data-runtime="Shop"]')).getText();
    assert.match(row, /Connected/);
    assert.doesNotMatch(row, /stateVersion|attemptCount|leaseExpiry|consecutiveFailures|\[[A-Z]+_\d+\]/);
    await steps.shot(w, 'open-connections');
    await w.click('.dialog .buttons button', 'Close');
  });

  it('greys Back up… and Restore… where the engine has no backups, with the reason', async () => {
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement({ css: 'option[value=redshift]' }).click();
    await w.type('.dialog input[name=name]', 'Warehouse');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', '5439');
    await w.type('.dialog input[name=database]', 'dev');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Warehouse"]');
    await w.click('li.conn[data-connection="Warehouse"] summary[aria-label="Actions for Warehouse"]');
    const greyed = () => w.eval(`return Array.from(document.querySelectorAll('li.conn[data-connection="Warehouse"] .menu-items button'))
      .filter((b) => /^(Back up|Restore)/.test(b.textContent)).map((b) => [b.textContent, b.disabled, b.title]);`);
    const items = await waitFor(async () => { const v = await greyed(); return v.every(([, off]) => off) ? v : null; }, 'the items to be greyed');
    assert.deepEqual(items, [['Back up…', true, 'Backup and restore are not available for this engine'],
      ['Restore…', true, 'Backup and restore are not available for this engine']]);
    await w.click('li.conn[data-connection="Warehouse"] summary[aria-label="Actions for Warehouse"]');
    // PostgreSQL itself backs up: its items stay on.
    if (!pg) return;
    await w.click('li.conn[data-connection="Shop"] summary[aria-label="Actions for Shop"]');
    await waitFor(() => w.eval(`return Array.from(document.querySelectorAll('li.conn[data-connection="Shop"] .menu-items button'))
      .some((b) => b.textContent === 'Back up…' && !b.disabled && !b.title);`), 'Back up… on for PostgreSQL');
    await w.click('li.conn[data-connection="Shop"] summary[aria-label="Actions for Shop"]');
  });
});
