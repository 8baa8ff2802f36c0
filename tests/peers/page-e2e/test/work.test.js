// Journeys of everyday work against real servers: a second database of one
// connection, paging to the end after a sort, results kept per statement and per
// tab, closing tabs and the window, and the text of query tabs across a restart.
// Every change is read back with the engine's own client.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, eventually, tempDir, waitFor } from './harness.js';
import { mariadbAvailable, postgresBin, psqlOver, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const typeSql = (...text) => steps.typeSql(w, ...text);
const front = '.doc-pane.active';

const firstColumn = (table) => steps.firstColumn(w, table);
const editCell = (...a) => steps.editCell(w, ...a);

async function openTableIn(conn, db, table) {
  await steps.expandDatabase(w, conn, db);
  await w.click(`li.conn[data-connection="${conn}"] li[data-database="${db}"] .table-item[data-table="${table}"]`);
  await w.find(`${front} section[aria-label="Table ${table}"] .grid-row`);
}

/// Sorts descending by a column, shows 100 rows a page, and walks to the last page.
async function pageToTheEnd(table, column, expectFirsts) {
  const scope = `${front} section[aria-label="Table ${table}"]`;
  await w.click(`${scope} .grid-head`, column);
  await w.waitText(`${scope} .grid-head[aria-sort=ascending]`, column);
  await w.click(`${scope} .grid-head`, column);
  await w.waitText(`${scope} .grid-head[aria-sort=descending]`, column);
  const size = await w.find(`${scope} .statusbar select`);
  await size.findElement(By.css('option[value="100"]')).click();
  await w.waitText(`${scope} .statusbar`, 'Page 1 · 100 rows');
  const firsts = [(await firstColumn(table))[0]];
  for (const n of [2, 3]) {
    await w.click(`${scope} .statusbar button`, 'Next');
    await w.waitText(`${scope} .statusbar`, `Page ${n} ·`);
    firsts.push((await firstColumn(table))[0]);
  }
  assert.deepEqual(firsts, expectFirsts);
  await w.waitText(`${scope} .statusbar`, 'Page 3 · 50 rows');
  const next = await w.find(`${scope} .statusbar button`, 'Next');
  assert.equal(await next.isEnabled(), false, 'Next is off on the last page');
}

const resultCells = () => w.eval(`return Array.from(document.querySelectorAll('${front} .editor-view .grid-row'))
  .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top)).map((r) => Array.from(r.children).slice(1).map((c) => c.textContent));`);

describe('everyday work in the window', { timeout: 900000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('works in a second PostgreSQL database: lists, opens, edits, pages and queries it, never the first', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    const psqlIn = (db, sql) => psqlOver(pg, db, sql);
    try {
      pg.psql('CREATE DATABASE bench');
      const init = spawnSync('pgbench', ['-i', '-s', '1', '-q', '-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, 'bench'],
        { encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password } });
      assert.equal(init.status, 0, init.stderr);
      psqlIn('postgres', `CREATE TABLE notes(id int PRIMARY KEY, body text);
        INSERT INTO notes SELECT g, 'from postgres ' || g FROM generate_series(1, 3) g;
        CREATE TABLE pages(id int PRIMARY KEY, label text);
        INSERT INTO pages SELECT g, 'row ' || g FROM generate_series(1, 250) g;`);

      await steps.createServerConnection(w, 'postgresql', 'Bench', pg, 'bench');
      await steps.expandDatabase(w, 'Bench', 'bench');
      await w.find('li.conn[data-connection="Bench"] li[data-database="bench"] .table-item[data-table="pgbench_tellers"]');
      await steps.expandDatabase(w, 'Bench', 'postgres');
      await w.find('li.conn[data-connection="Bench"] li[data-database="postgres"] .table-item[data-table="notes"]');
      const inPostgres = await w.eval(`return Array.from(document.querySelectorAll('li.conn[data-connection="Bench"] li[data-database="postgres"] .table-item')).map((e) => e.dataset.table);`);
      assert.deepEqual(inPostgres.sort(), ['notes', 'pages']);
      await shot('second-database-tree');

      // Its rows, under its own title; an edit lands in it and nowhere else.
      await openTableIn('Bench', 'postgres', 'notes');
      await w.waitText(`${front} section[aria-label="Table notes"] .toolbar strong`, 'postgres · public.notes');
      assert.deepEqual(await firstColumn('notes'), ['1', '2', '3']);
      await editCell('notes', 1, 1, 'edited in postgres');
      await w.waitNotice('Saved body');
      assert.equal(psqlIn('postgres', 'SELECT body FROM notes WHERE id = 2'), 'edited in postgres');
      assert.equal(psqlIn('bench', "SELECT to_regclass('public.notes') IS NULL"), 't');
      await w.click(`${front} section[aria-label="Table notes"] .toolbar button`, 'Structure');
      await w.waitText('.dialog table.plain', 'body');
      await w.click('.dialog .buttons button', 'Close');

      await openTableIn('Bench', 'postgres', 'pages');
      await pageToTheEnd('pages', 'id', ['250', '150', '50']);
      await shot('paged-to-the-last-page');
      const pagesScroll = `${front} section[aria-label="Table pages"] .grid-scroll`;
      await w.eval(`document.querySelector('${pagesScroll}').scrollTop = 520;`);
      // The grid draws the rows of a scroll once its scroll event has come: 20 rows down page 3.
      const scrolledRows = (drawn) => drawn.includes('30') && !drawn.includes('50');
      await waitFor(async () => scrolledRows(await firstColumn('pages')), 'the rows 520 px down page 3');

      // A query tab opened on that database runs there; the picker moves it.
      await w.click('li.conn[data-connection="Bench"] button[aria-label="New query on postgres"]');
      const picker = await w.find(`${front} select[aria-label="Database of this tab"]`);
      assert.equal(await picker.getAttribute('value'), 'postgres');
      await typeSql('SELECT current_database() AS db');
      await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
      await w.waitText(`${front} .editor-view .statusbar`, '1 row in');
      assert.deepEqual(await resultCells(), [['postgres']]);
      await picker.findElement(By.css('option[value="bench"]')).click();
      await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
      await w.find(`${front} .editor-view .grid-row`, 'bench');
      await picker.findElement(By.css('option[value="postgres"]')).click();

      // A script: one line per statement, the engine's hint under its message, rows of RETURNING.
      await typeSql("SELECT 1 AS a; UPDATE notes SET body = body || '!' WHERE id = 1 RETURNING id, body; SELECT no_such_fn(1)");
      await w.click(`${front} .editor-view .toolbar button`, 'Run script');
      const hint = await w.find(`${front} .run-notes li.error .error-hint`);
      assert.match(await hint.getText(), /No function matches the given name and argument types/);
      const lines = await w.eval(`return Array.from(document.querySelectorAll('${front} .run-notes li')).map((l) => l.className);`);
      assert.deepEqual(lines, ['ok', 'ok', 'error']);
      assert.deepEqual(await resultCells(), [['1', 'from postgres 1!']]);
      assert.equal(psqlIn('postgres', 'SELECT body FROM notes WHERE id = 1'), 'from postgres 1!');
      await w.click(`${front} .run-notes li button.show-rows`, 'show rows');
      assert.deepEqual(await resultCells(), [['1']]);
      await shot('script-results-per-statement');
      // A failing run leaves nothing of the one before it.
      await typeSql('SELECT * FROM nowhere_at_all');
      await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
      await w.waitText(`${front} .run-notes li.error`, 'nowhere_at_all');
      assert.equal((await resultCells()).length, 0);
      assert.equal(await w.eval(`return document.querySelectorAll('${front} .run-notes li').length;`), 1);

      // Leaving a tab and coming back finds it as it was: the page, the sort, the error.
      await w.click('.doc-tab', 'pages');
      await w.waitText(`${front} section[aria-label="Table pages"] .statusbar`, 'Page 3 · 50 rows');
      assert.equal(await w.eval(`return document.querySelector('${front} section[aria-label="Table pages"] .grid-scroll').scrollTop;`), 520);
      // 520 px is 20 rows down page 3 (ids 50 to 1): id 30 is drawn, the page's first is not.
      const drawn = await eventually(() => firstColumn('pages'), scrolledRows);
      assert.ok(scrolledRows(drawn), drawn.join(','));
      await w.find(`${front} section[aria-label="Table pages"] .grid-head[aria-sort=descending]`, 'id');
      await w.click('.doc-tab', 'Query');
      await w.waitText(`${front} .run-notes li.error`, 'nowhere_at_all');
      assert.equal(psqlIn('bench', 'SELECT count(*) FROM pgbench_tellers'), '10');
    } finally {
      await pg.stop();
    }
  });

  it('works in a second MariaDB database and pages it to the end', async (t) => {
    if (!steps.needs(t, mariadbAvailable(), 'MariaDB')) return;
    const db = await startMariadb();
    try {
      db.sql(`CREATE DATABASE shop; CREATE DATABASE stock;
        CREATE TABLE shop.items(id INT PRIMARY KEY, name TEXT); INSERT INTO shop.items VALUES (1, 'in shop');
        CREATE TABLE stock.items(id INT PRIMARY KEY, name TEXT);`);
      db.sql("INSERT INTO items SELECT seq, CONCAT('stock ', seq) FROM seq_1_to_250", 'stock');
      await steps.createServerConnection(w, 'mariadb', 'Maria', db, 'shop');
      await openTableIn('Maria', 'stock', 'items');
      assert.equal((await firstColumn('items'))[0], '1');
      await editCell('items', 1, 1, 'edited in stock');
      await w.waitNotice('Saved name');
      assert.equal(db.sql('SELECT name FROM stock.items WHERE id = 2'), 'edited in stock');
      assert.equal(db.sql('SELECT name FROM shop.items WHERE id = 1'), 'in shop');
      await pageToTheEnd('items', 'id', ['250', '150', '50']);
    } finally {
      await db.stop();
    }
  });

  it('a SQLite test of a missing file creates nothing, and a referenced row is not deleted', async () => {
    const dir = tempDir('qv-e2e-fk-');
    try {
      const missing = path.join(dir, 'missing.db');
      await w.click('.catalogue .toolbar button.primary', 'New connection');
      await w.find('.dialog select[name=type]');
      await w.type('.dialog input[name=name]', 'Missing');
      await w.type('.dialog input[name=filePath]', missing);
      await w.click('.dialog button', 'Test connection');
      await w.waitText('.dialog p.error[role=status]', `The database file does not exist: ${missing}`);
      assert.ok(!fs.existsSync(missing), 'the test left no file behind');
      await w.click('.dialog button', 'Cancel');

      const file = path.join(dir, 'orders.db');
      const r = spawnSync('sqlite3', [file, `CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT);
        CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id));
        INSERT INTO customers VALUES (1, 'Ada'), (2, 'Brook'); INSERT INTO orders VALUES (10, 1);`], { encoding: 'utf8' });
      assert.equal(r.status, 0, r.stderr);
      await w.click('.catalogue .toolbar button.primary', 'New connection');
      await w.type('.dialog input[name=name]', 'Orders');
      await w.type('.dialog input[name=filePath]', file);
      await w.click('.dialog button[type=submit]', 'Save');
      await w.click('li.conn[data-connection="Orders"] button.small', 'Connect');
      await w.find('li.conn[data-connection="Orders"] .dot.connected');
      await w.click('li.conn[data-connection="Orders"] .table-item[data-table="customers"]');
      await w.find(`${front} section[aria-label="Table customers"] .grid-row`);
      await w.eval(`window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };
        document.querySelector('${front} section[aria-label="Table customers"] .grid-row[aria-rowindex="2"]').children[1].click();`);
      await w.click(`${front} section[aria-label="Table customers"] .toolbar button`, 'Delete row');
      await w.waitText(`${front} section[aria-label="Table customers"] .banner.error`, 'FOREIGN KEY constraint failed');
      assert.deepEqual(await w.eval('return window.__asked;'), ['Delete the row of customers where id = 1?']);
      const left = spawnSync('sqlite3', ['-cmd', '.timeout 5000', file, 'SELECT count(*) FROM customers'], { encoding: 'utf8' }).stdout.trim();
      assert.equal(left, '2');
      await shot('delete-refused-by-foreign-key');

      // Copying: the row picked by its number goes on the clipboard tab-separated with Ctrl+C; the grid's own menu copies it as INSERT.
      const brook = await w.find(`${front} section[aria-label="Table customers"] .grid-row[aria-rowindex="3"] .grid-cell:not(.grid-index)`, 'Brook');
      await w.click(`${front} section[aria-label="Table customers"] .grid-row[aria-rowindex="3"] .grid-index`);
      w.pressKeys('ctrl+c');
      assert.equal(await eventually(() => w.clipboard(), (text) => text === '2\tBrook'), '2\tBrook');
      await w.driver.actions({ async: true }).contextClick(brook).perform();
      await w.find('.grid-menu[role=menu]');
      await shot('grid-menu');
      await w.click('.grid-menu button', 'Copy as INSERT');
      assert.equal(await eventually(() => w.clipboard(), (text) => text?.startsWith('INSERT')), 'INSERT INTO "customers" ("id", "name") VALUES (2, \'Brook\');');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('Ctrl+W closes the tab, never the window; the window asks before closing, and typed text comes back after a restart', async () => {
    const tabs = () => w.eval('return document.querySelectorAll(".doc-tab").length;');
    const before = await tabs();
    assert.ok(before > 0);
    w.pressKeys('ctrl+w');
    assert.equal(await eventually(tabs, (n) => n !== before), before - 1);
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(w.alive(), 'the window is still open');

    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await w.find(`${front} .editor-host .cm-content`);
    await typeSql('select 42 as keptacrossrestarts');
    // Close Window with text in a tab asks first; a No keeps everything open.
    await w.eval('window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return false; };');
    w.pressKeys('ctrl+shift+w');
    const asked = await eventually(() => w.eval('return window.__asked;'), (a) => a.length > 0);
    assert.equal(asked.length, 1);
    assert.match(asked[0], /hold/);
    assert.ok(w.alive(), 'a No keeps the window open');

    // The tabs' text is written to the store a moment after the last key: restart once it is there.
    const store = path.join(w.dataDir(), 'quorvelin.db');
    await waitFor(() => steps.sqlite(store, "SELECT value FROM user_settings WHERE key = 'page.editor_tabs'").includes('keptacrossrestarts'),
      'the typed text in the store');
    await w.restart();
    await w.find('nav.catalogue .toolbar');
    const editor = await w.find('.editor-host .cm-content', 'select 42 as keptacrossrestarts');
    assert.ok(editor);
    await shot('query-text-after-restart');
  });
});
