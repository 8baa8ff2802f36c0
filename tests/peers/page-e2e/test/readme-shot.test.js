// The README's picture of the window: a SQLite connection in the tree, its table
// open in one tab and a query's result in another. Written to docs/images/window.png
// only when QV_README_SHOT=1, so an ordinary run (CI included) leaves the tree clean;
// whoever retakes it commits the new image.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const wanted = process.env.QV_README_SHOT === '1';
const target = path.resolve(import.meta.dirname, '../../../../docs/images/window.png');
const front = steps.front;

describe('the README screenshot', { skip: !wanted && 'set QV_README_SHOT=1 to retake docs/images/window.png', timeout: 300000 }, () => {
  let w, files, db;

  before(async () => {
    w = new Window();
    files = tempDir('qv-e2e-readme-');
    db = path.join(files, 'shop.db');
    steps.sqlite(db, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER, stocked TEXT);
      INSERT INTO items VALUES (1,'pear',30,'2026-03-01'),(2,'apple',20,'2026-02-11'),(3,'quince',50,'2026-01-20'),
        (4,'fig',10,'2026-03-14'),(5,'apricot',40,'2026-02-27'),(6,'plum',25,'2026-03-09');
      CREATE TABLE orders(id INTEGER PRIMARY KEY, item_id INTEGER REFERENCES items(id), qty INTEGER);
      INSERT INTO orders VALUES (1,1,3),(2,3,1),(3,1,2),(4,5,6),(5,2,4);`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w?.stop();
    if (files) fs.rmSync(files, { recursive: true, force: true });
  });

  it('shows a connected SQLite file with a table and a query result', async () => {
    await steps.createSqliteConnection(w, 'Shop', db, true);
    await w.click('li.conn[data-connection="Shop"] .table-item[data-table="items"]');
    await w.waitText('section[aria-label="Table items"] .statusbar', '6 rows');
    await w.click('.doc-tabs button.new-tab');
    // One line: the editor's completion would take an Enter typed after a word.
    await steps.typeSql(w, 'SELECT i.name, sum(o.qty) AS ordered FROM orders o JOIN items i ON i.id = o.item_id GROUP BY 1 ORDER BY 2 DESC;');
    await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
    await w.waitText(`${front} .editor-view .statusbar`, '4 rows');

    // The editor's completion list closes at the ';'; the picture waits for it to go.
    await waitFor(async () => (await w.eval("return document.querySelectorAll('.cm-tooltip-autocomplete').length;")) === 0,
      'the completion list to close', 10000);
    const { file, colours } = await w.screenshot('readme-window');
    if (colours !== null) assert.ok(colours > 16, `${file} looks blank (${colours} colours)`);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    // Replaced whole by a rename, never left half-written.
    fs.copyFileSync(file, `${target}.tmp`);
    fs.renameSync(`${target}.tmp`, target);
    assert.ok(fs.statSync(target).size > 10000, 'the screenshot is written');
  });
});
