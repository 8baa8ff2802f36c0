// Export and import through the window: a 100,000-row SQLite table to CSV compared
// with sqlite3's own, a CSV with its header mapped into PostgreSQL, read back with psql,
// and a PostgreSQL database exported as SQL and replayed by psql into an empty one.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const sqlite = (args) => {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', ...args], { encoding: 'utf8', maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
};

/// RFC 4180 records: sqlite3 quotes more fields than it must, so files are compared as data.
function csvRecords(text) {
  const out = [];
  let row = [], field = '', quoted = false, i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') { field += '"'; i += 2; continue; }
      if (ch === '"') { quoted = false; i++; continue; }
      field += ch; i++; continue;
    }
    if (ch === '"') { quoted = true; i++; continue; }
    if (ch === ',') { row.push(field); field = ''; i++; continue; }
    if (ch === '\r' || ch === '\n') {
      row.push(field); out.push(row); row = []; field = '';
      i += ch === '\r' && text[i + 1] === '\n' ? 2 : 1;
      continue;
    }
    field += ch; i++;
  }
  if (field !== '' || row.length) { row.push(field); out.push(row); }
  return out;
}

const w = new Window();
const shot = (name) => steps.shot(w, name);
const pick = (select, label) => steps.pick(w, select, label);

const files = tempDir('qv-e2e-transfer-');
const big = path.join(files, 'big.db');
const chooser = path.join(files, 'chooser');
const perf = {};

async function tableMenu(conn, table, action) {
  const row = `li.conn[data-connection="${conn}"] .tree-row:has(.table-item[data-table="${table}"])`;
  await w.click(`${row} summary[aria-label="Export or import ${table}"]`);
  await w.click(`${row} .menu-items button`, action);
}

describe('export and import in the window', { timeout: 600000 }, () => {
  before(async () => {
    sqlite([big, `CREATE TABLE big(id INTEGER PRIMARY KEY, label TEXT, note TEXT, v INTEGER);
      WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 100000)
      INSERT INTO big SELECT x, 'row ' || x, CASE WHEN x % 7 = 0 THEN 'has, comma' WHEN x % 11 = 0 THEN 'say "hi"' ELSE NULL END, x * 3 FROM k;`]);
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    console.log('transfer performance: ' + JSON.stringify(perf));
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('exports a 100,000-row SQLite table to CSV with progress, the same file sqlite3 writes', async () => {
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Big');
    await w.type('.dialog input[name=filePath]', big);
    await w.click('.dialog button[type=submit]', 'Save');
    await w.click('li.conn[data-connection="Big"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Big"] .dot.connected');
    await tableMenu('Big', 'big', 'Export table');
    await w.find('.dialog select[name=exportFormat]');

    // The chooser's answer fills the file field; a cancelled chooser leaves it empty.
    const answered = w.choosersAnswered();
    await w.click('.dialog button', 'Choose');
    await w.waitChoosers(answered + 1);
    assert.equal(await (await w.find('.dialog input[name=exportPath]')).getAttribute('value'), '');
    const out = path.join(files, 'big.csv');
    fs.writeFileSync(chooser, out + '\n');
    await w.click('.dialog button', 'Choose');
    await w.waitValue('.dialog input[name=exportPath]', out);
    await shot('export-dialog');

    // Every change of the bar is stamped in the page, to measure how often it moves.
    await w.eval(`window.__marks = []; const d = document.querySelector('.dialog');
      new MutationObserver(() => { const p = d.querySelector('.transfer-progress span'); const t = p ? p.textContent : ''; if (t !== window.__last) { window.__last = t; window.__marks.push([performance.now(), t]); } })
        .observe(d, { subtree: true, childList: true, characterData: true, attributes: true });
      window.__started = performance.now();`);
    await w.click('.dialog button.primary', 'Export');
    await w.waitText('.dialog .ok', 'Exported 100,000 rows', 120000);
    const marks = await w.eval(`return { started: window.__started, marks: window.__marks, ended: performance.now() };`);
    const stamps = [marks.started, ...marks.marks.map((m) => m[0])];
    const rowsSeen = marks.marks.map((m) => Number((/^([\d,]+)/.exec(m[1]) ?? ['', '0'])[1].replace(/,/g, '')));
    assert.ok(rowsSeen.some((n) => n > 0 && n < 100000), `the bar moved while the file was written: ${JSON.stringify(marks.marks.slice(0, 5))}`);
    let gap = 0;
    for (let i = 1; i < stamps.length; i++) gap = Math.max(gap, stamps[i] - stamps[i - 1]);
    perf.export100kCsvMs = Math.round(stamps.at(-1) - marks.started);
    perf.exportProgressUpdates = marks.marks.length;
    perf.exportLongestProgressGapMs = Math.round(gap);
    assert.ok(gap <= 250, `progress went ${Math.round(gap)} ms without an update`);
    await shot('export-done');
    await w.click('.dialog .buttons button', 'Close');

    const ours = fs.readFileSync(out, 'utf8');
    const theirs = sqlite(['-csv', '-header', big, 'SELECT * FROM big ORDER BY id']);
    // The line break defaults to the system's: LF alone.
    assert.ok(!ours.includes('\r'), 'no CR in a file written with the default line break');
    assert.equal(ours.split('\n').length, 100002, 'one LF-terminated line per row and the header');
    const a = csvRecords(ours), b = csvRecords(theirs);
    assert.equal(a.length, 100001);
    assert.deepEqual(a, b);
    assert.deepEqual(a[7], ['7', 'row 7', 'has, comma', '21']);
    assert.deepEqual(a[11], ['11', 'row 11', 'say "hi"', '33']);
  });

  it('imports a CSV into PostgreSQL with its header mapped to other column names', async (t) => {
    if (!postgresBin()) {
      if (process.env.CI) assert.fail('PostgreSQL is needed');
      t.skip('no PostgreSQL');
      return;
    }
    const pg = await startPostgres();
    try {
      pg.psql('CREATE TABLE people(id serial PRIMARY KEY, name text NOT NULL, email text UNIQUE, joined date)');
      const csv = path.join(files, 'people.csv');
      fs.writeFileSync(csv, 'Full Name;E-Mail;Joined;Shoe size\nAda Lovelace;ada@example.org;1833-06-05;38\n"Grace; Hopper";grace@example.org;1934-01-01;39\nAlan Turing;alan@example.org;;42\n');
      await steps.createServerConnection(w, 'postgresql', 'People', pg, 'postgres');
      const twisty = await w.find('li.conn[data-connection="People"] button[aria-label="Expand postgres"], li.conn[data-connection="People"] button[aria-label="Collapse postgres"]');
      if ((await twisty.getAttribute('aria-label')) === 'Expand postgres') await twisty.click();

      // At 1024×768 the outcome shows without scrolling, however tall the preview is.
      const size = await w.driver.manage().window().getRect();
      await w.driver.manage().window().setRect({ width: 1024, height: 768 });
      await waitFor(async () => Math.abs((await w.eval('return window.innerHeight;')) - 768) < 60, 'the window at 768 px');
      const inView = (css) => w.eval(`const d = document.querySelector('.dialog').getBoundingClientRect();
        return Array.from(document.querySelectorAll(arguments[0])).every((e) => { const r = e.getBoundingClientRect();
          return r.height > 0 && r.top >= d.top - 1 && r.bottom <= d.bottom + 1 && r.bottom <= window.innerHeight; });`, css);
      await tableMenu('People', 'people', 'Import into table');
      fs.writeFileSync(chooser, csv + '\n');
      await w.click('.dialog button', 'Choose');
      await pick('.dialog select[name=importDelimiter]', 'Semicolon');
      await w.find('.dialog .import-preview td', 'Grace; Hopper');
      assert.equal(await w.eval(`return document.querySelector('.dialog .import-preview').textContent.includes('3 rows in the file');`), true);
      // Only the header whose name matches, letter case aside, is mapped by itself.
      // The mapping is made once the table's columns are known: wait for it, as a user would.
      await w.waitValue('.dialog select[data-source="Joined"]', 'joined');
      assert.equal(await (await w.find('.dialog select[data-source="Full Name"]')).getAttribute('value'), '__skip__');
      await pick('.dialog select[data-source="Full Name"]', 'name');
      await pick('.dialog select[data-source="E-Mail"]', 'email');
      await shot('import-preview-mapping');
      await w.click('.dialog button.primary', 'Import');
      await w.waitText('.dialog .import-result', '3 imported, 0 skipped');
      await waitFor(() => inView('.dialog .import-result, .dialog .buttons button'), 'the result and the buttons in view');
      await shot('import-done');
      assert.equal(pg.psql("SELECT name || '|' || email || '|' || coalesce(joined::text, '-') FROM people ORDER BY id"),
        'Ada Lovelace|ada@example.org|1833-06-05\nGrace; Hopper|grace@example.org|1934-01-01\nAlan Turing|alan@example.org|-');

      // The same file again: the unique e-mails refuse it, the first errors are shown, and nothing is added.
      await w.click('.dialog button.primary', 'Import');
      await w.find('.dialog .import-result.error, .dialog .field-error[role=alert]');
      const said = await w.eval(`return document.querySelector('.dialog').textContent;`);
      assert.match(said, /duplicate key|unique/i);
      await waitFor(() => inView('.dialog .import-result, .dialog .field-error[role=alert]'), 'the refusal in view');
      // In words: the core's codes stay behind the details toggle.
      assert.doesNotMatch(await (await w.find('.dialog')).getText(), /\[[A-Z]+_\d+\]|\b[A-Z]+_\d{3}\b/);
      assert.equal(pg.psql('SELECT count(*) FROM people'), '3');

      // An Excel file is refused with the core's reason.
      const xlsx = path.join(files, 'people.xlsx');
      fs.writeFileSync(xlsx, 'not really');
      fs.writeFileSync(chooser, xlsx + '\n');
      await w.click('.dialog button', 'Choose');
      // Import only once the chooser's answer is in the field: before it, the click
      // would import the CSV again and the refusal would never come.
      await w.waitValue('.dialog input[name=importPath]', xlsx);
      await w.click('.dialog button.primary', 'Import');
      await w.waitText('.dialog .field-error[role=alert]', 'Excel import requires additional dependencies. Please convert to CSV or JSON format.');
      await w.click('.dialog .buttons button', 'Cancel');
      await w.driver.manage().window().setRect(size);
    } finally {
      await pg.stop();
    }
  });

  it('exports a PostgreSQL database as SQL with its CREATE statements, and psql replays it into an empty one', async (t) => {
    if (!postgresBin()) {
      if (process.env.CI) assert.fail('PostgreSQL is needed');
      t.skip('no PostgreSQL');
      return;
    }
    const pg = await startPostgres();
    try {
      pg.psql('CREATE DATABASE shop');
      pg.psql('CREATE DATABASE replica');
      psqlOver(pg, 'shop', `CREATE TYPE mood AS ENUM ('sad', 'ok');
        CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL, m mood, seen timestamptz, prefs jsonb);
        CREATE TABLE orders (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, customer int REFERENCES customers (id), note text);
        CREATE SEQUENCE invoice_no START 1000 INCREMENT 10;
        CREATE TABLE invoices (no int PRIMARY KEY DEFAULT nextval('invoice_no'), ord bigint NOT NULL REFERENCES orders (id));
        INSERT INTO customers (name, m, seen, prefs) VALUES
          ('it''s Ada', 'ok', '2026-12-29 05:53:07.968056+00', 'null'), (E'two\nlines', NULL, NULL, NULL),
          ('Grace', 'sad', '0044-03-15 12:00:00+00 BC', '{"b": 1, "a": [2]}');
        INSERT INTO orders (customer, note) VALUES (1, 'first'), (3, NULL);
        INSERT INTO invoices (ord) VALUES (2);`);
      await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');
      const row = 'li.conn[data-connection="Shop"] li[data-database="shop"] > .tree-row';
      await w.click(`${row} summary[aria-label="Export or import shop"]`);
      await w.click(`${row} .menu-items button`, 'Export database as SQL');
      const schema = await w.find('.dialog input[name=includeSchema]');
      if (!(await schema.isSelected())) await schema.click();
      const out = path.join(files, 'shop.sql');
      fs.writeFileSync(chooser, out + '\n');
      await w.click('.dialog button', 'Choose');
      await w.waitValue('.dialog input[name=exportPath]', out);
      await w.click('.dialog button.primary', 'Export');
      await w.waitText('.dialog .ok', 'Exported 6 rows', 30000);
      await shot('export-database-done');
      await w.click('.dialog .buttons button', 'Close');

      const dump = fs.readFileSync(out, 'utf8');
      assert.match(dump, /-- Schema for table: customers\n/);
      assert.doesNotMatch(dump, /"shop"/, 'the file names no source database');
      // Replayed in another zone, into a database that has nothing yet.
      const replay = spawnSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, '-d', 'replica', '-f', out],
        { encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password, PGTZ: 'Asia/Tokyo' } });
      assert.equal(replay.status, 0, replay.stderr);
      // The server's own account of every table, constraint, type and sequence is the same.
      const schemaOf = (db) => {
        const r = spawnSync(path.join(postgresBin(), 'pg_dump'), ['--schema-only', '--no-owner', '-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, '-d', db],
          { encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password } });
        assert.equal(r.status, 0, r.stderr);
        // Each dump carries a random key of its own on these two lines.
        return r.stdout.replace(/^\\(un)?restrict .*$/gm, '');
      };
      assert.equal(schemaOf('replica'), schemaOf('shop'));
      const cells = `SELECT (SELECT count(*) FROM customers) || ' ' || (SELECT count(*) FROM orders) UNION ALL
        SELECT format('%s|%s|%s|%s|%s|%s', id, name, m, seen, prefs IS NULL, prefs) FROM (SELECT * FROM customers ORDER BY id) c UNION ALL
        SELECT format('%s|%s|%s', id, customer, note) FROM (SELECT * FROM orders ORDER BY id) o UNION ALL
        SELECT format('%s|%s', no, ord) FROM invoices`;
      const source = psqlOver(pg, 'shop', cells, { PGTZ: 'UTC' });
      assert.equal(source.split('\n')[0], '3 2');
      assert.match(source, /1\|it's Ada\|ok\|2026-12-29 05:53:07\.968056\+00\|f\|null\n/);
      assert.equal(psqlOver(pg, 'replica', cells, { PGTZ: 'UTC' }), source);
      // The sequences go on where the source's stood.
      assert.equal(psqlOver(pg, 'replica', `INSERT INTO customers (name) VALUES ('new') RETURNING id`), '4');
      assert.equal(psqlOver(pg, 'replica', `INSERT INTO orders (note) VALUES ('new') RETURNING id`), '3');
      assert.equal(psqlOver(pg, 'replica', `INSERT INTO invoices (ord) VALUES (1) RETURNING no`), '1010');
    } finally {
      await pg.stop();
    }
  });
});
