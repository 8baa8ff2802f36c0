// MongoDB in the editor against the project's wire fixture: a find shown as documents,
// one edited and written back, checked in the fixture's command log. The fixture
// speaks the protocol; it does not prove a real server's behaviour.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, tempDir } from './harness.js';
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
    const server = path.resolve(import.meta.dirname, '../../mongo-wire/server.js');
    fixture = spawn(process.execPath, [server, '--port', '0', '--log', log], { stdio: ['ignore', 'pipe', 'ignore'] });
    port = await new Promise((resolve, reject) => {
      let out = '';
      fixture.stdout.on('data', (d) => { out += d; const m = /listening (\d+)/.exec(out); if (m) resolve(Number(m[1])); });
      fixture.once('exit', () => reject(new Error('the wire fixture stopped')));
    });
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    if (fixture && fixture.exitCode === null) {
      await new Promise((resolve) => { fixture.once('exit', resolve); process.kill(fixture.pid, 'SIGTERM'); });
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('runs a find, shows the documents as a tree and as Extended JSON, and edits one', async () => {
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=mongodb]')).click();
    await w.type('.dialog input[name=name]', 'Docs');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', String(port));
    await w.type('.dialog input[name=database]', 'shop');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.click('li.conn[data-connection="Docs"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Docs"] .dot.connected');
    await w.click('li.conn[data-connection="Docs"] > .tree-row .tree-label');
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
    await area.clear();
    await area.sendKeys('{"_id": {"$numberInt": "3"}, "name": "Alan"}');
    await w.click('.dialog button.primary', 'Save');
    await w.waitText('.dialog .field-error', 'The _id cannot change');
    await area.clear();
    await area.sendKeys('{"_id": {"$numberInt": "2"}, "name": "Alan Turing", "born": {"$numberInt": "1912"}}');
    await w.click('.dialog button.primary', 'Save');
    await w.waitText('.notice', 'Document saved');
    await w.find('.doc-results .document[data-id="NumberInt(2)"]', 'Alan Turing');
    const update = logged().find((l) => l.cmd && l.cmd.update === 'people');
    assert.ok(update, 'the fixture received an update of people');
    assert.deepEqual(update.cmd.updates[0].q, { _id: { $numberInt: '2' } });
    assert.deepEqual(update.cmd.updates[0].u, { _id: { $numberInt: '2' }, name: 'Alan Turing', born: { $numberInt: '1912' } });
    assert.equal(logged().filter((l) => l.cmd && l.cmd.update).length, 1, 'the refused edit sent nothing');
  });
});
