// A MongoDB collection opened from the tree, against the project's wire fixture: the
// grid shows its documents, a stored null apart from a missing field, the Extended
// JSON view scrolls to the last document, each document keeps its own field order,
// a filter narrows the documents through the find the fixture logs and keeps the view
// chosen, the grid shows numbers and dates in relaxed form, and an edit writes back the
// stored types.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, tempDir, waitFor } from './harness.js';
import { startMongoWire } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const typeSql = (...text) => steps.typeSql(w, ...text);
const shot = (name) => steps.shot(w, name);

const dir = tempDir('qv-e2e-mongo-coll-');
const log = path.join(dir, 'commands.jsonl');
let fixture = null;
let port = 0;

const logged = () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const view = 'section[aria-label="Collection shelf"]';

// Long enough that three documents overflow the view: the last one is only seen by scrolling.
const notes = JSON.stringify(Array.from({ length: 40 }, (_, i) => `note ${i}`));

describe('a MongoDB collection browsed from the tree', { timeout: 300000 }, () => {
  before(async () => {
    fixture = await startMongoWire(log);
    port = fixture.port;
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await steps.createServerConnection(w, 'mongodb', 'Docs', { port }, 'shop');
    await w.click('li.conn[data-connection="Docs"] > .tree-row .tree-label');
    await w.find('li.conn[data-connection="Docs"] li[data-database="shop"]');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    // 1 stores alpha: null; 2 lacks alpha and holds mid before zeta; 3 ends with mid.
    await typeSql(`db.shelf.insertMany([{_id: 1, zeta: 1, alpha: null, mid: "m", notes: ${notes}, born: ISODate("1815-12-10T00:00:00Z")}, {_id: 2, mid: "x", zeta: 2, notes: ${notes}}, {_id: 3, zeta: 3, alpha: 5, notes: ${notes}, mid: "last one"}])`);
    await w.click(`${steps.front} .editor-view .toolbar button.primary`, 'Run');
    await w.find(`${steps.front} .editor-view .run-notes li.ok`);
    await waitFor(() => logged().some((l) => l.cmd && l.cmd.insert === 'shelf'), 'the insert in the fixture log');
    await w.click('li.conn[data-connection="Docs"] button[aria-label="Refresh shop"]');
    await w.click('li.conn[data-connection="Docs"] .table-item[data-table="shelf"]');
    await w.find(`${view} .document[data-id="NumberInt(1)"]`);
  });

  after(async () => {
    await w.stop();
    if (fixture) await fixture.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('shows the documents in the grid, a stored null as null and a missing field as an empty cell', async () => {
    await w.click(`${view} .doc-results button[role=tab]`, 'Grid');
    await w.find(`${view} .grid-row`);
    const grid = await w.eval(`const s = document.querySelector('${steps.front} ${view}');
      const head = Array.from(s.querySelectorAll('.grid-head')).map((h) => h.textContent.replace('PK', '').trim());
      const rows = Array.from(s.querySelectorAll('.grid-row')).sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
        .map((r) => Array.from(r.querySelectorAll('.grid-cell:not(.grid-index)')).map((c) => ({ text: c.textContent, absent: c.classList.contains('absent'), isNull: c.classList.contains('null') })));
      const box = s.querySelector('.grid-row').getBoundingClientRect();
      return { head, rows, height: box.height, visible: box.bottom <= window.innerHeight };`);
    assert.equal(grid.rows.length, 3, JSON.stringify(grid));
    assert.ok(grid.visible && grid.height > 0, JSON.stringify(grid));
    const at = (row, name) => grid.rows[row][grid.head.indexOf(name)];
    assert.deepEqual(at(0, 'alpha'), { text: 'NULL', absent: false, isNull: true }, JSON.stringify(grid));
    assert.deepEqual(at(1, 'alpha'), { text: '', absent: true, isNull: false }, JSON.stringify(grid));
    assert.equal(at(2, 'mid').text, 'last one');
    // Relaxed form: a NumberInt as its number, a date before 1970 as its ISO date.
    assert.equal(at(0, 'zeta').text, '1', JSON.stringify(grid));
    assert.equal(at(0, 'born').text, '{"$date":"1815-12-10T00:00:00Z"}', JSON.stringify(grid));
    await shot('mongodb-collection-grid');
  });

  it('keeps each document in its own field order, and scrolls the Extended JSON to the last document', async () => {
    await w.click(`${view} .doc-results button[role=tab]`, 'Documents');
    // The last document can be reached: the list scrolls instead of being cut off.
    await w.find(`${view} .document[data-id="NumberInt(3)"]`);
    const keys = await w.eval(`return Array.from(document.querySelectorAll('${steps.front} ${view} .document')).map((d) =>
      Array.from(d.querySelectorAll(':scope > .doc-tree > li')).map((li) => li.querySelector('.doc-key').textContent));`);
    assert.deepEqual(keys, [['zeta', 'alpha', 'mid', 'notes', 'born'], ['mid', 'zeta', 'notes'], ['zeta', 'alpha', 'notes', 'mid']]);
    const first = await (await w.find(`${view} .document[data-id="NumberInt(1)"]`)).getText();
    assert.match(first, /alpha: null/);
    assert.match(first, /born: ISODate\("1815-12-10T00:00:00Z"\)/);
    const headings = await w.eval(`return Array.from(document.querySelectorAll('li.conn[data-connection="Docs"] li[data-database="shop"] .tree-kind')).map((h) => h.textContent);`);
    assert.deepEqual(headings, ['collections']);
    assert.doesNotMatch(await (await w.find(`${view} .document[data-id="NumberInt(2)"]`)).getText(), /alpha/);

    await w.click(`${view} .doc-results button[role=tab]`, 'Extended JSON');
    const pre = `${steps.front} ${view} pre.doc-json`;
    await w.find(`${view} pre.doc-json`);
    const text = await w.eval(`return document.querySelector('${pre}').textContent;`);
    const second = text.slice(text.indexOf('"$numberInt": "2"'));
    assert.ok(second.indexOf('"mid"') < second.indexOf('"zeta"'), second.slice(0, 200));
    const scrolled = await w.eval(`const p = document.querySelector('${pre}');
      p.scrollTop = p.scrollHeight;
      const box = p.getBoundingClientRect();
      return { overflow: p.scrollHeight > p.clientHeight, top: p.scrollTop, bottom: box.bottom, window: window.innerHeight };`);
    assert.ok(scrolled.overflow && scrolled.top > 0, `the Extended JSON scrolls: ${JSON.stringify(scrolled)}`);
    assert.ok(scrolled.bottom <= scrolled.window + 1, `the Extended JSON view ends inside the window: ${JSON.stringify(scrolled)}`);
    // The last lines in view are the third document's.
    const last = await w.eval(`const p = document.querySelector('${pre}');
      const range = document.createRange(); range.selectNodeContents(p);
      const marker = p.textContent.lastIndexOf('"last one"');
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      let node, seen = 0;
      while ((node = walker.nextNode())) { if (seen + node.length > marker) break; seen += node.length; }
      const r = document.createRange(); r.setStart(node, marker - seen); r.setEnd(node, marker - seen + 10);
      const box = r.getBoundingClientRect(), frame = p.getBoundingClientRect();
      return box.top >= frame.top && box.bottom <= frame.bottom;`);
    assert.ok(last, 'the third document is in view after scrolling');
    await shot('mongodb-collection-json-scrolled');
  });

  it('narrows the documents with a filter sent in the find, and refuses one that is not a query document', async () => {
    await w.click(`${view} .doc-results button[role=tab]`, 'Grid');
    const finds = () => logged().filter((l) => l.cmd && l.cmd.find === 'shelf');
    const before = finds().length;
    await w.type(`${view} input[name=collectionFilter]`, '{mid: "x"}');
    await w.click(`${view} .collection-filter button`, 'Apply');
    await w.waitText(`${view} .page-info`, '1–1 of 1');
    // The filtered documents come in the view the person chose.
    await w.find(`${view} .doc-results button[role=tab][aria-selected=true]`, 'Grid');
    await waitFor(async () => (await w.eval(`return document.querySelectorAll('${steps.front} ${view} .grid-row').length;`)) === 1, 'one row in the filtered grid');
    await w.click(`${view} .doc-results button[role=tab]`, 'Documents');
    const ids = () => w.eval(`return Array.from(document.querySelectorAll('${steps.front} ${view} .document')).map((d) => d.dataset.id);`);
    assert.deepEqual(await ids(), ['NumberInt(2)']);
    const sent = await waitFor(() => finds().slice(before).find((l) => l.cmd.filter && l.cmd.filter.mid === 'x'), 'the filtered find in the fixture log');
    assert.deepEqual(sent.cmd.filter, { mid: 'x' });
    assert.equal(sent.db, 'shop');
    await shot('mongodb-collection-filter');

    const input = await w.find(`${view} input[name=collectionFilter]`);
    await w.type(`${view} input[name=collectionFilter]`, '{mid: "x"}).drop({}');
    await w.click(`${view} .collection-filter button`, 'Apply');
    await w.waitText(`${view} .field-error`, 'text follows');
    assert.ok(!logged().some((l) => l.cmd && l.cmd.drop), 'nothing was dropped');
    assert.deepEqual(await ids(), ['NumberInt(2)']);

    await w.click(`${view} .collection-filter button`, 'Clear');
    await w.waitText(`${view} .page-info`, '1–3 of 3');
  });

  it('edits a document from its stored form, so its types and its date go back as they were', async () => {
    await w.click(`${view} .document[data-id="NumberInt(1)"] button`, 'Edit');
    const box = '.dialog textarea[aria-label=Document]';
    await w.find(box);
    const text = await w.eval(`return document.querySelector('${box}').value;`);
    assert.match(text, /"zeta": \{\s*"\$numberInt": "1"\s*\}/, text.slice(0, 300));
    await w.eval(`const t = document.querySelector('${box}');
      t.value = t.value.replace('"mid": "m"', '"mid": "m2"');
      t.dispatchEvent(new Event('input', { bubbles: true }));`);
    await w.click('.dialog .buttons button.primary', 'Save');
    await w.waitNotice('Document saved');
    await waitFor(async () => (await w.eval(`return document.querySelectorAll('${box}').length;`)) === 0, 'the edit dialog closed');
    const update = await waitFor(() => logged().find((l) => l.cmd && l.cmd.update === 'shelf'), 'the replace in the fixture log');
    const u = update.cmd.updates[0].u;
    assert.equal(u.mid, 'm2');
    assert.deepEqual(u.zeta, { $numberInt: '1' });
    assert.deepEqual(u.born, { $date: { $numberLong: '-4861728000000' } });
    assert.deepEqual(Object.keys(u), ['_id', 'zeta', 'alpha', 'mid', 'notes', 'born']);
  });

  it('keeps the same apart in a find run in the editor: own field order, missing fields absent', async () => {
    await w.click('li.conn[data-connection="Docs"] > .tree-row .tree-label');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await typeSql('db.shelf.find({}, {notes: 0}).sort({_id: 1})');
    await w.click(`${steps.front} .editor-view .toolbar button.primary`, 'Run');
    const results = `${steps.front} .editor-view .doc-results`;
    await w.find(`${steps.front} .editor-view .doc-results .document[data-id="NumberInt(3)"]`);
    const keys = await w.eval(`return Array.from(document.querySelectorAll('${results} .document')).map((d) =>
      Array.from(d.querySelectorAll(':scope > .doc-tree > li')).map((li) => li.querySelector('.doc-key').textContent));`);
    assert.deepEqual(keys, [['zeta', 'alpha', 'mid', 'born'], ['mid', 'zeta'], ['zeta', 'alpha', 'mid']]);
    assert.match(await (await w.find(`${steps.front} .editor-view .doc-results .document[data-id="NumberInt(1)"]`)).getText(), /alpha: null/);
    await w.click(`${steps.front} .editor-view .doc-results button[role=tab]`, 'Grid');
    await w.find(`${steps.front} .editor-view .grid-row`);
    const alpha = await w.eval(`const s = document.querySelector('${steps.front} .editor-view');
      const head = Array.from(s.querySelectorAll('.grid-head')).map((h) => h.textContent.replace('PK', '').trim());
      const col = head.indexOf('alpha');
      return Array.from(s.querySelectorAll('.grid-row')).sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
        .map((r) => { const c = r.querySelectorAll('.grid-cell:not(.grid-index)')[col]; return [c.textContent, c.classList.contains('absent')]; });`);
    assert.deepEqual(alpha.slice(0, 2), [['NULL', false], ['', true]]);
    assert.equal(alpha[2][1], false);
    // The core's relaxed form keeps a date before 1970 as milliseconds: the grid shows its date.
    const born = await w.eval(`const s = document.querySelector('${steps.front} .editor-view');
      const head = Array.from(s.querySelectorAll('.grid-head')).map((h) => h.textContent.replace('PK', '').trim());
      const first = Array.from(s.querySelectorAll('.grid-row')).sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))[0];
      return first.querySelectorAll('.grid-cell:not(.grid-index)')[head.indexOf('born')].textContent;`);
    assert.equal(born, '{"$date":"1815-12-10T00:00:00Z"}');
    await shot('mongodb-editor-absent-field');
  });
});
