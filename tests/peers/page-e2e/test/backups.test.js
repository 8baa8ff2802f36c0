// Backups and restores of a SQLite connection through the window: both formats
// with the bar and the history, both restores checked with sqlite3's own digest,
// a copy held up by a writer's lock cancelled without leaving a file, the
// PostgreSQL dialog's tools section with Debian's pg_dump and a path of our own,
// and tool downloads from a loopback service: a signed PostgreSQL bundle and
// MongoDB's fixed release checked by the digest the test gives the window.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor } from './harness.js';
import { startPostgres } from './servers.js';
import * as steps from './steps.js';

const sqlite = (args) => {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
};

const w = new Window();
const shot = (name) => steps.shot(w, name);
const files = tempDir('qv-e2e-backups-');
const shop = path.join(files, 'shop.db');
const chooser = path.join(files, 'chooser');
const conn = 'li.conn[data-connection="Shop"]';
const www = path.join(files, 'www');
const xdgTools = () => path.join(w.dir, 'data', 'io.quorvelin.app', 'tools');
let service;

const repo = path.resolve(import.meta.dirname, '../../../..');
const py = (script, ...args) => {
  const r = spawnSync('python3', [path.join(repo, script), ...args], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
};
// A file's size as the window writes it.
const sizeText = (file) => {
  const n = fs.statSync(file).size;
  return n < 1024 ? `${n} bytes` : `${(n / 1024).toFixed(1)} KiB`;
};
const sha256 = (file) => spawnSync('sha256sum', [file], { encoding: 'utf8' }).stdout.slice(0, 64);

// The download service: a manifest signed by a fresh key offering PostgreSQL 15
// tools that hand over to Debian's own, and MongoDB's tools archive.
async function startToolService() {
  fs.mkdirSync(path.join(www, 'cli-tools'), { recursive: true });
  fs.mkdirSync(path.join(www, 'vendor'), { recursive: true });
  const pgTools = ['pg_dump', 'pg_restore', 'psql'].map((t) => ({ name: `pg15/${t}`, data: `#!/bin/sh\nexec /usr/lib/postgresql/15/bin/${t} "$@"\n` }));
  const bundle = path.join(www, 'cli-tools', 'pg15.tgz');
  py('tests/integration/tools/make_archive.py', 'tgz', bundle, JSON.stringify(pgTools));
  const mongo = path.join(www, 'vendor', 'mongodb-tools.tgz');
  py('tests/integration/tools/make_archive.py', 'tgz', mongo, JSON.stringify([
    { name: 'mongodb-database-tools-100.9.5/bin/mongodump', data: "#!/bin/sh\necho 'mongodump version: 100.9.5'\n" },
    { name: 'mongodb-database-tools-100.9.5/bin/mongorestore', data: "#!/bin/sh\necho 'mongorestore version: 100.9.5'\n" },
  ]));
  fs.writeFileSync(path.join(files, 'control.json'), '{}');
  const portFile = path.join(files, 'service-port');
  service = spawn('python3', [path.join(repo, 'tests/integration/driver/dl_server.py'), portFile, www, path.join(files, 'control.json'),
    path.join(files, 'requests.log')], { stdio: 'ignore' });
  await waitFor(() => fs.existsSync(portFile), 'the download service to listen');
  const base = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
  const manifest = path.join(www, 'cli-tools', 'manifest.json');
  fs.writeFileSync(manifest, JSON.stringify({ schemaVersion: 1, tools: { postgresql: { 15: { 'linux-x86_64': {
    url: `${base}/cli-tools/pg15.tgz`, sha256: sha256(bundle), sizeMb: 0.1, format: 'tgz', binaries: ['pg_dump', 'pg_restore', 'psql'] } } } } }));
  py('tests/integration/tools/sign.py', manifest, manifest + '.sig', path.join(files, 'key.hex'));
  return {
    QUORVELIN_CLI_TOOLS_DOWNLOAD_BASE: `${base}/cli-tools`,
    QUORVELIN_TEST_CLI_TOOLS_KEY: fs.readFileSync(path.join(files, 'key.hex'), 'utf8'),
    QUORVELIN_TEST_MONGODB_TOOLS_URL: `${base}/vendor/mongodb-tools.tgz`,
    QUORVELIN_TEST_MONGODB_TOOLS_SHA256: sha256(mongo),
  };
}

async function openMenu(action) {
  await w.click(`${conn} summary[aria-label="Actions for Shop"]`);
  await w.click(`${conn} .menu-items button`, action);
  await w.find('.dialog');
}

async function choosePath(file, field) {
  fs.writeFileSync(chooser, file + '\n');
  await w.click('.dialog button', 'Choose');
  await w.waitValue(`.dialog input[name=${field}]`, file);
}

describe('backups and restores in the window', { timeout: 300000 }, () => {
  before(async () => {
    sqlite([shop, `CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, price REAL, img BLOB);
      INSERT INTO items (name, price, img) VALUES ('tea', 2.5, X'00ff'), ('it''s', 1e-5, NULL);
      CREATE VIRTUAL TABLE notes USING fts5(body); INSERT INTO notes VALUES ('first note');
      CREATE VIEW cheap AS SELECT * FROM items WHERE price < 2;`]);
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser, ...(await startToolService()) });
    await w.find('nav.catalogue .toolbar');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    await w.find('.dialog select[name=type]');
    await w.type('.dialog input[name=name]', 'Shop');
    await w.type('.dialog input[name=filePath]', shop);
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find(conn);
  });

  after(async () => {
    await w.stop();
    service?.kill();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('backs up in both formats with the bar, the result and the history', async () => {
    const digest = sqlite([shop, '.sha3sum']);
    for (const [label, file] of [['Database file copy', 'copy.db'], ['SQL script', 'dump.sql']]) {
      await openMenu('Back up');
      await steps.pick(w, '.dialog select[name=backupFormat]', label);
      await choosePath(path.join(files, file), 'backupPath');
      await w.click('.dialog button.primary', 'Back up');
      await w.waitText('.dialog .ok', 'Backed up to ' + path.join(files, file), 60000);
      await w.find('.dialog .backup-warning', 'plaintext');
      await w.find('.dialog table.backup-history tr[data-status=success] td', path.join(files, file));
      await shot('backup-done-' + file.replace('.', '-'));
      await w.click('.dialog .buttons button', 'Close');
    }
    assert.equal(sqlite([path.join(files, 'copy.db'), '.sha3sum']), digest);

    // A file already there is replaced only once the person agrees.
    const taken = path.join(files, 'taken.db');
    fs.writeFileSync(taken, 'keep me');
    await w.eval('window.__asked = []; window.__answer = false; window.confirm = (q) => { window.__asked.push(q); return window.__answer; };');
    await openMenu('Back up');
    await steps.pick(w, '.dialog select[name=backupFormat]', 'Database file copy');
    await choosePath(taken, 'backupPath');
    await w.click('.dialog button.primary', 'Back up');
    await waitFor(() => w.eval('return window.__asked.length === 1;'), 'the question before replacing the file');
    assert.match(await w.eval('return window.__asked[0];'), /taken\.db exists already\. Replace it/);
    assert.equal(fs.readFileSync(taken, 'utf8'), 'keep me');
    assert.equal(await w.eval('return !!document.querySelector(".dialog .ok");'), false);
    await w.eval('window.__answer = true;');
    await w.click('.dialog button.primary', 'Back up');
    await w.waitText('.dialog .ok', 'Backed up to ' + taken, 60000);
    assert.equal(sqlite([taken, '.sha3sum']), digest);
    await w.click('.dialog .buttons button', 'Close');

    const restored = path.join(files, 'from-dump.db');
    sqlite([restored, `.read ${path.join(files, 'dump.sql')}`]);
    assert.equal(sqlite([restored, '.sha3sum']), digest);
  });

  it('restores the copy over the database and runs the dump as SQL', async () => {
    const digest = sqlite([path.join(files, 'copy.db'), '.sha3sum']);
    sqlite([shop, 'DELETE FROM items; DROP VIEW cheap;']);
    await w.eval('window.confirm = () => true;');
    await openMenu('Restore');
    // Before anything is read, the dialog says what the chosen file is.
    await w.type('.dialog input[name=restorePath]', path.join(files, 'nothing.db'));
    await w.waitText('.dialog .file-facts', 'No such file');
    await (await w.find('.dialog input[name=restorePath]')).clear();
    await choosePath(path.join(files, 'copy.db'), 'restorePath');
    await w.waitText('.dialog .file-facts', `SQLite database file (replaces the database), ${sizeText(path.join(files, 'copy.db'))}`);
    await shot('restore-file-facts');
    await w.click('.dialog button.primary', 'Restore');
    await w.waitText('.dialog .ok', 'Restored from', 60000);
    // A path was typed, but the restore it was for is done: Escape closes without asking.
    await w.pressKeys('Escape');
    await waitFor(() => w.eval('return !document.querySelector(".dialog");'), 'the finished dialog to close on Escape');
    assert.equal(sqlite([shop, '.sha3sum']), digest);
    assert.equal(sqlite([shop, 'PRAGMA integrity_check']).trim(), 'ok');

    fs.rmSync(shop);
    await openMenu('Restore');
    await choosePath(path.join(files, 'dump.sql'), 'restorePath');
    await w.waitText('.dialog .file-facts', `SQL script, ${sizeText(path.join(files, 'dump.sql'))}`);
    // A .sql file is run as a script.
    assert.equal(await (await w.find('.dialog input[name=restoreMode][value=sql]')).isSelected(), true);
    await w.click('.dialog button.primary', 'Restore');
    await w.waitText('.dialog .ok', 'Restored from', 60000);
    await w.find('.dialog table.backup-history tr[data-status=success] td', 'restore');
    await shot('restore-done');
    await w.click('.dialog .buttons button', 'Close');
    assert.equal(sqlite([shop, '.sha3sum']), digest);
  });

  it('cancels a copy held by a writer and keeps no file', async () => {
    // The sqlite3 shell holds an exclusive lock until its input ends.
    const holder = spawn('sqlite3', [shop], { stdio: ['pipe', 'ignore', 'ignore'] });
    holder.stdin.write('BEGIN EXCLUSIVE;\nSELECT 1;\n');
    try {
      // Held once another client cannot begin a write (the shell's own busy wait is none).
      await waitFor(() => /locked/.test(spawnSync('sqlite3', [shop, 'BEGIN IMMEDIATE; ROLLBACK;'], { encoding: 'utf8' }).stderr),
        'the writer to hold the file');
      await openMenu('Back up');
      const held = path.join(files, 'held.db');
      await choosePath(held, 'backupPath');
      await w.click('.dialog button.primary', 'Back up');
      // The copy cannot finish while the writer holds the file, so Cancel meets it running.
      await w.find('.dialog .transfer-progress');
      await w.click('.dialog .buttons button', 'Cancel');
      await w.waitText('.dialog [role=alert]', 'Cancelled', 30000);
      await w.find('.dialog table.backup-history tr[data-status=cancelled]');
      await w.click('.dialog .buttons button', 'Close');
      assert.equal(fs.existsSync(held), false);
      assert.deepEqual(fs.readdirSync(files).filter((f) => f.includes('.qv-')), []);
    } finally {
      holder.stdin.end();
      holder.kill();
    }
  });

  it('shows the PostgreSQL tools found for the server, and a path of the user\'s own', async (t) => {
    if (!fs.existsSync('/usr/lib/postgresql/15/bin/pg_dump')) { steps.needs(t, false, "Debian's pg_dump 15"); return; }
    const pg = await startPostgres();
    try {
      await steps.createServerConnection(w, 'postgresql', 'Warehouse', pg, 'postgres');
      const row = 'li.conn[data-connection="Warehouse"]';
      await w.click(`${row} summary[aria-label="Actions for Warehouse"]`);
      await w.click(`${row} .menu-items button`, 'Back up');
      await w.find('.dialog .backup-tools p[data-ready=true]', 'Using pg_dump 15.', 30000);
      await w.find('.dialog .backup-tools p', '/usr/lib/postgresql/15/bin/pg_dump');
      await shot('backup-tools-found');
      const old = path.join(files, 'old-pg_dump');
      fs.writeFileSync(old, '#!/bin/sh\necho "pg_dump (PostgreSQL) 9.6.24"\n', { mode: 0o755 });
      await w.type('.dialog input[name=toolPath]', old);
      await w.click('.dialog .backup-tools button', 'Use this tool');
      await w.find('.dialog .backup-tools p[data-ready=false]', 'pg_dump 9.6.24 is older than the server (major 15)', 30000);
      await shot('backup-tools-custom');
      // Too old: the signed service offers the tools for the server's major.
      await w.click('.dialog .backup-tools button[name=downloadTools]', 'Download pg_dump 15 (0.1 MB)');
      await w.find('.dialog .backup-tools p.ok', 'Installed 3 tool(s) successfully', 30000);
      const installed = path.join(xdgTools(), 'postgresql-15', 'pg_dump');
      assert.match(spawnSync(installed, ['--version'], { encoding: 'utf8' }).stdout, /^pg_dump \(PostgreSQL\) 15\./);
      // The path of the user's own still comes first, as they set it.
      await w.find('.dialog .backup-tools p[data-ready=false]', 'pg_dump 9.6.24 is older than the server', 30000);
      await shot('backup-tools-downloaded');
      await w.click('.dialog .buttons button', 'Close');
      // Reopened, the dialog shows the path the user set, as the core keeps it.
      await w.click(`${row} summary[aria-label="Actions for Warehouse"]`);
      await w.click(`${row} .menu-items button`, 'Back up');
      await w.find('.dialog .backup-tools p[data-ready=false]', 'pg_dump 9.6.24 is older than the server', 30000);
      let shown = '';
      for (let i = 0; i < 50 && shown !== old; i++) {
        shown = await w.eval(`return document.querySelector('.dialog input[name=toolPath]').value;`);
        if (shown !== old) await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(shown, old, 'the custom tool path is shown again');
      await shot('backup-tools-reopened');
      await w.click('.dialog .buttons button', 'Close');
    } finally {
      await pg.stop();
    }
  });

  it('downloads the missing MongoDB tools and then uses them', async () => {
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=mongodb]')).click();
    await w.type('.dialog input[name=name]', 'Docs');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', '27017');
    await w.click('.dialog button[type=submit]', 'Save');
    const row = 'li.conn[data-connection="Docs"]';
    await w.click(`${row} summary[aria-label="Actions for Docs"]`);
    await w.click(`${row} .menu-items button`, 'Back up');
    await w.find('.dialog .backup-tools p[data-ready=false]', 'mongodump was not found', 30000);
    await w.click('.dialog .backup-tools button[name=downloadTools]', 'Download mongodump 100.9.5');
    await w.find('.dialog .backup-tools p[data-ready=true]', `Using mongodump 100.9.5 at ${path.join(xdgTools(), 'mongodump')}.`, 30000);
    await w.find('.dialog .backup-tools p.ok', 'Installed 2 tool(s) successfully');
    await shot('backup-tools-mongodb-downloaded');
    assert.equal(fs.statSync(path.join(xdgTools(), 'mongorestore')).mode & 0o777, 0o755);
    await w.click('.dialog .buttons button', 'Close');
  });
});
