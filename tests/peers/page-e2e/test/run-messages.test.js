// What the window says when a run or a test cannot go as asked: a script stopped at
// its first error says which statement and how many did not run; a tab whose
// connection is closed says so and offers Connect (not "Connection not found"); a
// saved connection without a stored password, and the form's Test with none typed,
// ask for one before testing rather than reporting the server's "using password: NO".
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor } from './harness.js';
import { startMariadb } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const run = (label) => w.click(`${front} .editor-view .toolbar button`, label);

describe('messages of runs and tests', { timeout: 300000 }, () => {
  const dir = tempDir('qv-e2e-messages-');
  const file = path.join(dir, 'shop.db');
  before(async () => {
    steps.sqlite(file, 'CREATE TABLE t(id INTEGER PRIMARY KEY);');
    await w.start();
    await w.find('nav.catalogue .toolbar');
    await w.recordNotices();
  });
  after(async () => {
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('a stopped script names where it stopped and what did not run', async () => {
    await steps.createSqliteConnection(w, 'Shop', file, true);
    await w.click('li.conn[data-connection="Shop"] .tree-label');
    await w.click('.doc-tabs button.new-tab');
    await steps.typeSql(w, 'INSERT INTO t VALUES (1); INSERT INTO nowhere VALUES (2); INSERT INTO t VALUES (3); INSERT INTO t VALUES (4); INSERT INTO t VALUES (5)');
    await run('Run script');
    await w.waitText(`${front} .run-notes li.error`, 'Stopped at statement 2 of 5; 3 statements did not run');
    // The error itself is still what the status bar shows.
    await w.waitText(`${front} .statusbar .error`, 'no such table: nowhere');
    await steps.shot(w, 'script-stopped');
    assert.equal(steps.sqlite(file, 'SELECT group_concat(id) FROM t'), '1');
  });

  it('a tab whose connection is closed says so and offers Connect', async () => {
    await w.click('li.conn[data-connection="Shop"] button.small', 'Disconnect');
    await w.find('li.conn[data-connection="Shop"] button.small', 'Connect');
    await steps.typeSql(w, 'INSERT INTO t VALUES (7)');
    await run('Run');
    await w.waitText(`${front} .run-notes li.error`, 'Shop is not connected. Connect it to run this tab.');
    const notes = await w.eval(`return document.querySelector(arguments[0]).textContent;`, `${front} .run-notes`);
    assert.doesNotMatch(notes, /not found/i);
    await steps.shot(w, 'tab-not-connected');
    // Connected from the sidebar, the tab no longer says it is not.
    await w.click('li.conn[data-connection="Shop"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Shop"] .dot.connected');
    await waitFor(() => w.eval(`return !document.querySelector(arguments[0]).textContent.includes('not connected');`, `${front} .results`), 'the note to go');
    await run('Run');
    await w.waitText(`${front} .run-notes li.ok`, '1 row affected');
    assert.equal(steps.sqlite(file, 'SELECT group_concat(id) FROM t'), '1,7');
  });

  it('Ctrl+T opens a tab on the connection of what was clicked last', async () => {
    const other = path.join(dir, 'other.db');
    steps.sqlite(other, 'CREATE TABLE o(id INTEGER PRIMARY KEY);');
    await steps.createSqliteConnection(w, 'Other', other, true);
    const tabConnection = () => w.eval(`const s = document.querySelector('${front} select[aria-label="Connection of this tab"]'); return s ? s.selectedOptions[0]?.textContent : null;`);
    const tabs = () => w.eval('return document.querySelectorAll(".doc-tab").length;');
    for (const [first, last, table] of [['Shop', 'Other', 'o'], ['Other', 'Shop', 't']]) {
      await w.click(`li.conn[data-connection="${first}"] .tree-label`);
      await w.click(`li.conn[data-connection="${last}"] .table-item[data-table="${table}"]`);
      await w.find(`${front} section[aria-label="Table ${table}"]`);
      const before = await tabs();
      await w.pressKeys('ctrl+t');
      await waitFor(async () => (await tabs()) === before + 1 && (await tabConnection()) !== null, 'a new query tab');
      assert.equal(await tabConnection(), last);
    }
  });

  it('asks for the password before testing a connection that stores none', async (t) => {
    let maria;
    try { maria = await startMariadb('maria-pw'); } catch (e) { steps.needs(t, false, `MariaDB (${e.message})`); return; }
    try {
      maria.sql('CREATE DATABASE shop');
      await w.click('.catalogue .toolbar button.primary', 'New connection');
      const engine = await w.find('.dialog select[name=type]');
      await engine.findElement(By.css('option[value=mariadb]')).click();
      await w.type('.dialog input[name=name]', 'Maria');
      await w.type('.dialog input[name=host]', '127.0.0.1');
      await w.type('.dialog input[name=port]', String(maria.port));
      await w.type('.dialog input[name=database]', 'shop');
      await w.type('.dialog input[name=username]', 'app');
      // The form's Test with no password typed asks for it and tries nothing.
      await w.click('.dialog button', 'Test connection');
      await w.waitText('.dialog .field-error', 'Type the password to test the connection');
      assert.equal(await w.eval(`return document.activeElement && document.activeElement.name;`), 'password');
      assert.equal(await w.eval(`return document.querySelectorAll('.dialog p[role=status]').length;`), 0);
      await w.click('.dialog button[type=submit]', 'Save');
      await w.find('li.conn[data-connection="Maria"]');
      await waitFor(() => w.eval(`return !document.querySelector('.dialog');`), 'the form to close');

      const since = await w.noticeCount();
      await w.click('li.conn[data-connection="Maria"] summary[aria-label="Actions for Maria"]');
      await w.click('li.conn[data-connection="Maria"] .menu-items button', 'Test connection');
      await w.find('.dialog form.test-password', 'No password is stored for Maria.');
      await steps.shot(w, 'test-asks-password');
      // Nothing was tried yet: no "using password: NO" from the server.
      assert.equal(await w.noticeCount(), since);
      await w.type('.dialog input[name=testPassword]', 'maria-pw');
      await w.click('.dialog button[type=submit]', 'Test');
      await w.waitNotice('Maria: connection succeeded', { since });
      // The password served the test only: the store still holds none.
      const store = path.join(w.dataDir(), 'quorvelin.db');
      assert.equal(steps.sqlite(store, "SELECT ifnull(json_extract(config, '$.auth.password'), '') FROM connections WHERE name = 'Maria'"), '');
      assert.equal(await w.eval(`return (window.__qvNotices || []).slice(arguments[0]).some((n) => /using password/.test(n.text ?? n));`, since), false);

      // Once a password is stored, the form's own test of the saved connection uses it
      // while its Password field is left empty.
      const edit = async () => {
        await w.click('li.conn[data-connection="Maria"] summary[aria-label="Actions for Maria"]');
        await w.click('li.conn[data-connection="Maria"] .menu-items button', 'Edit');
        await w.find('.dialog input[name=host]');
      };
      await edit();
      await w.type('.dialog input[type=password]', 'maria-pw');
      await w.click('.dialog button[type=submit]', 'Save');
      await waitFor(() => w.eval(`return !document.querySelector('.dialog');`), 'the form to close');
      await edit();
      assert.equal(await w.eval(`return document.querySelector('.dialog input[type=password]').value;`), '');
      await w.click('.dialog button', 'Test connection');
      await w.waitText('.dialog p.ok[role=status]', 'Connection works');
      // A refused password is said in words; the server's text and the code wait behind Details.
      await w.type('.dialog input[type=password]', 'wrong-pw');
      await w.click('.dialog button', 'Test connection');
      await w.waitText('.dialog p.error[role=status]', 'The server did not accept the user name or password.');
      const more = await w.eval(`const d = document.querySelector('.dialog p.error details.error-more'); return d ? [d.open, d.textContent] : null;`);
      assert.equal(more?.[0], false);
      assert.match(more[1], /CONN_012/);
      assert.match(more[1], /Access denied/);
      await steps.shot(w, 'test-refused-password');
      await w.click('.dialog button', 'Cancel');
    } finally {
      await maria.stop();
    }
  });
});
