// A PostgreSQL connection saved on "shop" and switched to "analytics": Back up… names
// and dumps analytics (pg_restore -l reads the archive's own header), an edit of a
// column only analytics' "events" has is saved there (psql reads it back), Ctrl+T on
// the connection after it was closed connects it again and opens the tab, and a
// query's result marks its table's key only when it reads that one table.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, tempDir, waitFor } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const files = tempDir('qv-e2e-workingdb-');
const chooser = path.join(files, 'chooser');

async function menu(conn, item) {
  await w.click(`li.conn[data-connection="${conn}"] summary[aria-label="Actions for ${conn}"]`);
  await w.click(`li.conn[data-connection="${conn}"] .menu-items button`, item);
}

describe('the database the user works in', { timeout: 600000 }, () => {
  let pg = null;
  const psqlIn = (db, sql) => psqlOver(pg, db, sql);

  before(async () => {
    if (!postgresBin() || !fs.existsSync('/usr/lib/postgresql/15/bin/pg_restore')) return;
    pg = await startPostgres();
    pg.psql('CREATE DATABASE shop');
    pg.psql('CREATE DATABASE analytics');
    psqlIn('shop', "CREATE TABLE events(id int PRIMARY KEY, what text); INSERT INTO events VALUES (1, 'shop event')");
    psqlIn('analytics', "CREATE TABLE events(id int PRIMARY KEY, what text, amount int); INSERT INTO events VALUES (1, 'click', 5)");
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    if (pg) await pg.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('backs up and edits the switched database, and Ctrl+T connects first', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL 15 with pg_restore')) return;
    await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');
    await w.recordNotices();
    await menu('Shop', 'Switch database');
    const select = await w.find('.dialog form.switch-database select[name=database]');
    await select.findElement(By.css('option[value="analytics"]')).click();
    await w.click('.dialog button[type=submit]', 'Switch');
    await w.waitNotice('Shop now works in analytics');

    // The dialog names the database it dumps, starts on analytics and offers the others.
    await menu('Shop', 'Back up');
    await w.waitValue('.dialog select[name=backupDatabase]', 'analytics');
    await w.find('.dialog select[name=backupDatabase] option[value="shop"]');
    await w.find('.dialog .backup-tools p[data-ready=true]', 'Using pg_dump 15.', 30000);
    const format = await w.find('.dialog select[name=backupFormat]');
    await format.findElement(By.css('option[value="custom"]')).click();
    const dump = path.join(files, 'after-switch.dump');
    await steps.choosePath(w, chooser, dump, 'backupPath');
    await w.click('.dialog button.primary', 'Back up');
    await w.waitText('.dialog .ok', 'Backed up to ' + dump, 120000);
    await steps.shot(w, 'backup-of-the-switched-database');
    await w.click('.dialog .buttons button', 'Close');
    const listing = spawnSync('/usr/lib/postgresql/15/bin/pg_restore', ['-l', dump], { encoding: 'utf8' });
    assert.equal(listing.status, 0, listing.stderr);
    assert.match(listing.stdout, /dbname: analytics\n/);

    // shop's events has no amount: the column check reads analytics' table.
    await steps.expandDatabase(w, 'Shop', 'analytics');
    await w.click('li.conn[data-connection="Shop"] li[data-database="analytics"] .table-item[data-table="events"]');
    await w.find(`${front} section[aria-label="Table events"] .grid-row`);
    const since = await w.noticeCount();
    await steps.editCell(w, 'events', 0, 2, '42');
    await w.waitNotice('Saved amount', { since, ms: 15000 });
    assert.equal(psqlIn('analytics', 'SELECT amount FROM events WHERE id = 1'), '42');
    assert.equal(psqlIn('shop', "SELECT what FROM events WHERE id = 1"), 'shop event');

    // Closed, then Ctrl+T on its selected row: connected again, and the tab is on it.
    await w.click('li.conn[data-connection="Shop"] button.small', 'Disconnect');
    await w.find('li.conn[data-connection="Shop"] .dot:not(.connected)');
    const tabs = (await w.driver.findElements(By.css('.doc-tab'))).length;
    await w.click('li.conn[data-connection="Shop"] .tree-label');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await w.find('li.conn[data-connection="Shop"] .dot.connected');
    await waitFor(async () => (await w.driver.findElements(By.css('.doc-tab'))).length === tabs + 1, 'the new tab');
    await steps.typeSql(w, 'SELECT current_database() AS here');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await w.waitText(`${front} .grid-row`, 'shop');
    await steps.shot(w, 'new-tab-connected-first');

    // A one-table result (shop's events, the tab's database) carries its key's badge; the
    // same column read through a join does not.
    // Read once the run's own note is there, so the header is this result's.
    const header = async (sql) => {
      await steps.typeSql(w, sql);
      await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
      await w.waitText(`${front} .run-notes li.ok`, sql);
      return w.eval(`return Array.from(document.querySelectorAll('${front} .editor-view [role=columnheader]'))
        .map((h) => [h.title.split(' ')[0], !!h.querySelector('.pk')]);`);
    };
    assert.deepEqual(await header('SELECT * FROM events'), [['id', true], ['what', false]]);
    assert.deepEqual(await header('SELECT e.id, f.what FROM events e JOIN events f ON f.id = e.id'), [['id', false], ['what', false]]);
  });
});
