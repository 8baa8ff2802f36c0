// Journeys a new user takes through the window: each step uses only what the page
// shows, and what it claims is checked outside it (sqlite3, ssh-keygen).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { By, Key, Window, eventually, freePort, rssKb, tempDir, which } from './harness.js';
import { scrollProbe } from './scroll-probe.js';
import * as steps from './steps.js';

const sqlite = steps.sqlite;

const same = (want) => (got) => JSON.stringify(got) === JSON.stringify(want);

const w = new Window();
const typeSql = (...text) => steps.typeSql(w, ...text);
const shot = (name) => steps.shot(w, name);
const files = tempDir('qv-e2e-db-');
const shop = path.join(files, 'shop.db');
const big = path.join(files, 'big.db');
// What the window's file choosers answer in this test window (an empty file cancels).
const chooser = path.join(files, 'chooser');
const perf = {};

async function createSqlite(name, file, readOnly = false) {
  await w.click('.catalogue .toolbar button.primary', 'New connection');
  await w.find('.dialog select[name=type]');
  await w.type('.dialog input[name=name]', name);
  await w.type('.dialog input[name=filePath]', file);
  if (readOnly) await w.click('.dialog input[name=readOnly]');
  await w.click('.dialog button[type=submit]', 'Save');
  await w.find(`li.conn[data-connection="${name}"]`);
}

async function connect(name) {
  await w.click(`li.conn[data-connection="${name}"] button.small`, 'Connect');
  await w.find(`li.conn[data-connection="${name}"] .dot.connected`);
}

async function waitGone(css) {
  const left = await eventually(async () => (await w.driver.findElements(By.css(css))).length, (n) => n === 0, 30000);
  assert.equal(left, 0, `${css} is gone`);
}

/// Each step's growth between two settled readings (kB; negative is released), with
/// the heap's object kinds that changed most.
function settledSplit(memory, steps) {
  const out = { readings: Object.fromEntries(Object.entries(memory).map(([k, m]) => [k, { rss: m.rss, pss: m.pss, anon: m.anon, file: m.file, heapKb: m.heapKb, heapCapacityKb: m.heapCapacityKb, extraKb: m.extraKb, objects: m.objects }])) };
  for (const [name, from, to] of steps) {
    const a = memory[from], b = memory[to];
    const kinds = Object.keys({ ...a.types, ...b.types }).map((k) => [k, (b.types[k] ?? 0) - (a.types[k] ?? 0)])
      .filter(([, d]) => d !== 0).sort((x, y) => Math.abs(y[1]) - Math.abs(x[1])).slice(0, 8);
    out[name] = { pssKb: b.pss - a.pss, anonKb: b.anon - a.anon, fileKb: b.file - a.file, heapKb: b.heapKb - a.heapKb,
      heapCapacityKb: b.heapCapacityKb - a.heapCapacityKb, extraKb: b.extraKb - a.extraKb, objects: Object.fromEntries(kinds) };
    // Anonymous memory the script engine does not account for: the renderer's and the allocators'.
    out[name].anonOutsideHeapKb = out[name].anonKb - out[name].heapCapacityKb;
  }
  return out;
}

async function openTable(conn, table) {
  await w.click(`li.conn[data-connection="${conn}"] .table-item[data-table="${table}"]`);
  await w.find(`section[aria-label="Table ${table}"] .grid-row`);
}

const firstColumn = (table) => steps.firstColumn(w, table);
const editCell = (...a) => steps.editCell(w, ...a);

describe('the window', { timeout: 600000 }, () => {
  before(async () => {
    sqlite(shop, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER);
      INSERT INTO items VALUES (1,'pear',30),(2,'apple',20),(3,'quince',50),(4,'fig',10),(5,'apricot',40);`);
    sqlite(big, `CREATE TABLE big(id INTEGER PRIMARY KEY, label TEXT, v REAL);
      WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 100000)
      INSERT INTO big SELECT x, 'row ' || x, x / 3.0 FROM k;
      CREATE TABLE few AS SELECT * FROM big WHERE id <= 1000;`);
    fs.writeFileSync(chooser, '');
    const t0 = Date.now();
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
    perf.launchToCatalogueMs = Date.now() - t0;
    perf.firstContentfulPaintMs = await w.eval(`const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint'); return p ? Math.round(p.startTime) : null;`);
  });

  after(async () => {
    console.log('page performance: ' + JSON.stringify(perf));
    if (process.env.QV_E2E_PERF) fs.writeFileSync(process.env.QV_E2E_PERF, JSON.stringify(perf, null, 2));
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('creates a SQLite connection from the form, connects, opens, sorts, filters and edits a table', async () => {
    await shot('catalogue-empty');
    await createSqlite('Shop', shop);
    await connect('Shop');
    await shot('catalogue-connected');
    await openTable('Shop', 'items');
    await w.waitText('section[aria-label="Table items"] .statusbar', '5 rows');
    assert.deepEqual(await firstColumn('items'), ['1', '2', '3', '4', '5']);

    // Sort by name, then descending.
    await w.click('section[aria-label="Table items"] .grid-head', 'name');
    await w.waitText('section[aria-label="Table items"] .grid-head[aria-sort=ascending]', 'name');
    await w.waitText('section[aria-label="Table items"] .statusbar', 'Page 1');
    assert.deepEqual(await firstColumn('items'), ['2', '5', '4', '1', '3']);
    await w.click('section[aria-label="Table items"] .grid-head', 'name');
    await w.waitText('section[aria-label="Table items"] .grid-head[aria-sort=descending]', 'name');
    assert.deepEqual(await eventually(() => firstColumn('items'), same(['3', '1', '4', '5', '2'])), ['3', '1', '4', '5', '2']);

    // Filter: price >= 30.
    await w.click('section[aria-label="Table items"] .toolbar button', 'Filters');
    await w.click('.filters button', 'Add filter');
    const column = await w.find('.filters select[aria-label=Column]');
    await column.findElement(By.css('option[value=price]')).click();
    const op = await w.find('.filters select[aria-label=Operator]');
    await op.findElement(By.css('option[value=">="]')).click();
    await w.type('.filters input[aria-label=Value]', '30');
    await w.click('.filters button', 'Apply');
    await w.waitText('section[aria-label="Table items"] .statusbar', '3 rows');
    assert.deepEqual(await firstColumn('items'), ['3', '1', '5']);
    await shot('table-sorted-filtered');

    // Edit a cell and find it stored in the file.
    await editCell('items', 0, 1, 'quince jam');
    await w.waitNotice('Saved name');
    assert.equal(sqlite(shop, 'SELECT name FROM items WHERE id = 3'), 'quince jam');
    assert.equal(sqlite(shop, 'SELECT count(*) FROM items'), '5');
  });

  it('a read-only connection refuses an edit and shows the core message', async () => {
    await createSqlite('Shop (read-only)', shop, true);
    await connect('Shop (read-only)');
    await openTable('Shop (read-only)', 'items');
    await w.waitText('section[aria-label="Table items"] .toolbar .badge', 'read-only');
    await editCell('items', 1, 1, 'changed');
    const banner = await w.find('section[aria-label="Table items"] .banner.error');
    assert.match(await banner.getText(), /is in read-only mode\. .* queries are not allowed\./);
    assert.equal(sqlite(shop, 'SELECT name FROM items WHERE id = 2'), 'apple');
    await shot('table-read-only-refused');
  });

  it('runs a query in an editor tab, and cancels a long one', async () => {
    await w.click('li.conn[data-connection="Shop"] > .tree-row .tree-label');
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
    await w.find('.editor-host .cm-content');
    await typeSql('SELECT name, price FROM items WHERE price > 15 ORDER BY price');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.waitText('.editor-view .statusbar', '4 rows in');
    const names = await w.eval(`return Array.from(document.querySelectorAll('.doc-pane.active .editor-view .grid-row')).map((r) => r.children[1].textContent);`);
    assert.deepEqual(names, ['apple', 'pear', 'apricot', 'quince jam']);
    await shot('editor-results');

    // An error the engine places is marked where it is, in the statement under the cursor.
    await typeSql('SELECT 1; SELECT * FORM items');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    const at = await w.find('.editor-view .run-notes li.error .error-at');
    assert.equal(await at.getText(), 'line 1, column 20');
    const spot = await w.find('.editor-host .cm-error-spot');
    assert.equal(await spot.getText(), 'FORM');
    assert.match(await spot.getAttribute('title'), /near "FORM": syntax error/);
    await shot('editor-error-spot');

    await typeSql('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.waitText('.editor-view .statusbar', 'Running');
    await new Promise((r) => setTimeout(r, 500));
    await w.click('.editor-view .toolbar button', 'Cancel');
    const note = await w.find('.editor-view .run-notes li.error', undefined, 20000);
    assert.match(await note.getText(), /cancel/i);
    // In words first; the core's code waits behind Details.
    const shown = await w.eval(`const li = document.querySelector('.editor-view .run-notes li.error').cloneNode(true);
      li.querySelector('.error-more')?.remove(); return li.textContent;`);
    assert.match(shown, / — Query was cancelled$/);
    assert.deepEqual(await w.eval(`const d = document.querySelector('.editor-view .run-notes li.error details.error-more'); return d && [d.open, d.querySelector('code')?.textContent];`), [false, 'QUERY_002']);
    // The session is usable again straight away.
    await typeSql('SELECT count(*) AS n FROM items');
    await w.click('.editor-view .toolbar button.primary', 'Run');
    await w.waitText('.editor-view .statusbar', '1 row in');

    // A transaction's state is shown and a rollback undoes its write.
    await w.click('.editor-view .toolbar button', 'Begin');
    await w.waitText('.editor-view .tx', 'In transaction');
    await typeSql("UPDATE items SET price = 999 WHERE id = 4");
    await w.click('.editor-view .toolbar button.primary', 'Run');
    const update = await w.find('.editor-view .run-notes li', 'UPDATE');
    assert.equal(await update.getAttribute('class'), 'ok', await update.getAttribute('textContent'));
    await w.click('.editor-view .toolbar button', 'Rollback');
    await w.waitText('.editor-view .tx', 'Auto-commit');
    assert.equal(sqlite(shop, 'SELECT price FROM items WHERE id = 4'), '10');
  });

  it('streams 100,000 rows, shows the first before the end, and scrolls to the last', async () => {
    const rssBefore = rssKb(w.webProcessPid());
    await createSqlite('Big', big);
    await connect('Big');
    // Settled figures (after a full collection) split the growth: a grid of 1,000 rows,
    // scrolled as the big one is while it streams, is the cost of any grid; the
    // 100,000-row grid's growth over it is the rows'; then scrolling and the edit; and
    // closing the big grid shows what it held.
    const memory = { beforeGrids: await w.settledMemory() };
    await openTable('Big', 'few');
    await w.waitText('section[aria-label="Table few"] .statusbar', '1,000 rows ·', 60000);
    await w.driver.executeAsyncScript(scrollProbe, 'section[aria-label="Table few"] .grid-scroll', 30, 3);
    memory.afterGridOf1000 = await w.settledMemory();
    const rssBeforeOpen = rssKb(w.webProcessPid());
    await w.click('li.conn[data-connection="Big"] .table-item[data-table="big"]');
    const t0 = Date.now();
    await w.find('section[aria-label="Table big"] .grid-row');
    perf.firstRowsShownMs = Date.now() - t0;
    const early = await w.eval(`return document.querySelector('section[aria-label="Table big"] .statusbar').textContent;`);
    // Scrolling while the rest of the rows arrive and redraw the view.
    const whileStreaming = await w.driver.executeAsyncScript(scrollProbe, 'section[aria-label="Table big"] .grid-scroll', 30, 3);
    await w.waitText('section[aria-label="Table big"] .statusbar', '100,000 rows ·', 120000);
    perf.allRowsLoadedMs = Date.now() - t0;
    memory.after100kLoaded = await w.settledMemory();
    // As the page itself saw them: the first page of rows, and the end of the stream.
    const status = await w.find('section[aria-label="Table big"] .statusbar');
    perf.pageFirstRowsMs = Number(await status.getAttribute('data-first-rows-ms'));
    perf.pageStreamEndedMs = Number(await status.getAttribute('data-ended-ms'));
    // Delivered in one burst, the first rows land a few milliseconds before the end.
    assert.ok(perf.pageFirstRowsMs < perf.pageStreamEndedMs / 2,
      `the first rows arrive well before the stream ends (${perf.pageFirstRowsMs} of ${perf.pageStreamEndedMs} ms)`);
    perf.firstStatusText = early;
    const drawn = await w.eval(`return document.querySelectorAll('section[aria-label="Table big"] .grid-row').length;`);
    assert.ok(drawn > 0 && drawn < 200, `the grid drew ${drawn} rows for 100,000`);

    // Frames with nothing to do, wheel-like steps of three rows, then even jumps over all 100,000 rows ending at the last.
    const grid = 'section[aria-label="Table big"] .grid-scroll';
    perf.scroll = {
      idle: await w.driver.executeAsyncScript(scrollProbe, grid, 60, -1),
      wheel: await w.driver.executeAsyncScript(scrollProbe, grid, 150, 3),
      jumps: await w.driver.executeAsyncScript(scrollProbe, grid, 120, 0),
      whileStreaming,
    };
    console.log('scroll frames: ' + JSON.stringify(perf.scroll));
    const lastIndex = await w.eval(`const rows = Array.from(document.querySelectorAll('section[aria-label="Table big"] .grid-row'));
      return Math.max(...rows.map((r) => Number(r.children[0].textContent)));`);
    assert.equal(lastIndex, 100000);
    const lastLabel = await w.eval(`const rows = Array.from(document.querySelectorAll('section[aria-label="Table big"] .grid-row'));
      return rows.find((r) => r.children[0].textContent === '100000').children[2].textContent;`);
    assert.equal(lastLabel, 'row 100000');
    // An edit of a streamed row is what the grid shows, also once its row element was reused for others.
    const labelOfLast = `const rows = Array.from(document.querySelectorAll('section[aria-label="Table big"] .grid-row'));
      const last = rows.find((r) => r.children[0].textContent === '100000');
      return last ? last.children[2].textContent : null;`;
    await editCell('big', 99999, 1, 'the last row');
    await w.waitNotice('Saved label');
    assert.equal(await eventually(() => w.eval(labelOfLast), (label) => label === 'the last row'), 'the last row');
    assert.equal(sqlite(big, 'SELECT label FROM big WHERE id = 100000'), 'the last row');
    const scrollTo = (top) => w.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const el = document.querySelector('section[aria-label="Table big"] .grid-scroll');
      el.scrollTop = arguments[0] === 'end' ? el.scrollHeight : arguments[0];
      requestAnimationFrame(() => requestAnimationFrame(() => done(Array.from(el.querySelectorAll('.grid-row'))
        .map((r) => Number(r.children[0].textContent)).sort((a, b) => a - b))));`, top);
    assert.equal((await scrollTo(0))[0], 1);
    assert.equal((await scrollTo('end')).at(-1), 100000);
    assert.equal(await w.eval(labelOfLast), 'the last row');
    perf.webProcessRssKbBefore = rssBefore;
    perf.webProcessRssKbBeforeOpen = rssBeforeOpen;
    perf.webProcessRssKbAfter = rssKb(w.webProcessPid());
    // The rows as JSON arrays, the size the growth is weighed against. This unsettled
    // figure starts once the 1,000-row grid is open, so most of a grid's own drawing is
    // already paid; it still swings with the collector's timing (the settled split does not).
    perf.rowsJsonBytes = Number(sqlite(big, 'SELECT sum(length(json_array(id, label, v)) + 1) + 1 FROM big'));
    perf.webProcessGrowthOverRowsJson = rssBeforeOpen && perf.webProcessRssKbAfter
      ? +((perf.webProcessRssKbAfter - rssBeforeOpen) * 1024 / perf.rowsJsonBytes).toFixed(2) : null;
    perf.domRowsDrawn = drawn;
    memory.afterScrollAndEdit = await w.settledMemory();
    await shot('table-100k-scrolled');
    await w.click('button[aria-label="Close big · Big"]');
    await waitGone('section[aria-label="Table big"]');
    memory.afterClose = await w.settledMemory();
    perf.webProcessSettled = settledSplit(memory, [
      ['gridOf1000', 'beforeGrids', 'afterGridOf1000'],
      ['rows', 'afterGridOf1000', 'after100kLoaded'],
      ['scrollAndEdit', 'after100kLoaded', 'afterScrollAndEdit'],
      ['closed', 'afterScrollAndEdit', 'afterClose'],
    ]);
    const rowsKb = perf.webProcessSettled.rows.pssKb;
    perf.webProcessSettled.rowsOverRowsJson = +(rowsKb * 1024 / perf.rowsJsonBytes).toFixed(2);
    perf.webProcessSettled.rowsHeapOverRowsJson = +(perf.webProcessSettled.rows.heapKb * 1024 / perf.rowsJsonBytes).toFixed(2);
    console.log('web process, settled: ' + JSON.stringify(perf.webProcessSettled));
  });

  it('refuses a wrong SSH host key, asked and recorded', async (t) => {
    const sshd = '/usr/sbin/sshd';
    if (!fs.existsSync(sshd) || !which('ssh-keygen')) {
      if (process.env.CI) assert.fail('sshd and ssh-keygen are needed');
      t.skip('no sshd');
      return;
    }
    const dir = tempDir('qv-e2e-ssh-');
    spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, 'host')]);
    spawnSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, 'other')]);
    const port = await freePort();
    fs.writeFileSync(path.join(dir, 'sshd_config'), [
      'ListenAddress 127.0.0.1', `Port ${port}`, `HostKey ${path.join(dir, 'host')}`, 'PidFile none', 'StrictModes no',
      'UsePAM no', 'PasswordAuthentication no', 'KbdInteractiveAuthentication no', 'PermitRootLogin no', 'AllowUsers nobody-at-all',
    ].join('\n') + '\n');
    fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });
    const server = spawn(sshd, ['-D', '-e', '-f', path.join(dir, 'sshd_config')], { stdio: 'ignore' });
    try {
      // The server listens once it has read its keys; a busy machine may take a while.
      const listening = () => new Promise((r) => {
        const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); r(true); });
        socket.on('error', () => r(false));
      });
      assert.ok(await eventually(listening, (up) => up), 'sshd listens');
      const fingerprint = spawnSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(dir, 'host.pub')], { encoding: 'utf8' }).stdout.split(' ')[1];

      await w.click('.catalogue .toolbar button.primary', 'New connection');
      const engine = await w.find('.dialog select[name=type]');
      await engine.findElement(By.css('option[value=postgresql]')).click();
      await w.type('.dialog input[name=name]', 'Behind SSH');
      await w.type('.dialog input[name=username]', 'app');
      await w.type('.dialog input[name=password]', 'pw');
      await w.click('.dialog input[name=sshEnabled]');
      await w.type('.dialog input[name=sshHost]', '127.0.0.1');
      await w.type('.dialog input[name=sshPort]', String(port));
      await w.type('.dialog input[name=sshUser]', 'nobody-at-all');
      await w.click('.dialog button[type=submit]', 'Save');
      await w.click('li.conn[data-connection="Behind SSH"] button.small', 'Connect');

      const dialog = await w.find('.dialog', 'Unknown SSH host key');
      assert.ok((await dialog.getText()).includes(fingerprint), `the dialog shows ${fingerprint}`);
      await shot('ssh-host-key-question');
      await w.click('.dialog button', 'Refuse');
      await w.waitNotice(`host key for 127.0.0.1:${port} was not trusted`, { error: true });
      assert.ok(!fs.existsSync(path.join(w.dir, 'home', '.ssh', 'known_hosts')), 'a refused key is not recorded');

      // A recorded key that differs from the server's is refused without a question.
      fs.mkdirSync(path.join(w.dir, 'home', '.ssh'), { recursive: true });
      const other = fs.readFileSync(path.join(dir, 'other.pub'), 'utf8').split(' ').slice(0, 2).join(' ');
      fs.writeFileSync(path.join(w.dir, 'home', '.ssh', 'known_hosts'), `[127.0.0.1]:${port} ${other}\n`);
      await new Promise((r) => setTimeout(r, 200));
      await w.click('li.conn[data-connection="Behind SSH"] button.small', 'Connect');
      await w.waitNotice('does not match the one recorded in known_hosts', { error: true });
      assert.equal((await w.driver.findElements(By.css('.dialog'))).length, 0);
    } finally {
      server.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('keeps tags in the catalogue: create, rename, tag a connection, filter by tag, and adopt older free text', async () => {
    const store = path.join(w.dataDir(), 'quorvelin.db');
    await w.click('.catalogue .toolbar summary[aria-label="More catalogue actions"]');
    await w.click('.catalogue .toolbar .menu-items button', 'Manage tags');
    await w.find('.dialog .tags-table tr[data-tag="Production"]');
    await w.type('.dialog input[name=tagLabel]', 'Team A');
    await w.click('.dialog .tag-new button[type=submit]', 'Create tag');
    await w.find('.dialog .tags-table tr[data-tag="Team A"]');
    await w.type('.dialog input[aria-label="Label of Staging"]', 'Pre-production');
    await w.click('.dialog tr[data-tag="Staging"] button', 'Save');
    await w.find('.dialog .tags-table tr[data-tag="Pre-production"]');
    assert.equal(sqlite(store, "SELECT color FROM connection_tags WHERE id = 'tag-staging' AND label = 'Pre-production'"), '#f59e0b');
    await shot('tags-catalogue');
    await w.click('.dialog .buttons button', 'Close');

    // Tag Shop as production from its form.
    await w.click('li.conn[data-connection="Shop"] > .tree-row summary');
    await w.click('li.conn[data-connection="Shop"] .menu-items button', 'Edit');
    const add = await w.find('.dialog select[aria-label="Add a tag"]');
    await add.findElement(By.css('option[value="tag-production"]')).click();
    await w.find('.dialog .tag-chips .tag', 'Production');
    await shot('connection-form-tags');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Shop"] > .tree-row .tag', 'Production');
    assert.equal(sqlite(store, "SELECT tags FROM connections WHERE name = 'Shop'"), '["tag-production"]');

    // Filtering by the tag leaves only the tagged connection.
    const filter = await w.find('.catalogue select.tag-filter');
    await filter.findElement(By.css('option[value="tag-production"]')).click();
    await w.find('li.conn[data-connection="Shop"]');
    const shown = await w.eval(`return Array.from(document.querySelectorAll('li.conn')).map((l) => l.dataset.connection);`);
    assert.deepEqual(shown, ['Shop']);
    await shot('catalogue-filtered-by-tag');
    await filter.findElement(By.css('option[value=""]')).click();
    await w.find('li.conn[data-connection="Big"]');

    // A connection saved with free-text tags (as older pages did) shows them, and its
    // next save turns them into catalogue tags: the existing one by label, a new one otherwise.
    await w.eval(`return window.__QV__.invoke('connections_create', { data: { name: 'Legacy', type: 'sqlite', config: { type: 'sqlite', filePath: arguments[0] }, tags: ['team a', 'Billing'] } });`, shop);
    await w.click('.catalogue .toolbar button', 'New group');
    await w.type('.dialog input[name=groupName]', 'Archive');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Legacy"] > .tree-row .tag.tag-text', 'Billing');
    await w.click('li.conn[data-connection="Legacy"] > .tree-row summary');
    await w.click('li.conn[data-connection="Legacy"] .menu-items button', 'Edit');
    await w.find('.dialog .tag-chips .tag.tag-text', 'team a');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Legacy"] > .tree-row .tag:not(.tag-text)', 'Billing');
    const teamA = sqlite(store, "SELECT id FROM connection_tags WHERE label = 'Team A'");
    const billing = sqlite(store, "SELECT id FROM connection_tags WHERE label = 'Billing'");
    assert.match(billing, /^tag-[0-9a-f-]{36}$/);
    assert.equal(sqlite(store, "SELECT tags FROM connections WHERE name = 'Legacy'"), JSON.stringify([teamA, billing]));

    // Deleting a tag takes it off every connection's row in the tree.
    await w.click('.catalogue .toolbar summary[aria-label="More catalogue actions"]');
    await w.click('.catalogue .toolbar .menu-items button', 'Manage tags');
    await w.eval('window.confirm = () => true;');
    await w.click('.dialog tr[data-tag="Billing"] button.danger', 'Delete');
    await eventually(() => w.driver.findElements(By.css('.dialog tr[data-tag="Billing"]')), (rows) => rows.length === 0);
    await w.click('.dialog .buttons button', 'Close');
    const chips = await eventually(() => w.eval(`return Array.from(document.querySelectorAll('li.conn[data-connection="Legacy"] > .tree-row .tag')).map((t) => t.textContent);`), same(['Team A']));
    assert.deepEqual(chips, ['Team A']);
  });

  it('moves connections and groups by dragging them in the tree', async () => {
    const store = path.join(w.dataDir(), 'quorvelin.db');
    const groupOf = (name) => sqlite(store, `SELECT coalesce((SELECT g.name FROM connection_groups g WHERE g.id = c.group_id), '-') FROM connections c WHERE c.name = '${name}'`);
    const label = (conn) => w.find(`li.conn[data-connection="${conn}"] > .tree-row .drag-handle`);
    const groupRow = (group) => w.find(`li.group[data-group="${group}"] > .tree-row`);
    // A real pointer gesture: press, move in steps, release.
    const dragTo = async (from, to, { hold, y = 0 } = {}) => {
      const a = w.driver.actions({ async: true });
      await a.move({ origin: from }).press().move({ origin: from, x: 10, y: 4, duration: 100 }).move({ origin: to, y, duration: 300 }).perform();
      if (hold) await hold();
      await w.driver.actions({ async: true }).move({ origin: to, y, duration: 50 }).release().perform();
    };

    // A connection dropped on a group goes into it.
    await dragTo(await label('Big'), await groupRow('Archive'), {
      hold: async () => {
        await w.find('li.group[data-group="Archive"] > .tree-row.drop-over');
        await w.find('.drop-root', 'top level');
        await shot('catalogue-dragging');
      },
    });
    // The move is stored before the group is opened, so the expand is not raced by it.
    assert.equal(await eventually(() => groupOf('Big'), (g) => g === 'Archive'), 'Archive');
    await w.click('li.group[data-group="Archive"] button[aria-label="Expand Archive"]');
    await w.find('li.group[data-group="Archive"] li.conn[data-connection="Big"]');

    // A connection dropped on another is placed before it, in that one's group.
    await dragTo(await label('Legacy'), await label('Big'));
    await w.find('li.group[data-group="Archive"] li.conn[data-connection="Legacy"]');
    assert.equal(sqlite(store, "SELECT group_concat(name, ',') FROM (SELECT c.name FROM connections c JOIN connection_groups g ON g.id = c.group_id WHERE g.name = 'Archive' ORDER BY c.order_index)"), 'Legacy,Big');
    const shown = await w.eval(`return Array.from(document.querySelectorAll('li.group[data-group="Archive"] li.conn')).map((l) => l.dataset.connection);`);
    assert.deepEqual(shown, ['Legacy', 'Big']);

    // A group dropped on a group goes under it; under its own descendant the core refuses.
    await w.click('.catalogue .toolbar button', 'New group');
    await w.type('.dialog input[name=groupName]', 'Old');
    await w.click('.dialog button[type=submit]', 'Save');
    await dragTo(await w.find('li.group[data-group="Old"] > .tree-row .drag-handle'), await groupRow('Archive'));
    await w.find('li.group[data-group="Archive"] li.group[data-group="Old"]');
    assert.equal(sqlite(store, "SELECT p.name FROM connection_groups g JOIN connection_groups p ON p.id = g.parent_id WHERE g.name = 'Old'"), 'Archive');
    await dragTo(await w.find('li.group[data-group="Archive"] > .tree-row .drag-handle'), await groupRow('Old'));
    await w.waitNotice('Cannot move a group under its own descendant', { error: true });
    assert.equal(sqlite(store, "SELECT count(*) FROM connection_groups WHERE name = 'Archive' AND parent_id IS NULL"), '1');

    // A group dropped on the top edge of another goes before it, at that one's level.
    const archive = await groupRow('Archive');
    const { height } = await archive.getRect();
    await dragTo(await w.find('li.group[data-group="Old"] > .tree-row .drag-handle'), archive, {
      y: -Math.floor(height / 2) + 3,
      hold: async () => { await w.find('li.group[data-group="Archive"] > .tree-row.drop-before'); },
    });
    await w.find('ul.tree.root > li.group[data-group="Old"]');
    assert.equal(sqlite(store, "SELECT group_concat(name, ',') FROM (SELECT name FROM connection_groups WHERE parent_id IS NULL ORDER BY order_index)"), 'Old,Archive');
    const tops = await w.eval(`return Array.from(document.querySelectorAll('ul.tree.root > li.group')).map((l) => l.dataset.group);`);
    assert.deepEqual(tops, ['Old', 'Archive']);

    // The strip below the tree takes a connection back to the top level; a plain click is still a click.
    const from = await label('Big');
    await w.driver.actions({ async: true }).move({ origin: from }).press().move({ origin: from, x: 10, y: 4, duration: 100 }).perform();
    const strip = await w.find('.drop-root');
    await w.driver.actions({ async: true }).move({ origin: strip, duration: 300 }).release().perform();
    await w.find('ul.tree.root > li.conn[data-connection="Big"]');
    assert.equal(groupOf('Big'), '-');

    // The top level is one list: a group dropped on an ungrouped connection goes right
    // before it, and the tree draws groups and connections in the store's one order.
    await dragTo(await w.find('li.group[data-group="Old"] > .tree-row .drag-handle'), await label('Shop'));
    const rootOrder = () => w.eval(`return Array.from(document.querySelectorAll('ul.tree.root > li')).map((l) => l.dataset.group ?? l.dataset.connection);`);
    const stored = () => sqlite(store, "SELECT group_concat(name, ',') FROM (SELECT name FROM (SELECT name, order_index, 0 AS kind FROM connections WHERE group_id IS NULL UNION ALL SELECT name, order_index, 1 FROM connection_groups WHERE parent_id IS NULL) ORDER BY order_index, kind)");
    const tops2 = await eventually(rootOrder, (tops) => tops.indexOf('Old') + 1 === tops.indexOf('Shop'));
    assert.equal(tops2.indexOf('Old') + 1, tops2.indexOf('Shop'), tops2.join(','));
    assert.equal(await eventually(() => stored(), (s) => s === tops2.join(',')), tops2.join(','));
    await (await label('Shop')).click();
    await w.find('li.conn[data-connection="Shop"] > .tree-row.selected');
  });

  it('exports the connections to a chosen file and imports them back from one', async () => {
    const exported = path.join(files, 'exported.json');
    await w.click('.catalogue .toolbar summary[aria-label="More catalogue actions"]');
    await w.click('.catalogue .toolbar .menu-items button', 'Export connections');
    await w.type('.dialog input[name=exportPassword]', 'correct horse');
    // A cancelled chooser writes nothing and keeps the dialog.
    const answered = w.choosersAnswered();
    await w.click('.dialog button[type=submit]', 'Save to a file');
    await w.waitChoosers(answered + 1);
    await w.find('.dialog button[type=submit]', 'Save to a file');
    assert.ok(!fs.existsSync(exported));
    fs.writeFileSync(chooser, exported + '\n');
    await w.click('.dialog button[type=submit]', 'Save to a file');
    await w.waitNotice(`Saved the connections to ${exported}`);
    const envelope = JSON.parse(fs.readFileSync(exported, 'utf8'));
    assert.equal(typeof envelope, 'object');
    // The SSH connection's password travels enciphered only.
    assert.ok(!fs.readFileSync(exported, 'utf8').includes('"pw"'), 'no secret in clear');

    // Only what the person picked is reachable to the file calls.
    const refused = await w.eval(`return window.__QV__.invoke('plugin:fs|read_text_file', { path: arguments[0] }).then(() => 'read', (e) => String(e));`, shop);
    assert.match(refused, /forbidden path/);

    // Delete a connection, then bring it back from the file.
    await w.eval('window.confirm = () => true;');
    await w.click('li.conn[data-connection="Shop (read-only)"] > .tree-row summary');
    await w.click('li.conn[data-connection="Shop (read-only)"] .menu-items button', 'Delete');
    const left = await eventually(() => w.driver.findElements(By.css('li.conn[data-connection="Shop (read-only)"]')), (found) => found.length === 0);
    assert.equal(left.length, 0);
    await w.click('.catalogue .toolbar summary[aria-label="More catalogue actions"]');
    await w.click('.catalogue .toolbar .menu-items button', 'Import connections');
    await w.click('.dialog .import-sources button', 'Open a file');
    await w.waitText('.dialog .import-source', `From ${exported}`);
    await w.type('.dialog input[name=importPassword]', 'wrong password');
    await w.click('.dialog button[type=submit]', 'Import');
    await w.find('.dialog p.error[role=alert]');
    await shot('import-from-file');
    await w.type('.dialog input[name=importPassword]', 'correct horse');
    await w.click('.dialog button[type=submit]', 'Import');
    await w.waitNotice('Connections: 1 imported');
    await w.find('li.conn[data-connection="Shop (read-only)"]');
    const store = path.join(w.dataDir(), 'quorvelin.db');
    // The file carries the engine's read-only setting (the saved flag beside it stays behind).
    assert.equal(sqlite(store, "SELECT json_extract(config, '$.readonly') FROM connections WHERE name = 'Shop (read-only)'"), '1');
    assert.equal(sqlite(store, "SELECT count(*) FROM connections WHERE name = 'Shop'"), '1');
    fs.writeFileSync(chooser, '');
  });

  it('opens the settings page with Ctrl+,', async () => {
    await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, ','));
    const page = await w.find('section.settings');
    await w.waitText('section.settings .about', 'Version');
    await w.waitText('section.settings .settings-table', 'logging.level');
    assert.match(await page.getText(), /logging\.level/);
    await shot('settings');
    await w.click('section.settings .toolbar button', 'Close');
  });
});
