// A query result of one table's rows is edited as the table is: a cell of
// `SELECT * FROM t ORDER BY id` saved through the row's key lands in that row, as
// psql or the mariadb client reads it back, and the grid shows the value as stored.
// A join's result keeps no key mark and stays read-only.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Key, Window, eventually } from './harness.js';
import { mariadbAvailable, postgresBin, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const results = `${steps.front} .editor-view .grid`;
const cell = (row, column) => `${results} .grid-row[aria-rowindex="${row + 2}"] > .grid-cell:nth-child(${column + 2})`;

describe('a query result of one table', { timeout: 300000 }, () => {
  let pg = null;
  let maria = null;
  before(async () => {
    if (postgresBin()) {
      pg = await startPostgres();
      pg.psql(`CREATE TABLE t (id int PRIMARY KEY, name text NOT NULL, price numeric(6,2));
        INSERT INTO t VALUES (1, 'tea', 2.50), (2, 'milk', 1.20), (3, 'bread', 3.00);
        CREATE TABLE tags (t_id int REFERENCES t, tag text)`);
    }
    if (mariadbAvailable()) {
      maria = await startMariadb();
      maria.sql(`CREATE DATABASE shop; USE shop;
        CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20) NOT NULL, price DECIMAL(6,2));
        INSERT INTO t VALUES (1, 'tea', 2.50), (2, 'milk', 1.20), (3, 'bread', 3.00);
        CREATE TABLE tags (t_id INT, tag VARCHAR(20)); INSERT INTO tags VALUES (1, 'hot')`);
    }
    if (!pg && !maria) return;
    await w.start();
    await w.find('nav.catalogue .toolbar');
    if (pg) await steps.createServerConnection(w, 'postgresql', 'Shop PG', pg, 'postgres');
    if (maria) await steps.createServerConnection(w, 'mariadb', 'Shop Maria', maria, 'shop');
  });
  after(async () => {
    await w.stop();
    await pg?.stop();
    await maria?.stop();
  });

  const run = async (sql, connection = 'Shop PG') => {
    await w.click(`li.conn[data-connection="${connection}"] .tree-label`);
    await w.click('.doc-tabs button.new-tab');
    await steps.typeSql(w, sql);
    await w.click(`${steps.front} .editor-view .toolbar button.primary`, 'Run');
    await w.find(`${results} .grid-row`);
    // The rows are edited once the run is over, not while they stream in.
    await w.waitText(`${steps.front} .editor-view .statusbar`, ' in ');
  };
  const edit = async (row, column, value) => {
    await w.eval(`document.querySelector('${cell(row, column)}').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
    const input = await w.find('input.cell-editor');
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await input.sendKeys(value);
    await input.sendKeys(Key.ENTER);
  };

  it('saves a cell to the row its key names and shows it as stored', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await run('SELECT * FROM t ORDER BY id');
    // The key mark on id alone.
    const marked = await w.eval(`return Array.from(document.querySelectorAll('${results} .grid-head .pk')).map((k) => k.parentElement.textContent);`);
    assert.equal(marked.length, 1, JSON.stringify(marked));
    assert.match(marked[0], /^PKid/);
    await edit(1, 1, 'oat milk');
    assert.equal(await eventually(() => pg.psql('SELECT name FROM t WHERE id = 2'), (v) => v === 'oat milk'), 'oat milk');
    // The engine rounds the price; the grid shows what it stored, not what was typed.
    await edit(2, 2, '3.456');
    assert.equal(await eventually(() => pg.psql('SELECT price FROM t WHERE id = 3'), (v) => v === '3.46'), '3.46');
    assert.equal(await eventually(() => w.eval(`return document.querySelector('${cell(2, 2)}').textContent;`), (v) => v === '3.46'), '3.46');
    // Nothing else moved.
    assert.equal(pg.psql("SELECT string_agg(id || ':' || name || ':' || price, ',' ORDER BY id) FROM t"), '1:tea:2.50,2:oat milk:1.20,3:bread:3.46');
  });

  it('keeps a join read-only and says why', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await w.recordNotices();
    await run('SELECT t.id, t.name, g.tag FROM t LEFT JOIN tags g ON g.t_id = t.id ORDER BY t.id');
    assert.equal(await w.eval(`return document.querySelectorAll('${results} .grid-head .pk').length;`), 0);
    const since = await w.noticeCount();
    await w.eval(`document.querySelector('${cell(0, 1)}').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
    await w.waitNotice('The rows of a query result are read-only here', { since });
    assert.equal(await w.eval('return !!document.querySelector("input.cell-editor");'), false);
    assert.equal(pg.psql('SELECT name FROM t WHERE id = 1'), 'tea');
  });

  it('saves a cell of a MariaDB result to the row its key names and shows it as stored', async (t) => {
    if (!steps.needs(t, maria, 'MariaDB')) return;
    await w.recordNotices();
    await run('SELECT * FROM t ORDER BY id', 'Shop Maria');
    const marked = await w.eval(`return Array.from(document.querySelectorAll('${results} .grid-head .pk')).map((k) => k.parentElement.textContent);`);
    assert.equal(marked.length, 1, JSON.stringify(marked));
    assert.match(marked[0], /^PKid/);
    const since = await w.noticeCount();
    await edit(1, 1, 'oat milk');
    // The next cell opens once the save is answered.
    await w.waitNotice('Saved name', { since });
    assert.equal(maria.sql('SELECT name FROM t WHERE id = 2', 'shop'), 'oat milk');
    // The server rounds the price; the grid shows what it stored, not what was typed.
    await edit(2, 2, '3.456');
    assert.equal(await eventually(() => maria.sql('SELECT price FROM t WHERE id = 3', 'shop'), (v) => v === '3.46'), '3.46');
    assert.equal(await eventually(() => w.eval(`return document.querySelector('${cell(2, 2)}').textContent;`), (v) => v === '3.46'), '3.46');
    assert.equal(maria.sql("SELECT GROUP_CONCAT(id, ':', name, ':', price ORDER BY id) FROM t", 'shop'), '1:tea:2.50,2:oat milk:1.20,3:bread:3.46');
  });

  it('keeps a MariaDB join read-only and says why', async (t) => {
    if (!steps.needs(t, maria, 'MariaDB')) return;
    await w.recordNotices();
    await run('SELECT t.id, t.name, g.tag FROM t JOIN tags g ON g.t_id = t.id ORDER BY t.id', 'Shop Maria');
    assert.equal(await w.eval(`return document.querySelectorAll('${results} .grid-head .pk').length;`), 0);
    const since = await w.noticeCount();
    await w.eval(`document.querySelector('${cell(0, 1)}').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
    await w.waitNotice('The rows of a query result are read-only here', { since });
    assert.equal(await w.eval('return !!document.querySelector("input.cell-editor");'), false);
    assert.equal(maria.sql('SELECT name FROM t WHERE id = 1', 'shop'), 'tea');
  });
});
