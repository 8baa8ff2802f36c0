// Saved queries and history through the window: what the panels claim is checked in
// the metadata store with sqlite3, and a saved query outlives a restart.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Window, eventually, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const sqlite = steps.sqlite;

const w = new Window();
const typeSql = (...text) => steps.typeSql(w, ...text);
const shot = (name) => steps.shot(w, name);
const pick = (select, label) => steps.pick(w, select, label);

const files = tempDir('qv-e2e-saved-');
const shop = path.join(files, 'shop.db');
const store = () => path.join(w.dataDir(), 'quorvelin.db');

async function connectShop() {
  await w.click('li.conn[data-connection="Shop"] button.small', 'Connect');
  await w.find('li.conn[data-connection="Shop"] .dot.connected');
  await w.click('li.conn[data-connection="Shop"] > .tree-row .tree-label');
}

async function folderMenu(name, action) {
  await w.click(`.queries-panel .tree-row.folder[data-folder="${name}"] summary`);
  await w.click(`.queries-panel .tree-row.folder[data-folder="${name}"] + * .menu-items button, .queries-panel .tree-row.folder[data-folder="${name}"] .menu-items button`, action);
}

describe('saved queries and history in the window', { timeout: 600000 }, () => {
  before(async () => {
    sqlite(shop, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER);
      INSERT INTO items VALUES (1,'pear',30),(2,'apple',20),(3,'quince',50);`);
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Shop');
    await w.type('.dialog input[name=filePath]', shop);
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Shop"]');
  });

  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('saves a tab into a folder, refuses a folder loop, updates with Ctrl+S, and finds it after a restart', async () => {
    await connectShop();
    await w.click('.doc-tabs button.side-toggle', 'Queries');
    await w.find('.queries-panel .tree-row.folder[data-folder="Uncategorized"]');

    await w.click('.queries-panel .toolbar button', 'New folder');
    await w.type('.dialog input[name=folderName]', 'Reports');
    await w.click('.dialog button[type=submit]', 'Create');
    await w.find('.queries-panel .tree-row.folder[data-folder="Reports"]');
    await folderMenu('Reports', 'New subfolder');
    await w.type('.dialog input[name=folderName]', 'Monthly');
    await w.click('.dialog button[type=submit]', 'Create');
    await w.find('.queries-panel .tree-row.folder[data-folder="Monthly"]');
    const reportsId = sqlite(store(), "SELECT id FROM query_folders WHERE name = 'Reports'");
    const monthlyId = sqlite(store(), `SELECT id FROM query_folders WHERE name = 'Monthly' AND parent_id = '${reportsId}'`);
    assert.ok(monthlyId);

    // A folder cannot go into its own subfolder: the core's reason is shown, nothing moves.
    await folderMenu('Reports', 'Move to');
    await pick('.dialog select[name=targetFolder]', 'Reports / Monthly');
    await w.click('.dialog button[type=submit]', 'Move');
    await w.waitText('.dialog .field-error', 'Cannot move folder into its own subfolder');
    await shot('queries-folder-loop-refused');
    await w.click('.dialog .buttons button', 'Cancel');
    assert.equal(sqlite(store(), `SELECT coalesce(parent_id, 'top') FROM query_folders WHERE id = '${reportsId}'`), 'top');

    // Save the editor's text with Ctrl+S: the dialog asks where.
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await typeSql('SELECT name FROM items ORDER BY id');
    await (await w.find('.editor-host .cm-content')).sendKeys(Key.chord(Key.CONTROL, 's'));
    await w.type('.dialog input[name=queryName]', 'Item names');
    await pick('.dialog select[name=queryFolder]', 'Reports / Monthly');
    await w.type('.dialog input[name=queryTags]', 'daily, stock');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.waitNotice('Saved "Item names"');
    await w.find('.doc-tab.active', 'Item names');
    await w.find('.queries-panel .tree-row.saved-query[data-query="Item names"]');
    assert.equal(sqlite(store(), 'SELECT folder_id, query, tags FROM saved_queries WHERE name = \'Item names\''),
      `${monthlyId}|SELECT name FROM items ORDER BY id|["daily","stock"]`);

    // The tab remembers its query: Ctrl+S now updates it in place.
    await typeSql('SELECT name FROM items ORDER BY name');
    const since = await w.noticeCount();
    await (await w.find('.editor-host .cm-content')).sendKeys(Key.chord(Key.CONTROL, 's'));
    await w.waitNotice('Saved "Item names"', { since });
    assert.equal((await w.driver.findElements(By.css('.dialog'))).length, 0);
    assert.equal(sqlite(store(), "SELECT count(*), max(query) FROM saved_queries WHERE name = 'Item names'"), '1|SELECT name FROM items ORDER BY name');

    // Favourite it: it joins the favourites list.
    await w.click('.queries-panel .query-tree .saved-query[data-query="Item names"] button.fav');
    await w.find('.queries-panel .favorites .saved-query[data-query="Item names"]');
    assert.equal(Number(sqlite(store(), "SELECT position FROM saved_queries WHERE name = 'Item names'")) < 100, true);
    await shot('queries-panel');

    await w.restart();
    await w.find('nav.catalogue .toolbar');
    await connectShop();
    await w.click('.doc-tabs button.side-toggle', 'Queries');
    await w.find('.queries-panel .query-tree .tree-row.folder[data-folder="Monthly"]');
    await w.find('.queries-panel .query-tree .saved-query[data-query="Item names"]');
    await w.type('.queries-panel input[aria-label="Search saved queries"]', 'stock');
    await w.click('.queries-panel .search-results .saved-query[data-query="Item names"] .tree-label');
    await w.find('.doc-tab.active', 'Item names');
    // The tab's label comes forward before its editor is drawn.
    const opened = () => w.eval(`return document.querySelector('.doc-pane.active .editor-host .cm-content')?.textContent ?? null;`);
    await waitFor(async () => (await opened()) === 'SELECT name FROM items ORDER BY name', 'the saved query in its editor', 15000).catch(() => {});
    assert.equal(await opened(), 'SELECT name FROM items ORDER BY name');
    await w.type('.queries-panel input[aria-label="Search saved queries"]', 'no such words');
    await w.waitText('.queries-panel .empty', 'No saved query matches');
  });

  it('lists three statements just run, finds them, opens one, and clears the history', async () => {
    const shopId = sqlite(store(), "SELECT id FROM connections WHERE name = 'Shop'");
    for (const sql of ['SELECT count(*) FROM items', "SELECT name FROM items WHERE price > 25", 'SELECT * FROM nowhere']) {
      await typeSql(sql);
      await (await w.find('.editor-host .cm-content')).sendKeys(Key.chord(Key.CONTROL, Key.ENTER));
      await w.find('.editor-view .run-notes li', sql.slice(0, 20));
    }
    await w.click('.doc-tabs button.side-toggle', 'History');
    await w.find('.history-panel .history-entry', 'SELECT * FROM nowhere');
    const shown = await w.eval(`return Array.from(document.querySelectorAll('.history-panel .history-entry')).map((e) => [e.dataset.status, e.querySelector('.history-sql').textContent]);`);
    assert.deepEqual(shown, [['error', 'SELECT * FROM nowhere'], ['success', 'SELECT name FROM items WHERE price > 25'], ['success', 'SELECT count(*) FROM items']]);
    assert.equal(sqlite(store(), `SELECT count(*) FROM history WHERE connection_id = '${shopId}'`), '3');
    await shot('history-panel');

    await w.type('.history-panel input[aria-label="Search history"]', 'PRICE');
    await w.find('.history-panel .history-entry', 'price > 25');
    const entries = async () => (await w.driver.findElements(By.css('.history-panel .history-entry'))).length;
    assert.equal(await eventually(entries, (n) => n === 1), 1);
    await (await w.find('.history-panel input[aria-label="Search history"]')).sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    await pick('.history-panel select[aria-label="Status"]', 'error');
    await w.find('.history-panel .history-entry[data-status=error]');
    assert.equal((await w.driver.findElements(By.css('.history-panel .history-entry'))).length, 1);
    const tabs = (await w.driver.findElements(By.css('.doc-tab'))).length;
    await w.click('.history-panel .history-entry button', 'Open');
    const open = async () => (await w.driver.findElements(By.css('.doc-tab'))).length;
    assert.equal(await eventually(open, (n) => n === tabs + 1), tabs + 1);
    assert.equal(await w.eval(`return document.querySelector('.doc-pane.active .editor-host .cm-content').textContent;`), 'SELECT * FROM nowhere');
    await pick('.history-panel select[aria-label="Status"]', 'Any status');
    await w.find('.history-panel .history-entry', 'SELECT count(*) FROM items');

    await w.click('.history-panel .toolbar button', 'Clear');
    await w.waitText('.dialog', 'Delete the whole history of every connection?');
    await w.click('.dialog .buttons button.primary', 'Clear');
    await w.waitText('.history-panel .empty', 'No statements yet');
    assert.equal(sqlite(store(), 'SELECT count(*) FROM history'), '0');
  });

  it('shows the rows of outside agents with their client, tool and the answer to each write', async () => {
    const shopId = sqlite(store(), "SELECT id FROM connections WHERE name = 'Shop'");
    const row = (n, sql, status, error, approval, origin = true) =>
      `('${shopId}', '${sql}', '${status}', ${n}, ${error ? `'${error}'` : 'NULL'}, NULL, strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', '-${10 - n} minutes'), ` +
      (origin ? `'mcp', 'Claude Code', '${approval ? 'execute_statement' : 'list_tables'}', ${approval ? `'${approval}'` : 'NULL'})` : 'NULL, NULL, NULL, NULL)');
    sqlite(store(), `INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at,
      origin_channel, origin_client, origin_tool, origin_approval) VALUES
      ${row(1, 'UPDATE items SET price = 1', 'success', null, 'approved')},
      ${row(2, 'UPDATE items SET price = 2', 'error', 'Error [DENIED]: the user denied this write; nothing ran. Do not retry it unchanged.', 'denied')},
      ${row(3, 'UPDATE items SET price = 3', 'error', 'Error [APPROVAL_PENDING]: the user has not answered yet', 'timed_out')},
      ${row(4, 'UPDATE items SET price = 4', 'error', 'Error [APPROVAL_EXPIRED]: lapsed', 'expired')},
      ${row(5, 'UPDATE items SET price = 5', 'error', 'Error [REVOKED]: withdrawn', 'revoked')},
      ${row(6, 'list_tables {}', 'error', 'Error [BUSY]: too many MCP calls are running', null)},
      ${row(7, 'SELECT 7', 'success', null, null, false)}`);
    // The panel reads again when its filter changes.
    await pick('.history-panel select[aria-label="Status"]', 'error');
    await pick('.history-panel select[aria-label="Status"]', 'Any status');
    await w.find('.history-panel .history-entry', 'SELECT 7');
    const shown = await w.eval(`return Array.from(document.querySelectorAll('.history-panel .history-entry')).map((e) =>
      [e.querySelector('.history-sql').textContent, e.querySelector('.badge.agent')?.textContent ?? '', e.querySelector('.error')?.textContent ?? '']);`);
    assert.deepEqual(shown, [
      ['SELECT 7', '', ''],
      ['list_tables {}', 'agent · Claude Code · list_tables', 'Error [BUSY]: too many MCP calls are running'],
      ['UPDATE items SET price = 5', 'agent · Claude Code · execute_statement · withdrawn', 'Error [REVOKED]: withdrawn'],
      ['UPDATE items SET price = 4', 'agent · Claude Code · execute_statement · expired', 'Error [APPROVAL_EXPIRED]: lapsed'],
      ['UPDATE items SET price = 3', 'agent · Claude Code · execute_statement · unanswered', 'Error [APPROVAL_PENDING]: the user has not answered yet'],
      ['UPDATE items SET price = 2', 'agent · Claude Code · execute_statement · denied', 'Error [DENIED]: the user denied this write; nothing ran. Do not retry it unchanged.'],
      ['UPDATE items SET price = 1', 'agent · Claude Code · execute_statement · approved', ''],
    ]);
    await shot('history-agent-rows');
  });
});
