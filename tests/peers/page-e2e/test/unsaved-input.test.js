// Nothing typed is lost by a click: a dialog holding typed input stays open under a
// click beside it and asks on Escape; closing a query tab whose text is not saved asks
// Save / Discard / Cancel, and a closed tab can be reopened. What the window claims is
// read back from the metadata store with sqlite3.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const sqlite = steps.sqlite;
const w = new Window();
const shot = (name) => steps.shot(w, name);
const typeSql = (...text) => steps.typeSql(w, ...text);
const front = steps.front;

const files = tempDir('qv-e2e-unsaved-');
const shop = path.join(files, 'shop.db');
const store = () => path.join(w.dataDir(), 'quorvelin.db');
const dialogs = async () => (await w.driver.findElements(By.css('.dialog'))).length;
const tabTitles = () => w.eval('return Array.from(document.querySelectorAll(".doc-tab")).map((t) => t.textContent);');
const editorText = () => w.eval(`const e = document.querySelector('${front} .editor-host .cm-content'); return e ? e.textContent : null;`);

/// A press of the mouse on the window's top left corner, beside any dialog.
async function clickBeside() {
  await w.driver.actions({ async: true }).move({ x: 4, y: 4 }).press().release().perform();
}

describe('typed input survives clicks and closes', { timeout: 600000 }, () => {
  before(async () => {
    sqlite(shop, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
      INSERT INTO items VALUES (1,'pear'),(2,'apple'),(3,'quince');`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('a click beside the New connection dialog keeps what was typed; Escape asks, and Discard alone throws it away', async () => {
    // Untouched, a click beside the dialog still closes it.
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog input[name=name]');
    await clickBeside();
    await waitFor(async () => (await dialogs()) === 0, 'the untouched dialog to close');

    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.type('.dialog input[name=name]', 'Shop');
    await w.type('.dialog input[name=filePath]', shop);
    await clickBeside();
    // Give a close the time it would take, then look: the form is still there, filled in.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await dialogs(), 1, 'a click beside a filled-in dialog leaves it open');
    await w.waitValue('.dialog input[name=name]', 'Shop');
    await w.waitValue('.dialog input[name=filePath]', shop);

    // Escape pressed wherever the focus is after that click still reaches the dialog.
    await w.driver.actions({ async: true }).sendKeys(Key.ESCAPE).perform();
    await w.waitText('.dialog .discard-question', 'Discard what you typed?');
    await shot('dialog-discard-question');
    await w.click('.dialog .discard-question button', 'Keep editing');
    await waitFor(async () => (await w.driver.findElements(By.css('.dialog .discard-question'))).length === 0, 'the question to go');
    await w.waitValue('.dialog input[name=name]', 'Shop');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Shop"]');
    assert.equal(sqlite(store(), "SELECT count(*) FROM connections WHERE name = 'Shop'"), '1');

    // Escape, then Discard: the dialog goes and nothing is saved.
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.type('.dialog input[name=name]', 'Thrown away');
    await (await w.find('.dialog input[name=name]')).sendKeys(Key.ESCAPE);
    await w.click('.dialog .discard-question button', 'Discard');
    await waitFor(async () => (await dialogs()) === 0, 'the dialog to close on Discard');
    assert.equal(sqlite(store(), "SELECT count(*) FROM connections WHERE name = 'Thrown away'"), '0');
  });

  it('closing a tab with unsaved text asks Save / Discard / Cancel, Ctrl+Shift+T reopens it, and Save keeps the text in the store', async () => {
    // Run alone, the journey saves its own connection.
    if ((await w.driver.findElements(By.css('li.conn[data-connection="Shop"]'))).length === 0) await steps.createSqliteConnection(w, 'Shop', shop);
    await w.click('li.conn[data-connection="Shop"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Shop"] .dot.connected');
    await w.click('li.conn[data-connection="Shop"] > .tree-row .tree-label');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await w.find(`${front} .editor-host .cm-content`);
    const typed = "SELECT name FROM items WHERE id = 2";
    await typeSql(typed);
    const title = await (await w.find('.doc-tab.active')).getText();

    // The tab's ✕: Cancel keeps the tab and its text.
    await w.click('.doc-tab.active button.icon');
    await w.waitText('.dialog', 'holds text that is not saved');
    await shot('close-tab-question');
    await w.click('.dialog button', 'Cancel');
    await waitFor(async () => (await dialogs()) === 0, 'the question to close');
    assert.equal(await editorText(), typed);

    // Ctrl+W asks too; Discard closes the tab.
    const count = (await tabTitles()).length;
    w.pressKeys('ctrl+w');
    await w.click('.dialog button', 'Discard');
    await waitFor(async () => (await tabTitles()).length === count - 1, 'the tab to close on Discard');
    assert.ok(w.alive(), 'the window is still open');

    // Ctrl+Shift+T brings it back on its connection: it runs there.
    w.pressKeys('ctrl+shift+t');
    await waitFor(async () => (await tabTitles()).length === count, 'the tab to come back');
    assert.equal(await editorText(), typed);
    await w.waitText('.doc-tab.active', title.trim());
    const conn = await w.find(`${front} select[aria-label="Connection of this tab"]`);
    assert.equal(await conn.getAttribute('value'), sqlite(store(), "SELECT id FROM connections WHERE name = 'Shop'"));
    await (await w.find(`${front} .editor-host .cm-content`)).sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
    await w.waitText(`${front} .editor-view .grid-row .grid-cell`, 'apple');

    // Save from the question: the Save query dialog, then the tab closes and the store holds the text.
    await w.click('.doc-tab.active button.icon');
    await w.click('.dialog button', 'Save');
    await w.type('.dialog input[name=queryName]', 'Apple');
    await w.click('.dialog button[type=submit]', 'Save');
    await waitFor(async () => (await tabTitles()).length === count - 1, 'the saved tab to close');
    assert.equal(sqlite(store(), "SELECT query FROM saved_queries WHERE name = 'Apple'"), typed);

    // A saved query opened and left alone closes without a question; edited, it asks, and Save updates it.
    await w.click('.doc-tabs button.side-toggle', 'Queries');
    await w.click('.queries-panel .saved-query[data-query="Apple"] .tree-label');
    await w.waitText('.doc-tab.active', 'Apple');
    w.pressKeys('ctrl+w');
    await waitFor(async () => (await tabTitles()).length === count - 1, 'the unchanged saved query to close');
    assert.equal(await dialogs(), 0);

    await w.click('.queries-panel .saved-query[data-query="Apple"] .tree-label');
    await w.waitText('.doc-tab.active', 'Apple');
    const edited = "SELECT name FROM items WHERE id = 3";
    await typeSql(edited);
    w.pressKeys('ctrl+w');
    await w.waitText('.dialog', 'has changes that are not saved');
    await w.click('.dialog button', 'Save');
    await waitFor(async () => (await tabTitles()).length === count - 1, 'the edited saved query to close after Save');
    assert.equal(sqlite(store(), "SELECT count(*), max(query) FROM saved_queries WHERE name = 'Apple'"), `1|${edited}`);

    // The tab strip's menu reopens it, bound to its saved query: Ctrl+S updates the same row.
    await w.click('.doc-tabs .tab-menu summary');
    await w.find('.doc-tabs .tab-menu[open] .menu-items button', 'Reopen closed tab');
    await shot('tab-menu');
    await w.click('.doc-tabs .tab-menu button', 'Reopen closed tab');
    await w.waitText('.doc-tab.active', 'Apple');
    assert.equal(await editorText(), edited);
    await shot('reopened-tab');
    await typeSql('SELECT count(*) FROM items');
    const since = await w.noticeCount();
    await (await w.find(`${front} .editor-host .cm-content`)).sendKeys(Key.chord(Key.CONTROL, 's'));
    await w.waitNotice('Saved "Apple"', { since });
    assert.equal(sqlite(store(), "SELECT count(*), max(query) FROM saved_queries WHERE name = 'Apple'"), '1|SELECT count(*) FROM items');
  });
});
