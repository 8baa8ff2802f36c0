// A table's cells edited, set to NULL and copied with the keyboard alone once the table
// is open: every stored value is read back with sqlite3, and each step waits for the
// file to hold it before the next key.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Window, eventually, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const grid = `${steps.front} section[aria-label="Table people"] .grid`;

/// Keys on the display; a tooltip window closing under xdotool's search is tried again.
async function press(...combos) {
  for (const combo of combos) {
    for (let i = 0; ; i++) {
      try { w.pressKeys(combo); break; } catch (e) { if (i >= 5) throw e; await new Promise((r) => setTimeout(r, 200)); }
    }
  }
}
const typeKeys = (text) => press(...[...text]);

const focusedIsGrid = () => w.eval(`return document.activeElement === document.querySelector('${grid}');`);
/// The picked cell as [row, column], both from 0.
const pickedCell = () => w.eval(`const c = document.querySelector('${grid} .grid-cell.picked');
  return c ? [Number(c.parentElement.getAttribute('aria-rowindex')) - 2, Array.prototype.indexOf.call(c.parentElement.children, c) - 1] : null;`);
const editorValue = () => w.eval('const i = document.querySelector("input.cell-editor"); return i && document.activeElement === i ? i.value : null;');
const menuState = () => w.eval(`const m = document.querySelector('.grid-menu');
  return m ? { items: Array.from(m.querySelectorAll('button')).map((b) => b.textContent), focused: document.activeElement?.textContent ?? '' } : null;`);

describe('a grid by keyboard alone', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-grid-keys-');
  const file = path.join(dir, 'people.db');
  const stored = (sql) => steps.sqlite(file, sql);
  /// Waits for the file to answer `sql` with `expected`.
  const storedAs = (sql, expected) => eventually(() => stored(sql), (v) => v === expected).then((v) => assert.equal(v, expected, sql));

  before(async () => {
    stored(`CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT);
      INSERT INTO people VALUES (1, 'Ada', 'Oslo'), (2, 'Brook', 'Rome'), (3, 'Cy', NULL);`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await steps.createSqliteConnection(w, 'Keys', file, true);
  });
  after(async () => {
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('edits, stores, abandons, nulls, copies and selects all without the mouse', async () => {
    await w.click('li.conn[data-connection="Keys"] .table-item[data-table="people"]');
    await w.find(`${grid} .grid-row`);

    // From the sidebar, Tab reaches the grid; the first arrow picks its first cell.
    await waitFor(async () => (await focusedIsGrid()) || (await press('Tab'), false), 'Tab to reach the grid', 30000, 100);
    await press('Down', 'Right');
    await waitFor(async () => JSON.stringify(await pickedCell()) === '[0,1]', 'the name of the first row to be picked');

    // F2 opens the editor on the value; Enter stores it and moves down.
    await press('F2');
    assert.equal(await eventually(editorValue, (v) => v === 'Ada'), 'Ada');
    await press('BackSpace', 'BackSpace', 'BackSpace');
    await typeKeys('Ann');
    await press('Return');
    await storedAs('SELECT name FROM people WHERE id = 1', 'Ann');
    await waitFor(async () => JSON.stringify(await pickedCell()) === '[1,1]' && await focusedIsGrid(), 'the focus on the next row');
    await steps.shot(w, 'grid-keys-stored');

    // A typed character opens the editor with it alone; Escape leaves the cell as it was.
    await typeKeys('Be');
    assert.equal(await eventually(editorValue, (v) => v === 'Be'), 'Be');
    await press('Escape');
    await waitFor(async () => (await editorValue()) === null && await focusedIsGrid(), 'the editor to close');

    // Tab stores and moves right; Enter opens the editor there.
    await typeKeys('Zoe');
    assert.equal(await eventually(editorValue, (v) => v === 'Zoe'), 'Zoe');
    await press('Tab');
    await storedAs('SELECT name FROM people WHERE id = 2', 'Zoe');
    await waitFor(async () => JSON.stringify(await pickedCell()) === '[1,2]', 'the focus on the city');
    await press('Return');
    assert.equal(await eventually(editorValue, (v) => v === 'Rome'), 'Rome');
    await press('BackSpace', 'BackSpace', 'BackSpace', 'BackSpace');
    await typeKeys('Pisa');
    await press('Return');
    // The abandoned edit wrote nothing: the row holds only what was stored after it.
    await storedAs("SELECT name || '|' || city FROM people WHERE id = 2", 'Zoe|Pisa');

    // Delete offers Set NULL, focused, on a column that takes NULL.
    await press('Up');
    await waitFor(async () => JSON.stringify(await pickedCell()) === '[1,2]', 'the city of Zoe');
    await press('Delete');
    assert.equal((await eventually(menuState, (m) => m?.focused === 'Set NULL'))?.focused, 'Set NULL');
    await steps.shot(w, 'grid-keys-set-null');
    await press('Return');
    await storedAs('SELECT typeof(city) FROM people WHERE id = 2', 'null');

    // Not on a NOT NULL column; Escape closes the menu and gives the grid the focus back.
    await press('Left');
    await waitFor(async () => JSON.stringify(await pickedCell()) === '[1,1]', 'the name of Zoe');
    await press('Delete');
    const menu = await eventually(menuState, (m) => m !== null && m.focused !== '');
    assert.ok(menu.items.includes('Copy cell') && !menu.items.includes('Set NULL'), menu.items.join(', '));
    await press('Escape');
    await waitFor(async () => (await menuState()) === null && await focusedIsGrid(), 'the menu to close');

    // Shift+F10 and the Menu key open the cell's menu; its items are walked with the arrows.
    await press('shift+F10');
    assert.equal((await eventually(menuState, (m) => m?.focused === 'Copy cell'))?.focused, 'Copy cell');
    await press('Return');
    assert.equal(await eventually(() => w.clipboard(), (t) => t === 'Zoe'), 'Zoe');
    await press('Menu');
    await eventually(menuState, (m) => m?.focused === 'Copy cell');
    await press('Down');
    assert.equal((await eventually(menuState, (m) => m?.focused === 'Copy row'))?.focused, 'Copy row');
    await press('Return');
    assert.equal(await eventually(() => w.clipboard(), (t) => t === '2\tZoe\t'), '2\tZoe\t');

    // Ctrl+A takes the grid's rows, not the page's text.
    await waitFor(focusedIsGrid, 'the grid to have the focus');
    await press('ctrl+a');
    await waitFor(() => w.eval(`return document.querySelectorAll('${grid} .grid-row[aria-selected=true]').length === 3;`), 'every row to be selected');
    assert.equal(await w.eval('return String(window.getSelection());'), '');
    await press('ctrl+c');
    assert.equal(await eventually(() => w.clipboard(), (t) => t === '1\tAnn\tOslo\n2\tZoe\t\n3\tCy\t'), '1\tAnn\tOslo\n2\tZoe\t\n3\tCy\t');
  });

  it('a query result shows no key it cannot edit by, says why it is read-only, and Ctrl+A takes its rows', async () => {
    await w.recordNotices();
    await w.click('li.conn[data-connection="Keys"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    // Each row is two rows of the table: no key names it.
    await steps.typeSql(w, 'SELECT a.id, a.name, b.city FROM people a JOIN people b ON b.id = a.id ORDER BY a.id');
    await w.click(`${steps.front} .editor-view .toolbar button.primary`, 'Run');
    const results = `${steps.front} .editor-view .grid`;
    await w.find(`${results} .grid-row`);
    assert.equal(await w.eval(`return document.querySelectorAll('${results} .grid-head .pk').length;`), 0);
    const since = await w.noticeCount();
    await w.eval(`document.querySelector('${results} .grid-row[aria-rowindex="2"] > .grid-cell:nth-child(3)').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
    await w.waitNotice('The rows of a query result are read-only here', { since });
    assert.equal(await w.eval('return !!document.querySelector("input.cell-editor");'), false);
    assert.equal(stored('SELECT name FROM people WHERE id = 1'), 'Ann');
    await w.eval(`document.querySelector('${results}').focus();`);
    await press('ctrl+a');
    await waitFor(() => w.eval(`return document.querySelectorAll('${results} .grid-row[aria-selected=true]').length === 3;`), 'every row of the result to be selected');
    assert.equal(await w.eval('return String(window.getSelection());'), '');
  });
});
