// PostgreSQL and MariaDB backups through the window: a pgbench database backed up
// with the bar moving table by table, a dump held by a lock cancelled with no
// tool left, a restore into a database created from the dialog; and a MariaDB
// round trip into a new database with a backtick in its name.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Window, tempDir } from './harness.js';
import { mariadbAvailable, postgresBin, psqlOver, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const files = tempDir('qv-e2e-sqlbackups-');
const chooser = path.join(files, 'chooser');

async function openMenu(name, action) {
  const row = `li.conn[data-connection="${name}"]`;
  await w.click(`${row} summary[aria-label="Actions for ${name}"]`);
  await w.click(`${row} .menu-items button`, action);
  await w.find('.dialog');
}

// The restore dialog grows as its database list and history arrive, moving its
// buttons: wait for both before clicking.
async function settledRestore(database) {
  await w.find(`.dialog select[name=restoreTarget] option[value="${database}"]`);
  await w.find('.dialog table.backup-history');
}

const choosePath = (file, field) => steps.choosePath(w, chooser, file, field);

// Every value the bar shows, recorded in the page while the job runs.
async function recordBar() {
  await w.eval(`window.__bar = [];
    window.__barTimer = setInterval(() => {
      const p = document.querySelector('.dialog .transfer-progress progress');
      if (p && p.hasAttribute('value')) window.__bar.push(Number(p.value));
    }, 20);`);
}
async function barValues() {
  return w.eval('clearInterval(window.__barTimer); return window.__bar;');
}

// Running processes named `tool` whose arguments name this port (read from /proc).
function toolsOnPort(tool, port) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === tool && argv.includes(String(port))) found.push(pid);
    } catch { /* gone meanwhile */ }
  }
  return found;
}

async function createTarget(name) {
  await w.type('.dialog input[name=newDatabase]', name);
  await w.click('.dialog .restore-target button', 'Create');
  await w.waitValue('.dialog select[name=restoreTarget]', name);
}

describe('PostgreSQL and MariaDB backups in the window', { timeout: 600000 }, () => {
  before(async () => {
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
    await w.eval('window.confirm = () => true;');
  });

  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('backs up pgbench table by table, cancels a held dump and restores into a new database', async (t) => {
    const bin = postgresBin();
    if (!steps.needs(t, !!bin && fs.existsSync(path.join(bin, 'pgbench')) && fs.existsSync('/usr/lib/postgresql/15/bin/pg_dump'), 'PostgreSQL 15 with pgbench')) return;
    const pg = await startPostgres();
    try {
      pg.psql('CREATE DATABASE warehouse');
      const bench = spawnSync(path.join(bin, 'pgbench'), ['-i', '-s', '10', '-q', '-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, 'warehouse'],
        { encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password } });
      assert.equal(bench.status, 0, bench.stderr);
      await steps.createServerConnection(w, 'postgresql', 'Warehouse', pg, 'warehouse');

      const dump = path.join(files, 'warehouse.dump');
      await openMenu('Warehouse', 'Back up');
      await w.find('.dialog .backup-tools p[data-ready=true]', 'Using pg_dump 15.', 30000);
      await choosePath(dump, 'backupPath');
      await recordBar();
      await w.click('.dialog button.primary', 'Back up');
      await w.waitText('.dialog .ok', 'Backed up to ' + dump, 120000);
      const seen = (await barValues()).filter((v) => v > 0 && v < 100);
      // The accounts table holds nearly all rows: the bar jumps as it is dumped.
      assert.ok(new Set(seen).size >= 2, `the bar showed ${JSON.stringify([...new Set(seen)])}`);
      await shot('pg-backup-done');
      await w.click('.dialog .buttons button', 'Close');
      assert.ok(fs.statSync(dump).size > 1000000);

      // A session holding a table locked keeps pg_dump waiting until Cancel.
      const holder = spawn('psql', ['-X', '-q', '-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, '-d', 'warehouse'],
        { stdio: ['pipe', 'ignore', 'ignore'], env: { ...process.env, PGPASSWORD: pg.password } });
      holder.stdin.write('BEGIN;\nLOCK TABLE pgbench_history IN ACCESS EXCLUSIVE MODE;\n');
      try {
        for (let i = 0; i < 50 && pg.psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted AND locktype = 'relation' AND database = (SELECT oid FROM pg_database WHERE datname = 'warehouse')") === '0'; i++) {
          await new Promise((r) => setTimeout(r, 100));
        }
        await openMenu('Warehouse', 'Back up');
        const held = path.join(files, 'held.dump');
        // The tools section arrives after the dialog and moves its buttons: wait for it.
        await w.find('.dialog .backup-tools p[data-ready=true]', 'Using pg_dump 15.', 30000);
        await choosePath(held, 'backupPath');
        await w.click('.dialog button.primary', 'Back up');
        await w.find('.dialog .transfer-progress');
        for (let i = 0; i < 100 && pg.psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump' AND wait_event_type = 'Lock'") !== '1'; i++) {
          await new Promise((r) => setTimeout(r, 100));
        }
        await w.click('.dialog .buttons button', 'Cancel');
        await w.waitText('.dialog [role=alert]', 'Cancelled', 30000);
        await w.find('.dialog table.backup-history tr[data-status=cancelled]');
        await shot('pg-backup-cancelled');
        await w.click('.dialog .buttons button', 'Close');
        // The tool itself is gone at once (its server session waits on the lock until the holder ends).
        assert.deepEqual(toolsOnPort('pg_dump', pg.port), []);
        assert.equal(fs.existsSync(held), false);
      } finally {
        holder.stdin.end();
        holder.kill();
      }
      let left = '1';
      for (let i = 0; i < 100 && left !== '0'; i++) {
        left = pg.psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pg_dump'");
        if (left !== '0') await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal(left, '0', 'a pg_dump session outlived its lock holder');

      await openMenu('Warehouse', 'Restore');
      await settledRestore('warehouse');
      await choosePath(dump, 'restorePath');
      await createTarget('copy"of');
      await w.click('.dialog button.primary', 'Restore');
      await w.waitText('.dialog .ok', 'Restored from ' + dump, 180000);
      await shot('pg-restore-done');
      await w.click('.dialog .buttons button', 'Close');
      const totals = (db) => psqlOver(pg, db, 'SELECT count(*), sum(abalance) FROM pgbench_accounts');
      assert.equal(totals('copy"of'), totals('warehouse'));
      assert.equal(totals('copy"of').split('|')[0], '1000000');
    } finally {
      await pg.stop();
    }
  });

  it('round-trips a MariaDB database into a new one named with a backtick', async (t) => {
    if (!steps.needs(t, mariadbAvailable() && !!spawnSync('which', ['mariadb-dump']).stdout.length, 'MariaDB with mariadb-dump')) return;
    const maria = await startMariadb();
    try {
      maria.sql(`CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(40), price DECIMAL(8,2));
        INSERT INTO shop.items VALUES (1, 'tea', 2.50), (2, 'it''s', 0.01), (3, NULL, 9.99);`);
      await steps.createServerConnection(w, 'mariadb', 'Maria', maria, 'shop');
      const file = path.join(files, 'shop.sql');
      await openMenu('Maria', 'Back up');
      await choosePath(file, 'backupPath');
      await w.click('.dialog button.primary', 'Back up');
      await w.waitText('.dialog .ok', 'Backed up to ' + file, 60000);
      await w.click('.dialog .buttons button', 'Close');

      await openMenu('Maria', 'Restore');
      await settledRestore('shop');
      await choosePath(file, 'restorePath');
      await w.find('.dialog .restore-warning', 'not transactional');
      await createTarget('shop`copy');
      await w.click('.dialog button.primary', 'Restore');
      await w.waitText('.dialog .ok', 'Restored from ' + file, 60000);
      await shot('mariadb-restore-done');
      await w.click('.dialog .buttons button', 'Close');
      const sum = (db) => maria.sql(`CHECKSUM TABLE \`${db.replace(/`/g, '``')}\`.items`).split('\t')[1];
      assert.equal(sum('shop`copy'), sum('shop'));
    } finally {
      await maria.stop();
    }
  });
});
