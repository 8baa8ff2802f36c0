// Paging a sorted table of 100,000 rows: the row total (exact where the engine counts,
// its estimate marked "≈" elsewhere), First and Last, and a last page that lands on the
// real last rows even when the estimate is off. Rows are checked with the engine's own
// client.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const front = steps.front;
const files = tempDir('qv-e2e-paging-');

async function openTable(conn, db, table) {
  await steps.expandDatabase(w, conn, db);
  await w.click(`li.conn[data-connection="${conn}"] li[data-database="${db}"] .table-item[data-table="${table}"]`);
  await w.find(`${front} section[aria-label="Table ${table}"] .grid-row`);
}

const bar = (table) => `${front} section[aria-label="Table ${table}"] .statusbar`;
const statusText = async (table) => (await w.find(bar(table))).getAttribute('textContent');
const button = (table, label) => w.find(`${bar(table)} button`, label);
const firstCell = async (table) => (await steps.firstColumn(w, table))[0];

async function sortBy(table, column, order) {
  const scope = `${front} section[aria-label="Table ${table}"]`;
  await w.click(`${scope} .grid-head`, column);
  await w.waitText(`${scope} .grid-head[aria-sort=ascending]`, column);
  if (order === 'descending') {
    await w.click(`${scope} .grid-head`, column);
    await w.waitText(`${scope} .grid-head[aria-sort=descending]`, column);
  }
}

describe('paging a long table to its end', { timeout: 900000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('SQLite: the exact total, Last on the 200th page, First back, and a total that follows rows deleted elsewhere', async () => {
    const file = path.join(files, 'long.db');
    steps.sqlite(file, `CREATE TABLE nums(id INTEGER PRIMARY KEY, label TEXT);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) INSERT INTO nums SELECT i, 'row ' || i FROM n;`);
    await steps.createSqliteConnection(w, 'Long', file, true);
    await openTable('Long', 'main', 'nums');
    await sortBy('nums', 'id', 'descending');
    // The ascending page may still be shown: wait for the descending one.
    await waitFor(async () => (await firstCell('nums')) === '100000', 'the descending first page');
    await w.waitText(bar('nums'), 'Page 1 · 500 rows');
    await w.waitText(`${bar('nums')} .row-total`, '100,000 rows · 200 pages');
    assert.doesNotMatch(await statusText('nums'), /≈/, 'SQLite counts its rows: no estimate');
    assert.equal(await firstCell('nums'), '100000');
    assert.equal(await (await button('nums', 'First')).isEnabled(), false);

    await w.click(`${bar('nums')} button`, 'Last');
    await w.waitText(bar('nums'), 'Page 200 · 500 rows');
    assert.equal(await firstCell('nums'), steps.sqlite(file, 'SELECT id FROM nums ORDER BY id DESC LIMIT 1 OFFSET 99500'));
    assert.equal(await (await button('nums', 'Next')).isEnabled(), false, 'Next is off on the last page');
    assert.equal(await (await button('nums', 'Last')).isEnabled(), false, 'Last is off on the last page');
    await shot('paging-last-page-sqlite');

    await w.click(`${bar('nums')} button`, 'First');
    await w.waitText(bar('nums'), 'Page 1 · 500 rows');
    assert.equal(await firstCell('nums'), '100000');

    // Rows deleted by another client: Refresh counts again, and Last ends on the real rows.
    steps.sqlite(file, 'DELETE FROM nums WHERE id <= 30');
    await w.click(`${front} section[aria-label="Table nums"] .toolbar button`, 'Refresh');
    await w.waitText(`${bar('nums')} .row-total`, '99,970 rows · 200 pages');
    await w.click(`${bar('nums')} button`, 'Last');
    await w.waitText(bar('nums'), 'Page 200 · 470 rows');
    assert.equal(await firstCell('nums'), steps.sqlite(file, 'SELECT id FROM nums ORDER BY id DESC LIMIT 1 OFFSET 99500'));
  });

  it('SQLite: after Add row the selection stays on its row, so Delete row deletes that one; one row reads "1 row"', async () => {
    const file = path.join(files, 'small.db');
    steps.sqlite(file, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (10,'ten'),(20,'twenty'),(30,'thirty');");
    await steps.createSqliteConnection(w, 'Small', file, true);
    await openTable('Small', 'main', 'items');
    const grid = `${front} section[aria-label="Table items"]`;
    await w.click(`${grid} .grid-row[aria-rowindex="3"] .grid-index`);
    await w.find(`${grid} .grid-row.selected[aria-rowindex="3"]`, 'twenty');

    // A row that sorts before the selected one: the selection moves down with "twenty".
    await w.click(`${grid} .toolbar button`, 'Add row');
    await w.type('.dialog input[name=id]', '15');
    await w.type('.dialog input[name=name]', 'fifteen');
    await w.click('.dialog button[type=submit]', 'Insert');
    await w.waitText(`${grid} .grid-row[aria-rowindex="3"]`, 'fifteen');
    await w.find(`${grid} .grid-row.selected`, 'twenty');
    await shot('selection-after-add-row');
    await w.eval('window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };');
    await w.click(`${grid} .toolbar button`, 'Delete row');
    await w.waitText(`${grid} .grid-row[aria-rowindex="4"]`, 'thirty');
    assert.deepEqual(await w.eval('return window.__asked;'), ['Delete the row of items where id = 20?']);
    assert.equal(steps.sqlite(file, 'SELECT group_concat(id) FROM (SELECT id FROM items ORDER BY id)'), '10,15,30');

    // Filtered to one row: "1 row", in the page and in the total.
    await w.click(`${grid} .toolbar button`, 'Filters');
    await w.click(`${grid} .filters button`, 'Add filter');
    await w.type(`${grid} .filters input[aria-label="Value"]`, '15');
    await w.click(`${grid} .filters button`, 'Apply');
    await w.waitText(bar('items'), 'Page 1 · 1 row');
    const text = await statusText('items');
    assert.match(text, /Page 1 · 1 row(?!s)/);
    assert.match(await (await w.find(`${bar('items')} .row-total`)).getAttribute('textContent'), /^· 1 row · 1 page$/);
  });

  it('PostgreSQL: the estimate marked "≈", and Last lands on rows the estimate does not know of', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    const psql = (sql) => psqlOver(pg, 'postgres', sql);
    try {
      // The statistics say 100,000; 37 rows come after them.
      psql(`CREATE TABLE nums(id int PRIMARY KEY, label text);
        INSERT INTO nums SELECT g, 'row ' || g FROM generate_series(1, 100000) g;
        ANALYZE nums;
        INSERT INTO nums SELECT g, 'row ' || g FROM generate_series(100001, 100037) g;`);
      assert.equal(psql("SELECT reltuples::bigint FROM pg_class WHERE relname = 'nums'"), '100000');
      // A second database holds a table of the same name, 3,000 rows.
      pg.psql('CREATE DATABASE analytics');
      const inAnalytics = (sql) => psqlOver(pg, 'analytics', sql);
      inAnalytics("CREATE TABLE nums(id int PRIMARY KEY); INSERT INTO nums SELECT generate_series(1, 3000); ANALYZE nums;");
      await steps.createServerConnection(w, 'postgresql', 'PG', pg, 'postgres');
      await openTable('PG', 'postgres', 'nums');
      await sortBy('nums', 'id', 'ascending');
      await waitFor(async () => (await firstCell('nums')) === '1', 'the ascending first page');
      const size = await w.find(`${bar('nums')} select`);
      await size.findElement(By.css('option[value="100"]')).click();
      await w.waitText(bar('nums'), 'Page 1 · 100 rows');
      await w.waitText(`${bar('nums')} .row-total`, '≈ 100,000 rows · ≈ 1,000 pages');
      await shot('paging-estimate-postgres');

      await w.click(`${bar('nums')} button`, 'Last');
      await w.waitText(bar('nums'), 'Page 1001 · 37 rows');
      await w.waitText(`${bar('nums')} .row-total`, '100,037 rows · 1,001 pages');
      assert.doesNotMatch(await statusText('nums'), /≈/, 'the last page counted the rows');
      assert.equal(psql('SELECT count(*) FROM nums'), '100037');
      assert.equal(await firstCell('nums'), psql('SELECT id FROM nums ORDER BY id OFFSET 100000 LIMIT 1'));
      await shot('paging-last-page-postgres');

      await w.click(`${bar('nums')} button`, 'First');
      await w.waitText(bar('nums'), 'Page 1 · 100 rows');
      assert.equal(await firstCell('nums'), '1');

      // A second database: its own table's estimate, not that of the same name in the connection's database.
      await openTable('PG', 'analytics', 'nums');
      await sortBy('nums', 'id', 'descending');
      await waitFor(async () => (await firstCell('nums')) === '3000', 'the descending first page of analytics.nums');
      await w.waitText(`${bar('nums')} .row-total`, '≈ 3,000 rows · ≈ 6 pages');
      assert.equal(inAnalytics("SELECT reltuples::bigint FROM pg_class WHERE relname = 'nums'"), '3000');
    } finally {
      await pg.stop();
    }
  });
});
