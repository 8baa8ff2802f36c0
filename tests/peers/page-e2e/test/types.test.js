// Typed grid edits as a person makes them on real servers: every common column type
// edited in the grid, NULL and the empty string, a row added and one deleted, each
// read back with the engine's own client (psql, mariadb).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { Key, Window, eventually } from './harness.js';
import { mariadbAvailable, postgresBin, psqlOver, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;

async function openTableIn(conn, db, table) {
  await steps.expandDatabase(w, conn, db);
  await w.click(`li.conn[data-connection="${conn}"] li[data-database="${db}"] .table-item[data-table="${table}"]`);
  await w.find(`${front} section[aria-label="Table ${table}"] .grid-row`);
}

/// Edits row 0 cell by cell, each saved before the next; `edits` are [column index, text].
async function editAll(table, names, edits) {
  await w.recordNotices();
  for (const [col, text] of edits) {
    // The notice looked for must be this edit's, not the last one's.
    const since = await w.noticeCount();
    if (text === '') {
      // An empty value: the editor's text is cleared, nothing typed.
      await w.eval(`const row = Array.from(document.querySelectorAll('${front} section[aria-label="Table ${table}"] .grid-row')).find((r) => r.getAttribute('aria-rowindex') === '2');
        row.children[${col} + 1].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
      const input = await w.find('input.cell-editor');
      await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE, Key.ENTER);
    } else {
      await steps.editCell(w, table, 0, col, text);
    }
    try {
      await w.waitNotice(`Saved ${names[col]}`, { since, ms: 15000 });
    } catch (e) {
      const banner = await w.eval(`return document.querySelector('${front} .banner.error')?.textContent ?? null;`);
      throw new Error(`${names[col]} = ${JSON.stringify(text)}: ${banner ?? e.message}`);
    }
  }
}

/// Adds a row through the Add row dialog.
async function addRow(table, values) {
  await w.click(`${front} section[aria-label="Table ${table}"] .toolbar button`, 'Add row');
  for (const [name, text] of Object.entries(values)) {
    // A long form scrolls; the field is brought into the middle, clear of the sticky buttons.
    await w.eval(`document.querySelector('.dialog input[name="${name}"]').scrollIntoView({ block: 'center' });`);
    await w.type(`.dialog input[name="${name}"]`, text);
  }
  await w.click('.dialog button[type=submit]', 'Insert');
  const end = Date.now() + 15000;
  while (Date.now() < end && (await w.eval(`return !!document.querySelector('.dialog input[name="${Object.keys(values)[0]}"]');`))) {
    const error = await w.eval(`return document.querySelector('.dialog .error')?.textContent ?? null;`);
    if (error) assert.fail(`insert refused: ${error}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/// Deletes the row whose first column shows `id`, answering the prompt yes.
async function deleteRow(table, id) {
  const scope = `${front} section[aria-label="Table ${table}"]`;
  await w.find(`${scope} .grid-row`, id);
  await w.eval(`window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };
    Array.from(document.querySelectorAll('${scope} .grid-row')).find((r) => r.children[1].textContent === '${id}').children[1].click();`);
  await w.click(`${scope} .toolbar button`, 'Delete row');
  const end = Date.now() + 15000;
  while (Date.now() < end && (await w.eval('return window.__asked.length;')) === 0) await new Promise((r) => setTimeout(r, 100));
  return w.eval('return window.__asked;');
}

describe('typed edits in the grid', { timeout: 900000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('PostgreSQL: integers, numeric, boolean, dates and times, interval, uuid, json, jsonb, bytea, arrays, enum, NULL and empty text', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    const psql = (sql) => psqlOver(pg, 'postgres', sql, { PGTZ: 'UTC' });
    try {
      psql(`CREATE TYPE mood AS ENUM ('sad', 'happy');
        CREATE TABLE typed(id int PRIMARY KEY, i int, b bigint, n numeric(10,2), f float8, ok boolean, d date, t time, ts timestamp,
          tz timestamptz, iv interval, u uuid, j json, jb jsonb, by bytea, arr int[], m mood, s text);
        INSERT INTO typed(id, i, s) VALUES (1, 1, 'x'), (2, 2, 'y');`);
      const names = ['id', 'i', 'b', 'n', 'f', 'ok', 'd', 't', 'ts', 'tz', 'iv', 'u', 'j', 'jb', 'by', 'arr', 'm', 's'];
      await steps.createServerConnection(w, 'postgresql', 'Typed PG', pg, 'postgres');
      await openTableIn('Typed PG', 'postgres', 'typed');
      await editAll('typed', names, [
        [2, '9007199254740993'], [3, '12.5'], [4, '2.5'], [5, 'true'], [6, '2024-02-29'], [7, '13:45:00'], [8, '2024-02-29 13:45:00'],
        [9, '2024-02-29 13:45:00+02'], [10, '1 day 02:00:00'], [11, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'], [12, '{"a": 1}'],
        [13, '{"b": [1, 2]}'], [14, 'AAEC'], [15, '[1,2,3]'], [16, 'happy'], [17, ''], [1, 'NULL'],
      ]);
      assert.equal(psql(`SELECT concat_ws('|', i IS NULL, b, n, f, ok, d, t, ts, tz, iv, u, j::text, jb::text, encode(by, 'hex'), arr::text, m, s = '') FROM typed WHERE id = 1`),
        't|9007199254740993|12.50|2.5|t|2024-02-29|13:45:00|2024-02-29 13:45:00|2024-02-29 11:45:00+00|1 day 02:00:00|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|{"a": 1}|{"b": [1, 2]}|000102|{1,2,3}|happy|t');
      await steps.shot(w, 'typed-edits-postgres');

      await addRow('typed', { id: '3', i: '7', ok: 'false', d: '2023-01-01', u: '00000000-0000-0000-0000-000000000003', jb: '[1]', arr: '[4,5]', by: 'AQ==', m: 'sad', n: '-0.5' });
      assert.equal(psql(`SELECT concat_ws('|', i, ok, d, u, jb::text, arr::text, encode(by, 'hex'), m, n) FROM typed WHERE id = 3`),
        '7|f|2023-01-01|00000000-0000-0000-0000-000000000003|[1]|{4,5}|01|sad|-0.50');
      assert.deepEqual(await deleteRow('typed', '2'), ['Delete the row of public.typed where id = 2?']);
      // The delete runs once the prompt is answered: the server has it a moment later.
      assert.equal(await eventually(() => psql('SELECT string_agg(id::text, \',\' ORDER BY id) FROM typed'), (ids) => ids === '1,3'), '1,3');
    } finally {
      await pg.stop();
    }
  });

  it('MariaDB: integers, decimal, double, boolean, dates and times, json, blob, enum, set, year, NULL and empty text', async (t) => {
    if (!steps.needs(t, mariadbAvailable(), 'MariaDB')) return;
    const db = await startMariadb();
    try {
      db.sql(`CREATE DATABASE shop; CREATE TABLE shop.typed(id int PRIMARY KEY, i int, b bigint unsigned, n decimal(10,2), f double, ok boolean,
        d date, t time, dt datetime, j json, bl blob, e enum('sad','happy'), st set('a','b','c'), y year, s varchar(20));
        INSERT INTO shop.typed(id, i, s) VALUES (1, 1, 'x'), (2, 2, 'y');`);
      const names = ['id', 'i', 'b', 'n', 'f', 'ok', 'd', 't', 'dt', 'j', 'bl', 'e', 'st', 'y', 's'];
      await steps.createServerConnection(w, 'mariadb', 'Typed Maria', db, 'shop');
      await openTableIn('Typed Maria', 'shop', 'typed');
      await editAll('typed', names, [
        [2, '18446744073709551615'], [3, '12.5'], [4, '2.5'], [5, 'true'], [6, '2024-02-29'], [7, '13:45:00'], [8, '2024-02-29 13:45:00'],
        [9, '{"a": 1}'], [10, 'AAEC'], [11, 'happy'], [12, 'a,c'], [13, '2024'], [14, ''], [1, 'NULL'],
      ]);
      assert.equal(db.sql(`SELECT concat_ws('|', i IS NULL, b, n, f, ok, d, t, dt, j, hex(bl), e, st, y, s = '') FROM shop.typed WHERE id = 1`),
        '1|18446744073709551615|12.50|2.5|1|2024-02-29|13:45:00|2024-02-29 13:45:00|{"a": 1}|000102|happy|a,c|2024|1');
      await steps.shot(w, 'typed-edits-mariadb');

      await addRow('typed', { id: '3', i: '7', ok: 'false', d: '2023-01-01', bl: 'AQ==', e: 'sad', st: 'b', n: '-0.5' });
      assert.equal(db.sql(`SELECT concat_ws('|', i, ok, d, hex(bl), e, st, n) FROM shop.typed WHERE id = 3`), '7|0|2023-01-01|01|sad|b|-0.50');
      const asked = await deleteRow('typed', '2');
      assert.equal(asked.length, 1);
      assert.match(asked[0], /where id = 2\?$/);
      assert.equal(await eventually(() => db.sql('SELECT group_concat(id ORDER BY id) FROM shop.typed'), (ids) => ids === '1,3'), '1,3');
    } finally {
      await db.stop();
    }
  });
});
