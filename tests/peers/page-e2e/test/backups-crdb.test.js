// A CockroachDB backup and restore through the window against the scripted wire
// server (tests/peers/pgwire): the dialog's collection goes into the BACKUP
// statement, the backup stays on the node and says so, and a restore over an
// existing database asks first and then drops and restores it. The server
// answers scripted texts; it proves what the window sends, not what a cluster does.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const files = tempDir('qv-e2e-backups-crdb-');
const chooser = path.join(files, 'chooser');
const conn = 'li.conn[data-connection="Crdb"]';
const peerScript = path.resolve(import.meta.dirname, '../../pgwire/server.js');
let peer = null;

const job = (status) => ({ columns: [{ name: 'job_id', type: 20 }, { name: 'status', type: 25 }], rows: [['5', status]] });
const names = (...values) => ({ columns: [{ name: 'database_name', type: 25 }], rows: values.map((v) => [v]) });
const started = { columns: [{ name: 'job_id', type: 20 }], rows: [['5']] };

async function startPeer() {
  const scenario = path.join(files, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ statements: [
    { pattern: 'BACKUP DATABASE .*', ...started },
    { pattern: 'RESTORE DATABASE .*', ...started },
    { sql: 'SHOW JOB 5', sequence: [job('running'), job('succeeded')] },
    { sql: "SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN 'nodelocal://1/backups/shop']", ...names('shop') },
    { sql: "SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', 'postgres') ORDER BY 1", ...names('shop') },
    { pattern: 'DROP DATABASE .*' },
  ] }));
  const portFile = path.join(files, 'port');
  const record = path.join(files, 'record.jsonl');
  const child = spawn(process.execPath, [peerScript, '--scenario', scenario, '--port-file', portFile, '--record', record], { stdio: 'ignore' });
  await waitFor(() => fs.existsSync(portFile), 'the wire server', 10000);
  return {
    child, port: Number(fs.readFileSync(portFile, 'utf8')),
    statements: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [])
      .filter((r) => r.kind === 'statement').map((r) => r.sql),
  };
}

async function openMenu(action) {
  await w.click(`${conn} summary[aria-label="Actions for Crdb"]`);
  await w.click(`${conn} .menu-items button`, action);
  await w.find('.dialog');
}

describe('a CockroachDB backup and restore in the window', { timeout: 300000 }, () => {
  before(async () => {
    peer = await startPeer();
    // A `docker` that finds no container, so the machine's own is never asked.
    fs.mkdirSync(path.join(files, 'bin'));
    fs.writeFileSync(path.join(files, 'bin/docker'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser, PATH: `${path.join(files, 'bin')}:${process.env.PATH}` });
    await w.find('nav.catalogue .toolbar');
    await w.eval('window.confirm = () => true;');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=cockroachdb]')).click();
    await w.type('.dialog input[name=name]', 'Crdb');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', String(peer.port));
    await w.type('.dialog input[name=database]', 'shop');
    await w.type('.dialog input[name=username]', 'root');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find(conn);
  });

  after(async () => {
    await w.stop();
    peer?.child.kill('SIGTERM');
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('backs up into a named collection and restores it over the existing database after asking', async () => {
    await openMenu('Back up');
    await w.waitValue('.dialog select[name=backupFormat]', 'crdb');
    await w.type('.dialog input[name=backupPath]', path.join(files, 'pulled'));
    await w.type('.dialog input[name=crdbCollection]', 'backups/shop');
    await w.click('.dialog button.primary', 'Back up');
    await w.waitText('.dialog .ok', 'Backed up to nodelocal://1/backups/shop', 60000);
    await w.find('.dialog .backup-warning', "the SST directory is on the CockroachDB node at 'nodelocal://1/backups/shop'");
    await w.find('.dialog table.backup-history tr[data-status=success] td', 'nodelocal://1/backups/shop');
    await shot('crdb-backup-done');
    await w.click('.dialog .buttons button', 'Close');
    assert.deepEqual(peer.statements().filter((s) => s.startsWith('BACKUP')),
      ["BACKUP DATABASE \"shop\" INTO 'nodelocal://1/backups/shop' AS OF SYSTEM TIME '-10s' WITH DETACHED"]);
    assert.equal(fs.existsSync(path.join(files, 'pulled')), false);

    await openMenu('Restore');
    await w.type('.dialog input[name=crdbRestoreCollection]', 'nodelocal://1/backups/shop');
    await w.click('.dialog button.primary', 'Restore');
    await w.waitText('.dialog .ok', 'Restored from nodelocal://1/backups/shop in', 60000);
    await w.find('.dialog .backup-warning', "dropped and recreated database 'shop'");
    await shot('crdb-restore-done');
    await w.click('.dialog .buttons button', 'Close');
    assert.deepEqual(peer.statements().filter((s) => s.startsWith('DROP') || s.startsWith('RESTORE')), [
      'DROP DATABASE "shop" CASCADE',
      "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/backups/shop' WITH DETACHED",
    ]);
  });
});
