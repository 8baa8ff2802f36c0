// MongoDB in the editor against the project's wire fixture: a find shown as documents,
// one edited and written back, checked in the fixture's command log. The fixture
// speaks the protocol; it does not prove a real server's behaviour.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, eventually, tempDir, waitFor } from './harness.js';
import { startMongoWire } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const typeSql = (...text) => steps.typeSql(w, ...text);
const shot = (name) => steps.shot(w, name);

const dir = tempDir('qv-e2e-mongo-');
const log = path.join(dir, 'commands.jsonl');
let fixture = null;
let port = 0;

const logged = () => fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));

describe('MongoDB documents in the window', { timeout: 300000 }, () => {
  before(async () => {
    fixture = await startMongoWire(log);
    port = fixture.port;
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    if (fixture) await fixture.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('runs a find, shows the documents as a tree and as Extended JSON, and edits one', async () => {
    await steps.createServerConnection(w, 'mongodb', 'Docs', { port }, 'shop');
    await w.click('li.conn[data-connection="Docs"] > .tree-row .tree-label');
    // The database the connection names is listed before anything is stored in it.
    await w.find('li.conn[data-connection="Docs"] li[data-database="shop"]');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await typeSql('db.people.insertMany([{_id: 1, name: "Ada", addr: {city: "London", zip: "N1"}, tags: ["math", "engines"]}, {_id: 2, name: "Alan"}])');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.find('.editor-view .run-notes li.ok');

    await typeSql('db.people.find({}).sort({_id: 1})');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.find('.editor-view .run-notes li');
    await w.find('.doc-results .document[data-id="NumberInt(1)"]');
    const tree = await (await w.find('.doc-results .document[data-id="NumberInt(1)"]')).getText();
    assert.match(tree, /name: "Ada"/);
    assert.match(tree, /addr Object \(2 fields\)/);
    assert.match(tree, /city: "London"/);
    assert.match(tree, /tags Array \(2\)/);
    await shot('mongodb-documents');
    await w.click('.doc-results button[role=tab]', 'Extended JSON');
    assert.match(await (await w.find('.doc-results pre.doc-json')).getText(), /"city": "London"/);
    await w.click('.doc-results button[role=tab]', 'Grid');
    await w.find('.editor-view .grid-row');
    await w.click('.doc-results button[role=tab]', 'Documents');

    // An edit that changes the _id is refused before anything is sent.
    await w.click('.doc-results .document[data-id="NumberInt(2)"] button', 'Edit');
    const area = await w.find('.dialog textarea[aria-label=Document]');
    await w.type('.dialog textarea[aria-label=Document]', '{"_id": {"$numberInt": "3"}, "name": "Alan"}');
    await w.click('.dialog button.primary', 'Save');
    await w.waitText('.dialog .field-error', 'The _id cannot change');
    await w.type('.dialog textarea[aria-label=Document]', '{"_id": {"$numberInt": "2"}, "name": "Alan Turing", "born": {"$numberInt": "1912"}}');
    await w.click('.dialog button.primary', 'Save');
    // What lasts, not the notice that goes after 4 s: the dialog closed, the document
    // redrawn, and the update in the fixture's log.
    await waitFor(async () => (await w.driver.findElements(By.css('.dialog textarea[aria-label=Document]'))).length === 0, 'the edit dialog to close');
    await w.find('.doc-results .document[data-id="NumberInt(2)"]', 'Alan Turing');
    const update = await waitFor(() => logged().find((l) => l.cmd && l.cmd.update === 'people'), 'an update of people in the fixture log');
    assert.deepEqual(update.cmd.updates[0].q, { _id: { $numberInt: '2' } });
    assert.deepEqual(update.cmd.updates[0].u, { _id: { $numberInt: '2' }, name: 'Alan Turing', born: { $numberInt: '1912' } });
    assert.equal(logged().filter((l) => l.cmd && l.cmd.update).length, 1, 'the refused edit sent nothing');
  });

  it('browses a collection from the tree page by page, edits a document there and shows its indexes', async () => {
    await typeSql('db.people.insertMany([{_id: 3, name: "n3"}, {_id: 4, name: "n4"}, {_id: 5, name: "n5"}, {_id: 6, name: "n6"}, {_id: 7, name: "n7"}, {_id: 8, name: "n8"}, {_id: 9, name: "n9"}, {_id: 10, name: "n10"}, {_id: 11, name: "n11"}, {_id: 12, name: "n12"}, {_id: 13, name: "n13"}, {_id: 14, name: "n14"}])');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.find('.editor-view .run-notes li.ok');
    await typeSql('db.people.createIndex({name: 1}, {name: "by_name"})');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.find('.editor-view .run-notes li.ok');

    await waitFor(() => logged().some((l) => l.cmd && l.cmd.createIndexes === 'people'), 'the index in the fixture log');
    await w.click('li.conn[data-connection="Docs"] button[aria-label="Refresh shop"]');
    await w.click('li.conn[data-connection="Docs"] .table-item[data-table="people"]');
    const view = 'section[aria-label="Collection people"]';
    await w.find(`${view} .document[data-id="NumberInt(1)"]`);
    const size = await w.find(`${view} select[name=collectionPageSize]`);
    await size.findElement(By.css('option[value="10"]')).click();
    await w.waitText(`${view} .page-info`, '1–10 of 14');
    const ids = () => w.eval(`return Array.from(document.querySelectorAll('${view} .document')).map((d) => d.dataset.id);`);
    assert.deepEqual(await ids(), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((i) => `NumberInt(${i})`));
    await w.click(`${view} button[aria-label="Next page"]`);
    await w.waitText(`${view} .page-info`, '11–14 of 14');
    assert.deepEqual(await ids(), [11, 12, 13, 14].map((i) => `NumberInt(${i})`));
    await shot('mongodb-collection-page');

    const before = logged().filter((l) => l.cmd && l.cmd.update).length;
    await w.click(`${view} .document[data-id="NumberInt(12)"] button`, 'Edit');
    const area = await w.find('.dialog textarea[aria-label=Document]');
    await w.type('.dialog textarea[aria-label=Document]', '{"_id": {"$numberInt": "12"}, "name": "twelve"}');
    await w.click('.dialog button.primary', 'Save');
    await w.find(`${view} .document[data-id="NumberInt(12)"]`, 'twelve');
    const updates = await waitFor(() => { const u = logged().filter((l) => l.cmd && l.cmd.update); return u.length > before && u; }, 'the edit in the fixture log');
    const update = updates[updates.length - 1];
    assert.equal(update.db, 'shop');
    assert.equal(update.cmd.update, 'people');
    assert.deepEqual(update.cmd.updates[0].q, { _id: { $numberInt: '12' } });
    assert.deepEqual(update.cmd.updates[0].u, { _id: { $numberInt: '12' }, name: 'twelve' });
    // Read again from the fixture, the page shows what is stored.
    await w.click(`${view} .toolbar button`, 'Refresh');
    await w.find(`${view} .document[data-id="NumberInt(12)"]`, 'twelve');

    await w.click('li.conn[data-connection="Docs"] button[aria-label="Details of people"]');
    const index = await w.find('.dialog table[aria-label=Indexes] tr[data-index="by_name"]');
    assert.match(await index.getText(), /name: 1/);
    await w.find('.dialog table[aria-label=Indexes] tr[data-index="_id_"]');
    await w.find('.dialog table[aria-label=Fields] td', 'name');
    await shot('mongodb-collection-details');
    await w.click('.dialog .buttons button', 'Close');
  });

  it('edits a document in its stored field order with its nulls, and writes it back so', async () => {
    await w.click('li.conn[data-connection="Docs"] > .tree-row .tree-label');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await typeSql('db.shelf.insertMany([{_id: 1, zeta: 1, alpha: null, mid: "m"}, {_id: 2, beta: 2}])');
    await w.click('.doc-pane.active .editor-view .toolbar button.primary', 'Run');
    await w.find('.doc-pane.active .editor-view .run-notes li.ok');
    await typeSql('db.shelf.find({}).sort({_id: 1})');
    await w.click('.doc-pane.active .editor-view .toolbar button.primary', 'Run');
    const listed = '.doc-pane.active .doc-results .document[data-id="NumberInt(1)"]';
    await w.find(listed);

    await w.click(`${listed} button`, 'Edit');
    const area = await w.find('.dialog textarea[aria-label=Document]');
    await waitFor(async () => (await area.getAttribute('value')).includes('alpha'), 'the document read again');
    const text = await area.getAttribute('value');
    assert.deepEqual(Object.keys(JSON.parse(text)), ['_id', 'zeta', 'alpha', 'mid'], text);
    assert.equal(JSON.parse(text).alpha, null);
    // The list shows the stored null too, now that the document was read on its own.
    assert.match(await eventually(async () => (await w.find(listed)).getText(), (text) => /alpha: null/.test(text)), /alpha: null/);
    await shot('mongodb-edit-keeps-order-and-nulls');
    const before = logged().filter((l) => l.cmd && l.cmd.update === 'shelf').length;
    // On one line: the driver's keys drop a newline in a text area.
    await w.type('.dialog textarea[aria-label=Document]', JSON.stringify(JSON.parse(text.replace('"m"', '"n"'))));
    await w.click('.dialog button.primary', 'Save');
    await waitFor(async () => (await w.driver.findElements(By.css('.dialog textarea[aria-label=Document]'))).length === 0, 'the edit dialog to close');
    const update = await waitFor(() => logged().filter((l) => l.cmd && l.cmd.update === 'shelf')[before], 'the replace in the fixture log');
    const written = update.cmd.updates[0].u;
    assert.deepEqual(Object.keys(written), ['_id', 'zeta', 'alpha', 'mid']);
    assert.deepEqual(written, { _id: { $numberInt: '1' }, zeta: { $numberInt: '1' }, alpha: null, mid: 'n' });
  });
});
