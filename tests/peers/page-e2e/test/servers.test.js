// Journeys against real PostgreSQL and MariaDB servers: routines in the browser with
// their definitions, and a server's error marked where it says it is.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Key, Window } from './harness.js';
import { mariadbAvailable, postgresBin, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();

const createServerConnection = (...a) => steps.createServerConnection(w, ...a);
const expandDatabase = (...a) => steps.expandDatabase(w, ...a);
const shot = (name) => steps.shot(w, name);
const typeSql = (...text) => steps.typeSql(w, ...text);

describe('the window against real servers', { timeout: 600000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('lists PostgreSQL functions and procedures, overloads apart, and shows each definition', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    try {
      pg.psql(`CREATE SCHEMA shop;
        CREATE TABLE shop.items(id int PRIMARY KEY);
        CREATE FUNCTION shop.add(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b';
        CREATE FUNCTION shop.add(a text) RETURNS text LANGUAGE sql AS 'SELECT a || ''!''';
        CREATE PROCEDURE shop.restock(n integer) LANGUAGE sql AS 'INSERT INTO shop.items VALUES (n)';`);
      await createServerConnection('postgresql', 'Warehouse', pg, 'postgres');
      await expandDatabase('Warehouse', 'postgres');
      await w.find('li.conn[data-connection="Warehouse"] .tree-kind', 'shop · functions');
      await w.find('li.conn[data-connection="Warehouse"] .tree-kind', 'shop · procedures');

      const definitionOf = async (label) => {
        await w.click('li.conn[data-connection="Warehouse"] .routine-item', label);
        const text = await (await w.find('.dialog pre.routine-ddl')).getText();
        return text;
      };
      const two = await definitionOf('add(a integer, b integer)');
      assert.match(two, /CREATE OR REPLACE FUNCTION shop\.add\(a integer, b integer\)/);
      assert.match(two, /SELECT a \+ b/);
      await shot('routine-definition');
      await w.click('.dialog .buttons button', 'Close');
      const one = await definitionOf('add(a text)');
      assert.match(one, /FUNCTION shop\.add\(a text\)/);
      assert.doesNotMatch(one, /a \+ b/);
      await w.click('.dialog .buttons button', 'Close');

      // A procedure's definition opens in a query tab bound to the connection.
      const proc = await definitionOf('restock');
      assert.match(proc, /CREATE OR REPLACE PROCEDURE shop\.restock\(IN n integer\)/);
      await w.click('.dialog .buttons button', 'Open in a query tab');
      const editor = await w.find('.editor-host .cm-content', 'PROCEDURE shop.restock');
      assert.match(await editor.getText(), /INSERT INTO shop\.items/);
    } finally {
      await pg.stop();
    }
  });

  it('shows MariaDB routines, and marks a syntax error where the server says it is', async (t) => {
    if (!steps.needs(t, mariadbAvailable(), 'MariaDB')) return;
    const db = await startMariadb();
    try {
      db.sql(`CREATE DATABASE shop; USE shop; CREATE TABLE items(id INT PRIMARY KEY, name TEXT);
        CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;`);
      await createServerConnection('mariadb', 'Shop on MariaDB', db, 'shop');
      await expandDatabase('Shop on MariaDB', 'shop');
      await w.click('li.conn[data-connection="Shop on MariaDB"] .routine-item', 'twice');
      assert.match(await (await w.find('.dialog pre.routine-ddl')).getText(), /FUNCTION `twice`\(x INT\) RETURNS int.*RETURN x \* 2/s);
      await w.click('.dialog .buttons button', 'Close');

      await w.click('li.conn[data-connection="Shop on MariaDB"] button[aria-label="New query on shop"]');
      await w.find('.editor-view select[aria-label="Connection of this tab"]');
      // The second line of the statement under the cursor, after another statement.
      await typeSql('SELECT 1;', Key.ENTER, 'SELECT id,', Key.ENTER, 'name FROM WHERE id = 1');
      await w.click('.editor-view .toolbar button.primary', 'Run');
      const at = await w.find('.editor-view .run-notes li.error .error-at');
      // The editor may indent the new lines; the column is counted in its own text.
      const lines = await w.eval(`return Array.from(document.querySelectorAll('.doc-pane.active .editor-host .cm-line')).map((l) => l.textContent);`);
      assert.equal(lines.length, 3, JSON.stringify(lines));
      const third = lines[2];
      await shot('editor-error-spot-mariadb');
      assert.equal(await at.getText(), `line 3, column ${third.indexOf('WHERE') + 1}`);
      assert.equal(await (await w.find('.editor-host .cm-error-spot')).getText(), 'WHERE');
      await shot('editor-error-spot-mariadb');
    } finally {
      await db.stop();
    }
  });
});
