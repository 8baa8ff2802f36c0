// Picking cells in a table grid and copying them (read back from the display's
// clipboard with xclip), and following a foreign key from the grid's own menu to the
// row it references.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key, Window, eventually, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const grid = (table) => `${front} section[aria-label="Table ${table}"]`;
const cell = (table, row, col) => w.find(`${grid(table)} .grid-row[aria-rowindex="${row + 2}"] > .grid-cell:nth-child(${col + 2})`);

/// Keys on the display; a tooltip window closing under xdotool's search is tried again.
async function press(combo) {
  for (let i = 0; ; i++) {
    try { w.pressKeys(combo); return; } catch (e) { if (i >= 5) throw e; await new Promise((r) => setTimeout(r, 200)); }
  }
}

/// Presses the keys on the display and waits for the clipboard to hold `expected`.
async function copied(combo, expected) {
  await press(combo);
  assert.equal(await eventually(() => w.clipboard(), (text) => text === expected), expected);
}

/// A click with Shift held; the key is pressed in its own step, so the pointer's events carry it.
async function shiftClick(el) {
  await w.driver.actions({ async: true }).keyDown(Key.SHIFT).perform();
  await w.driver.actions({ async: true }).click(el).perform();
  await w.driver.actions({ async: true }).keyUp(Key.SHIFT).perform();
}

const pickedCells = (table) => w.eval(`return Array.from(document.querySelectorAll('${grid(table)} .grid-cell.picked')).map((c) => c.textContent).sort();`);

describe('cells of a grid', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-cells-');
  const file = path.join(dir, 'shop.db');
  before(async () => {
    steps.sqlite(file, `CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, city TEXT);
      INSERT INTO customers VALUES (1, 'Ada', 'Oslo'), (2, 'Brook', NULL), (3, 'Cy', 'Rome');
      CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), note TEXT);
      INSERT INTO orders VALUES (10, 2, 'first'), (11, 3, 'second'), (12, NULL, 'loose');
      CREATE TABLE counts(id INTEGER PRIMARY KEY, n INTEGER, code TEXT);
      INSERT INTO counts VALUES (1, 9007199254740993, '007'), (2, 5, '010'), (3, 6, '011');`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await steps.createSqliteConnection(w, 'Cells', file, true);
  });
  after(async () => {
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('copies one cell, a rectangle picked by Shift+click, by Shift+arrows or by dragging, and whole rows', async () => {
    await w.click('li.conn[data-connection="Cells"] .table-item[data-table="customers"]');
    await w.find(`${grid('customers')} .grid-row`);

    // One cell: its value alone.
    await (await cell('customers', 0, 1)).click();
    await copied('ctrl+c', 'Ada');

    // Shift+click on the far corner: every cell between, NULL as an empty field.
    await shiftClick(await cell('customers', 2, 2));
    assert.deepEqual(await pickedCells('customers'), ['Ada', 'Brook', 'Cy', 'NULL', 'Oslo', 'Rome']);
    await steps.shot(w, 'grid-cells-picked');
    await copied('ctrl+c', 'Ada\tOslo\nBrook\t\nCy\tRome');
    await copied('ctrl+shift+c', 'name\tcity\nAda\tOslo\nBrook\t\nCy\tRome');

    // Shift+arrows grow from the cell clicked.
    await (await cell('customers', 0, 0)).click();
    await press('shift+Down');
    await press('shift+Right');
    await copied('ctrl+c', '1\tAda\n2\tBrook');
    // An arrow alone leaves one cell: the one the focus moved to.
    await press('Down');
    await copied('ctrl+c', 'Cy');

    // A drag from Cy's name up to Brook's id.
    await w.driver.actions({ async: true }).move({ origin: await cell('customers', 2, 1) }).press()
      .move({ origin: await cell('customers', 1, 0) }).release().perform();
    await copied('ctrl+c', '2\tBrook\n3\tCy');

    // The row number picks the whole row, and Shift+click another number the rows between.
    await w.click(`${grid('customers')} .grid-row[aria-rowindex="2"] .grid-index`);
    await shiftClick(await w.find(`${grid('customers')} .grid-row[aria-rowindex="3"] .grid-index`));
    await copied('ctrl+c', '1\tAda\tOslo\n2\tBrook\t');

    // The grid's menu on a picked cell copies the rectangle too.
    await (await cell('customers', 0, 1)).click();
    await shiftClick(await cell('customers', 1, 1));
    await w.driver.actions({ async: true }).contextClick(await cell('customers', 1, 1)).perform();
    await w.click('.grid-menu button', 'Copy selection with header');
    assert.equal(await eventually(() => w.clipboard(), (text) => text === 'name\nAda\nBrook'), 'name\nAda\nBrook');
  });

  it('copies the picked rows as JSON with integers as numbers, and as CSV and INSERT', async () => {
    await w.click('li.conn[data-connection="Cells"] .table-item[data-table="counts"]');
    await w.find(`${grid('counts')} .grid-row`);
    await w.click(`${grid('counts')} .grid-row[aria-rowindex="2"] .grid-index`);
    await shiftClick(await w.find(`${grid('counts')} .grid-row[aria-rowindex="3"] .grid-index`));
    const viaMenu = async (item, expected) => {
      await w.driver.actions({ async: true }).contextClick(await cell('counts', 1, 1)).perform();
      await w.click('.grid-menu button', item);
      assert.equal(await eventually(() => w.clipboard(), (text) => text === expected), expected, item);
    };
    // The 64-bit value keeps every digit, bare; text that looks like a number stays text.
    await viaMenu('Copy as JSON', '[\n  {\n    "id": 1,\n    "n": 9007199254740993,\n    "code": "007"\n  },\n  {\n    "id": 2,\n    "n": 5,\n    "code": "010"\n  }\n]');
    await steps.shot(w, 'grid-copy-json-selection');
    await viaMenu('Copy as CSV', 'id,n,code\n1,9007199254740993,007\n2,5,010');
    await viaMenu('Copy as INSERT', 'INSERT INTO "counts" ("id", "n", "code") VALUES (1, 9007199254740993, \'007\');\nINSERT INTO "counts" ("id", "n", "code") VALUES (2, 5, \'010\');');
    // The next journey counts the open tabs.
    await w.click('.doc-tab.active button[aria-label^="Close"]');
    await waitFor(async () => !(await w.eval(`return !!document.querySelector('${grid('counts')}');`)), 'the counts tab to close');
  });

  it('opens the row a foreign-key cell references, and offers it only where there is one', async () => {
    await w.click('li.conn[data-connection="Cells"] .table-item[data-table="orders"]');
    await w.find(`${grid('orders')} .grid-row`);
    const menuItems = async (row, col) => {
      await w.driver.actions({ async: true }).contextClick(await cell('orders', row, col)).perform();
      await w.find('.grid-menu[role=menu]');
      const items = await w.eval('return Array.from(document.querySelectorAll(".grid-menu button")).map((b) => b.textContent);');
      await press('Escape');
      await waitFor(() => w.eval('return !document.querySelector(".grid-menu");'), 'the menu to close');
      return items;
    };
    const item = 'Open the referenced row (customers)';
    assert.ok(!(await menuItems(2, 1)).includes(item), 'a NULL key references nothing');
    assert.ok(!(await menuItems(0, 2)).includes(item), 'a column in no key');

    await w.driver.actions({ async: true }).contextClick(await cell('orders', 0, 1)).perform();
    await steps.shot(w, 'grid-menu-reference');
    await w.click('.grid-menu button', item);
    await w.waitText('.doc-tab.active, .doc-tab[aria-selected=true]', 'customers');
    await w.waitText(`${grid('customers')} .statusbar`, 'Page 1 · 1 row');
    assert.deepEqual(await steps.firstColumn(w, 'customers'), ['2']);
    assert.equal(await (await cell('customers', 0, 1)).getAttribute('textContent'), 'Brook');
    const filter = await w.eval(`const r = document.querySelector('${grid('customers')} .filter-row');
      return [r.querySelector('select[aria-label=Column]').value, r.querySelector('select[aria-label=Operator]').value, r.querySelector('input[aria-label=Value]').value];`);
    assert.deepEqual(filter, ['id', '=', '2']);
    await steps.shot(w, 'grid-referenced-row');

    // From another order, the open customers tab shows that order's customer instead.
    await w.click(`.doc-tab`, 'orders');
    await w.find(`${grid('orders')} .grid-row`);
    await w.driver.actions({ async: true }).contextClick(await cell('orders', 1, 1)).perform();
    await w.click('.grid-menu button', item);
    await w.waitText(`${grid('customers')} .statusbar`, 'Page 1 · 1 row');
    // The status already read "1 row" for the first customer: wait for the row itself.
    assert.deepEqual(await eventually(() => steps.firstColumn(w, 'customers'), (ids) => ids[0] === '3'), ['3']);
    assert.equal(await w.eval('return document.querySelectorAll(".doc-tab").length;'), 2);
  });
});
