// Column widths in a table's grid: first widths that show the first page's values
// whole under a short name, and the widths a person dragged kept for that table
// (and only that table) across a restart, read back from the store.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Origin } from 'selenium-webdriver/lib/input.js';
import { Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const files = tempDir('qv-e2e-widths-');
const db = path.join(files, 'codes.db');
const scope = (table) => `${front} section[aria-label="Table ${table}"]`;

const headWidth = (table, column) => w.eval(`return Array.from(document.querySelectorAll('${scope(table)} .grid-head'))
  .find((h) => h.title.startsWith(arguments[0] + ' '))?.offsetWidth ?? null;`, column);
// Cells of one column (by its place) whose text does not fit.
const cutCells = (table, place) => w.eval(`return Array.from(document.querySelectorAll('${scope(table)} .grid-row'))
  .map((r) => r.children[arguments[0] + 1]).filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent);`, place);

async function openTable(table) {
  await w.click(`li.conn[data-connection="Codes"] .table-item[data-table="${table}"]`);
  await w.find(`${scope(table)} .grid-row`);
}

describe('column widths', { timeout: 300000 }, () => {
  before(async () => {
    steps.sqlite(db, `CREATE TABLE codes(id INTEGER PRIMARY KEY, c TEXT);
      INSERT INTO codes VALUES (1, '2026-12-28T10:00:00.000000Z'), (2, 'x');
      CREATE TABLE other(id INTEGER PRIMARY KEY, c TEXT);
      INSERT INTO other VALUES (1, 'y');
      CREATE TABLE products(id INTEGER PRIMARY KEY, name TEXT);
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
      INSERT INTO products SELECT i, CASE i WHEN 240 THEN 'Product with a longer name' ELSE 'P' || i END FROM n;`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await steps.createSqliteConnection(w, 'Codes', db, true);
  });
  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('fits a first width to the values of the whole first page, not only its first rows', async () => {
    await openTable('products');
    await w.eval(`const s = document.querySelector('${scope('products')} .grid-scroll'); s.scrollTop = s.scrollHeight * 0.78;`);
    await w.find(`${scope('products')} .grid-row`, 'Product with a longer name');
    assert.deepEqual(await waitFor(async () => ((await cutCells('products', 1)).length === 0 ? [] : null), 'the first page fitted', 5000)
      .catch(async () => cutCells('products', 1)), [], 'no name of the first page is cut');
  });

  it('shows a short-named column\'s first values whole, and keeps a dragged width for its table across a restart', async () => {
    await openTable('codes');
    assert.deepEqual(await waitFor(async () => ((await cutCells('codes', 1)).length === 0 ? [] : null), 'the first widths', 5000)
      .catch(async () => cutCells('codes', 1)), [], 'no value of c is cut at first');
    const first = await headWidth('codes', 'c');

    const edge = await w.find(`${scope('codes')} .col-resize[aria-label="Resize column c"]`);
    await w.driver.actions({ async: true }).move({ origin: edge }).press().move({ origin: Origin.POINTER, x: 60, y: 0 })
      .move({ origin: Origin.POINTER, x: 60, y: 0 }).release().perform();
    const dragged = await waitFor(async () => { const v = await headWidth('codes', 'c'); return v > first + 100 ? v : null; }, 'the drag');
    // Stored once the drag has come to rest.
    const store = path.join(w.dataDir(), 'quorvelin.db');
    const stored = await waitFor(() => {
      const v = steps.sqlite(store, "SELECT value FROM user_settings WHERE key = 'page.columnWidths'");
      return v.includes(`"c":${dragged}`) ? v : null;
    }, 'the stored widths');
    assert.equal(Object.keys(JSON.parse(stored)).length, 1, stored);

    await w.restart();
    await w.find('nav.catalogue .toolbar');
    await w.click('li.conn[data-connection="Codes"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Codes"] .dot.connected');
    await openTable('codes');
    assert.equal(await waitFor(async () => { const v = await headWidth('codes', 'c'); return v === dragged ? v : null; }, 'the kept width', 10000)
      .catch(() => headWidth('codes', 'c')), dragged, 'the dragged width came back');
    // A column of the same name in another table keeps its own first width.
    await openTable('other');
    assert.ok(await headWidth('other', 'c') < dragged, 'another table\'s c is not widened');
    await steps.shot(w, 'column-widths-kept');
  });
});
