// The grid's cell editor writes only what a person changed: an editor closed on the
// text it opened with sends nothing (a trigger counts every UPDATE the engine runs),
// a column the engine computes opens no editor, and a SQLite BLOB edited as its
// Base64 text is stored as bytes (sqlite3's typeof), not as that text.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Key, Window, tempDir } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const grid = (table) => `${front} section[aria-label="Table ${table}"]`;

/// Double-clicks row 0's cell of column `col` (0-based among the table's columns).
const openEditor = (table, col) => w.eval(`const row = Array.from(document.querySelectorAll('${grid(table)} .grid-row'))
  .find((r) => r.getAttribute('aria-rowindex') === '2');
  row.children[${col} + 1].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);

/// Whether an editor is open once the page has drawn twice after the last event.
const editorOpen = () => w.eval(`return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() =>
  done(!!document.querySelector('input.cell-editor')))));`);

/// Opens the editor on row 0's cell and closes it with Enter on the text it opened with.
async function closeUnchanged(table, col, opened) {
  await openEditor(table, col);
  const input = await w.find('input.cell-editor');
  assert.equal(await input.getAttribute('value'), opened);
  await input.sendKeys(Key.ENTER);
  assert.equal(await editorOpen(), false);
}

async function saveCell(table, col, name, text) {
  await w.recordNotices();
  const since = await w.noticeCount();
  await steps.editCell(w, table, 0, col, text);
  await w.waitNotice(`Saved ${name}`, { since, ms: 15000 });
}

describe('the cell editor', { timeout: 600000 }, () => {
  const dir = tempDir('qv-e2e-editors-');
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    await w.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('PostgreSQL: closed unchanged it writes nothing, and a generated column has no editor', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    const psql = (sql) => psqlOver(pg, 'postgres', sql);
    try {
      psql(`CREATE TABLE stamps(id int PRIMARY KEY, at timestamp(6), note text, twice int GENERATED ALWAYS AS (id * 2) STORED);
        CREATE TABLE writes(n serial, what text);
        CREATE FUNCTION counted() RETURNS trigger AS $$ BEGIN INSERT INTO writes(what) VALUES (NEW.note); RETURN NEW; END $$ LANGUAGE plpgsql;
        CREATE TRIGGER counted AFTER UPDATE ON stamps FOR EACH ROW EXECUTE FUNCTION counted();
        INSERT INTO stamps(id, at, note) VALUES (1, '2024-01-01 12:00:00.5', 'first')`);
      await steps.createServerConnection(w, 'postgresql', 'Editors PG', pg, 'postgres');
      await steps.expandDatabase(w, 'Editors PG', 'postgres');
      await w.click(`li.conn[data-connection="Editors PG"] li[data-database="postgres"] .table-item[data-table="stamps"]`);
      await w.find(`${grid('stamps')} .grid-row`);

      await closeUnchanged('stamps', 1, '2024-01-01 12:00:00.5');
      await closeUnchanged('stamps', 2, 'first');
      await openEditor('stamps', 3);
      assert.equal(await editorOpen(), false, 'a generated column opens no editor');
      // The one change made is the one write: the closed editors sent nothing before it.
      await saveCell('stamps', 2, 'note', 'second');
      assert.equal(psql('SELECT string_agg(what, \',\') FROM writes'), 'second');
      assert.equal(psql('SELECT at || \' \' || note || \' \' || twice FROM stamps'), '2024-01-01 12:00:00.5 second 2');
    } finally {
      await pg.stop();
    }
  });

  it('SQLite: a BLOB edited through its editor stays a BLOB', async () => {
    const file = path.join(dir, 'blobs.db');
    steps.sqlite(file, `CREATE TABLE files(id INTEGER PRIMARY KEY, body BLOB, name TEXT);
      CREATE TABLE writes(what TEXT);
      CREATE TRIGGER counted AFTER UPDATE ON files BEGIN INSERT INTO writes VALUES (typeof(NEW.body)); END;
      INSERT INTO files VALUES (1, X'00FF10', 'a');`);
    await steps.createSqliteConnection(w, 'Blobs', file, true);
    await w.click('li.conn[data-connection="Blobs"] .table-item[data-table="files"]');
    await w.find(`${grid('files')} .grid-row`);

    await closeUnchanged('files', 1, 'AP8Q');
    assert.equal(steps.sqlite(file, 'SELECT count(*) FROM writes'), '0');
    await saveCell('files', 1, 'body', 'AAEC');
    assert.equal(steps.sqlite(file, "SELECT typeof(body) || ' ' || hex(body) FROM files"), 'blob 000102');
    assert.equal(steps.sqlite(file, "SELECT group_concat(what) FROM writes"), 'blob');
  });
});
