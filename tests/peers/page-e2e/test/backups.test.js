// Backups and restores of a SQLite connection through the window: both formats
// with the bar and the history, both restores checked with sqlite3's own digest,
// a copy held up by a writer's lock cancelled without leaving a file, and the
// PostgreSQL dialog's tools section with Debian's pg_dump and a path of our own.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Window, tempDir } from './harness.js';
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

async function openMenu(action) {
  await w.click(`${conn} summary[aria-label="Actions for Shop"]`);
  await w.click(`${conn} .menu-items button`, action);
  await w.find('.dialog');
}

async function choosePath(file, field) {
  fs.writeFileSync(chooser, file + '\n');
  await w.click('.dialog button', 'Choose');
  for (let i = 0; i < 50; i++) {
    if (await (await w.find(`.dialog input[name=${field}]`)).getAttribute('value') === file) return;
    await w.eval('return new Promise((r) => setTimeout(r, 100));');
  }
  assert.fail(`the chooser's ${file} did not reach the ${field} field`);
}

describe('backups and restores in the window', { timeout: 300000 }, () => {
  before(async () => {
    sqlite([shop, `CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, price REAL, img BLOB);
      INSERT INTO items (name, price, img) VALUES ('tea', 2.5, X'00ff'), ('it''s', 1e-5, NULL);
      CREATE VIRTUAL TABLE notes USING fts5(body); INSERT INTO notes VALUES ('first note');
      CREATE VIEW cheap AS SELECT * FROM items WHERE price < 2;`]);
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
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
    const restored = path.join(files, 'from-dump.db');
    sqlite([restored, `.read ${path.join(files, 'dump.sql')}`]);
    assert.equal(sqlite([restored, '.sha3sum']), digest);
  });

  it('restores the copy over the database and runs the dump as SQL', async () => {
    const digest = sqlite([path.join(files, 'copy.db'), '.sha3sum']);
    sqlite([shop, 'DELETE FROM items; DROP VIEW cheap;']);
    await w.eval('window.confirm = () => true;');
    await openMenu('Restore');
    await choosePath(path.join(files, 'copy.db'), 'restorePath');
    await w.click('.dialog button.primary', 'Restore');
    await w.waitText('.dialog .ok', 'Restored from', 60000);
    await w.click('.dialog .buttons button', 'Close');
    assert.equal(sqlite([shop, '.sha3sum']), digest);
    assert.equal(sqlite([shop, 'PRAGMA integrity_check']).trim(), 'ok');

    fs.rmSync(shop);
    await openMenu('Restore');
    await choosePath(path.join(files, 'dump.sql'), 'restorePath');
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
    await new Promise((r) => setTimeout(r, 500));
    try {
      await openMenu('Back up');
      const held = path.join(files, 'held.db');
      await choosePath(held, 'backupPath');
      await w.click('.dialog button.primary', 'Back up');
      await w.find('.dialog .transfer-progress');
      await w.eval('return new Promise((r) => setTimeout(r, 500));');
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
      await w.click('.dialog .buttons button', 'Close');
    } finally {
      await pg.stop();
    }
  });
});
