// The grid shows what the engine stored, not what was typed: a numeric(12,4) edit on
// PostgreSQL shows the rounded value, a MariaDB decimal(5,2) edit the truncated one
// with the server's note; psql and mariadb read the same values. A query's result
// marks as key only the column that is its table's key.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { By, Key, Window } from './harness.js';
import { mariadbAvailable, postgresBin, psqlOver, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;

async function openTableIn(conn, db, table) {
  await steps.expandDatabase(w, conn, db);
  await w.click(`li.conn[data-connection="${conn}"] li[data-database="${db}"] .table-item[data-table="${table}"]`);
  await w.find(`${front} section[aria-label="Table ${table}"] .grid-row`);
}

/// The cells of the grid's row whose first column shows `id`.
const rowCells = (table, id) => w.eval(`const row = Array.from(document.querySelectorAll('${front} section[aria-label="Table ${table}"] .grid-row'))
  .find((r) => r.children[1].textContent === '${id}');
  return row ? Array.from(row.children).slice(1).map((c) => c.textContent) : null;`);

/// Runs a query in a new tab on the connection and answers its result's header: name and whether it shows the key badge.
async function resultHeader(conn, sql) {
  await w.click(`li.conn[data-connection="${conn}"] > .tree-row .tree-label`);
  await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
  await steps.typeSql(w, sql);
  await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
  await w.waitText(`${front} .editor-view .statusbar`, '1 row in');
  return w.eval(`return Array.from(document.querySelectorAll('${front} .editor-view [role=columnheader]'))
    .map((h) => [h.title.split(' ')[0], !!h.querySelector('.pk')]);`);
}

async function saveCell(table, column, name, text) {
  await w.recordNotices();
  const since = await w.noticeCount();
  await steps.editCell(w, table, 0, column, text);
  await w.waitNotice(`Saved ${name}`, { since, ms: 15000 });
}

describe('the grid after a save', { timeout: 600000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('PostgreSQL: a numeric(12,4) edit shows the rounded value the server stored', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    const psql = (sql) => psqlOver(pg, 'postgres', sql);
    try {
      psql(`CREATE TABLE prices(id int PRIMARY KEY, amount numeric(12,4), label varchar(5), touched int DEFAULT 0);
        CREATE FUNCTION touch() RETURNS trigger AS $$ BEGIN NEW.touched := OLD.touched + 1; RETURN NEW; END $$ LANGUAGE plpgsql;
        CREATE TRIGGER touch BEFORE UPDATE ON prices FOR EACH ROW EXECUTE FUNCTION touch();
        INSERT INTO prices VALUES (1, 1, 'a', 0)`);
      await steps.createServerConnection(w, 'postgresql', 'Prices PG', pg, 'postgres');
      await openTableIn('Prices PG', 'postgres', 'prices');
      await saveCell('prices', 1, 'amount', '1.23456789');
      assert.equal(psql('SELECT amount FROM prices WHERE id = 1'), '1.2346');
      // The row as stored: the rounded amount, and the column the trigger set.
      assert.deepEqual(await rowCells('prices', '1'), ['1', '1.2346', 'a', '1']);
      await steps.shot(w, 'stored-value-postgres');

      // A result of one table holding its whole key carries the key's badge on the stored
      // key column, whatever its alias; not on an expression named id, nor on a text
      // column named like a key.
      assert.deepEqual(await resultHeader('Prices PG', 'SELECT id + 0 AS id, label AS customer_id, id AS ident FROM prices'),
        [['id', false], ['customer_id', false], ['ident', true]]);
      await steps.shot(w, 'result-key-marks-postgres');
    } finally {
      await pg.stop();
    }
  });

  it('MariaDB: a decimal(5,2) edit shows the stored 3.14 and the server\'s truncation note', async (t) => {
    if (!steps.needs(t, mariadbAvailable(), 'MariaDB')) return;
    const db = await startMariadb();
    try {
      db.sql(`CREATE DATABASE shop; CREATE TABLE shop.prices(id int PRIMARY KEY, p decimal(5,2), label varchar(10));
        INSERT INTO shop.prices VALUES (1, 1, 'a');`);
      await steps.createServerConnection(w, 'mariadb', 'Prices Maria', db, 'shop');
      await openTableIn('Prices Maria', 'shop', 'prices');
      await saveCell('prices', 1, 'p', '3.14159');
      assert.equal(db.sql('SELECT p FROM shop.prices WHERE id = 1'), '3.14');
      assert.deepEqual(await rowCells('prices', '1'), ['1', '3.14', 'a']);
      const note = await w.find(`${front} section[aria-label="Table prices"] .banner.warning`);
      assert.match(await note.getText(), /Saved p with the engine's note: Note 1265: Data truncated for column 'p' at row 1/);
      await steps.shot(w, 'stored-value-mariadb-note');

      // A clean save clears the note.
      await saveCell('prices', 2, 'label', 'b');
      assert.equal(db.sql('SELECT label FROM shop.prices WHERE id = 1'), 'b');
      assert.equal(await w.eval(`return !!document.querySelector('${front} section[aria-label="Table prices"] .banner.warning');`), false);

      assert.deepEqual(await resultHeader('Prices Maria', 'SELECT id + 0 AS id, label AS customer_id, id AS ident FROM prices'),
        [['id', false], ['customer_id', false], ['ident', true]]);
    } finally {
      await db.stop();
    }
  });
});
