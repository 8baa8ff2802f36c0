// A PostgreSQL connection to "shop" with a second database "analytics": a table's
// export from the analytics node, a statement reopened from the history and a saved
// query all stay in analytics. Both databases hold a table "events" with other rows,
// so a slip into the connection's own database shows; psql reads what each holds.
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
const files = tempDir('qv-e2e-seconddb-');
const chooser = path.join(files, 'chooser');
const store = () => path.join(w.dataDir(), 'quorvelin.db');

describe('a second PostgreSQL database in every dialog', { timeout: 600000 }, () => {
  let pg = null;
  const psqlIn = (db, sql) => psqlOver(pg, db, sql);

  // Read, not looked at: with a side panel open the toolbar's pickers may be squeezed out of sight.
  const tabDatabase = () => w.eval(`return document.querySelector('${front} select[aria-label="Database of this tab"]')?.value ?? null;`);

  before(async () => {
    if (!postgresBin()) return;
    pg = await startPostgres();
    pg.psql('CREATE DATABASE shop');
    pg.psql('CREATE DATABASE analytics');
    psqlIn('shop', "CREATE TABLE events(id int PRIMARY KEY, what text); INSERT INTO events VALUES (1, 'shop event'); CREATE TABLE marks(db text)");
    psqlIn('analytics', "CREATE TABLE events(id int PRIMARY KEY, what text); INSERT INTO events VALUES (1, 'click'), (2, 'view'); CREATE TABLE marks(db text)");
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    if (pg) await pg.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('exports from the node, and reopens history and saved queries on their database', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');
    await steps.expandDatabase(w, 'Shop', 'analytics');
    const row = 'li.conn[data-connection="Shop"] li[data-database="analytics"] .tree-row:has(.table-item[data-table="events"])';
    await w.click(`${row} summary[aria-label="Export or import events"]`);
    await w.click(`${row} .menu-items button`, 'Export table');
    const out = path.join(files, 'events.csv');
    await steps.choosePath(w, chooser, out, 'exportPath');
    await w.click('.dialog button.primary', 'Export');
    await w.waitText('.dialog .ok', 'Exported 2 rows');
    await steps.shot(w, 'export-second-database');
    await w.click('.dialog .buttons button', 'Close');
    // Lines end in LF, the default on Linux.
    assert.equal(fs.readFileSync(out, 'utf8'), 'id,what\n1,click\n2,view\n');

    // A write run in analytics, then reopened from the history: it runs there again.
    await w.click('li.conn[data-connection="Shop"] button[aria-label="New query on analytics"]');
    await steps.typeSql(w, 'INSERT INTO marks SELECT current_database()');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await waitFor(() => psqlIn('analytics', 'SELECT count(*) FROM marks') === '1', 'the first mark in analytics');
    await w.click('.doc-tabs button.side-toggle', 'History');
    await w.click('.history-panel .history-entry button', 'Open');
    await waitFor(async () => (await tabDatabase()) === 'analytics' && (await w.driver.findElements(By.css('.doc-tab'))).length === 2, 'a second tab on analytics');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await waitFor(() => psqlIn('analytics', 'SELECT count(*) FROM marks') === '2', 'the second mark in analytics');
    assert.equal(psqlIn('shop', 'SELECT count(*) FROM marks'), '0');
    await steps.shot(w, 'history-reopened-on-its-database');

    // Saved from that tab, the query keeps analytics in the store and reopens on it.
    await (await w.find(`${front} .editor-host .cm-content`)).sendKeys(Key.chord(Key.CONTROL, 's'));
    await w.type('.dialog input[name=queryName]', 'Mark it');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.waitNotice('Saved "Mark it"');
    assert.equal(steps.sqlite(store(), "SELECT database FROM saved_queries WHERE name = 'Mark it'"), 'analytics');
    await w.click('.doc-tabs button.side-toggle', 'Queries');
    const tabs = (await w.driver.findElements(By.css('.doc-tab'))).length;
    await w.click('.queries-panel .query-tree .saved-query[data-query="Mark it"] .tree-label');
    await waitFor(async () => (await w.driver.findElements(By.css('.doc-tab'))).length === tabs + 1, 'the saved query\'s tab');
    assert.equal(await tabDatabase(), 'analytics');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await waitFor(() => psqlIn('analytics', 'SELECT count(*) FROM marks') === '3', 'the third mark in analytics');
    assert.equal(psqlIn('shop', 'SELECT count(*) FROM marks'), '0');
  });
});
