// SQL Server backups through the window for a server in a local Docker container:
// the scripted TDS server (tests/peers/tds, over TLS as the form's connection
// asks) stands in for SQL Server, and a scripted `docker` first on the window's
// PATH keeps each container as a folder (`cp` copies, `exec` removes or opens up
// a file there). The journey plays the server's part: it writes the .bak that
// BACKUP names inside the container. A real daemon is proven by the
// integration test integration_docker; here, what the dialogs send and show: the
// container options, the result, and a restore into a database named in the
// target picker, which lists the server's own.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor, which } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const files = tempDir('qv-e2e-backups-mssql-');
const chooser = path.join(files, 'chooser');
const root = path.join(files, 'docker');
const records = path.join(files, 'record.jsonl');
const conn = 'li.conn[data-connection="Sales"]';
let peer = null;

const FAKE_DOCKER = `#!/usr/bin/env node
const fs = require('fs'), path = require('path');
const root = process.env.FAKE_ROOT, a = process.argv.slice(2);
fs.appendFileSync(path.join(root, 'calls'), a.join('|') + '\\n');
const inside = (c, p) => path.join(root, 'containers', c, p);
const map = (p) => (p.startsWith('/') ? p : inside(p.slice(0, p.indexOf(':')), p.slice(p.indexOf(':') + 1)));
if (a[0] === 'cp') {
  const [from, to] = [map(a[1]), map(a[2])];
  if (!fs.existsSync(from)) { process.stderr.write('Error: No such container:path: ' + a[1] + '\\n'); process.exit(1); }
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
} else if (a[0] === 'exec') {
  const file = inside(a[3], a[a.length - 1]);
  if (a[4] === 'rm') fs.rmSync(file, { force: true });
  if (a[4] === 'chmod') fs.chmodSync(file, 0o644);
}
`;

const column = (name) => ({ name, type: 'nvarchar', nullable: true, length: 260 });
const done = { done: { status: 0x10, count: 0 } };
const rows = (names, values) => [{ columns: names.map(column) }, ...values.map((row) => ({ row })), done];

function scenario(certs) {
  return {
    prelogin: { encryption: 1 },
    tls: certs,
    responses: [
      // Time for the journey to write the file the statement names.
      { match: "TO DISK = N'/tmp/quorvelin-backup-", items: [{ pause: 4000 }, done] },
      { match: 'sys.databases', items: rows(['name'], [['app'], ['sales']]) },
      { match: "HEADERONLY FROM DISK = N'/tmp/quorvelin-restore-", items: rows(['BackupName', 'DatabaseName'], [['set 1', 'sales']]) },
      { match: "SERVERPROPERTY('InstanceDefaultDataPath')", items: rows(['path'], [['/var/opt/mssql/data']]) },
      { match: "FILELISTONLY FROM DISK = N'/tmp/quorvelin-restore-", items: rows(['LogicalName', 'PhysicalName', 'Type'], [['sales', '/d/s.mdf', 'D'], ['sales_log', '/d/s.ldf', 'L']]) },
    ],
  };
}

const batches = () => (fs.existsSync(records) ? fs.readFileSync(records, 'utf8') : '').split('\n').filter(Boolean)
  .map((l) => JSON.parse(l)).filter((r) => r.kind === 'batch' && r.sql !== 'SELECT 1').map((r) => r.sql);
const calls = () => (fs.existsSync(path.join(root, 'calls')) ? fs.readFileSync(path.join(root, 'calls'), 'utf8') : '').split('\n').filter(Boolean);
const containerFiles = () => {
  const tmp = path.join(root, 'containers', 'qv-sql', 'tmp');
  return fs.existsSync(tmp) ? fs.readdirSync(tmp) : [];
};

async function startPeer() {
  const certs = { key: path.join(files, 'key.pem'), cert: path.join(files, 'cert.pem') };
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', certs.key, '-out', certs.cert,
    '-days', '2', '-subj', '/CN=127.0.0.1'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  fs.writeFileSync(path.join(files, 'scenario.json'), JSON.stringify(scenario(certs)));
  const portFile = path.join(files, 'port');
  const child = spawn(which('node'), [path.resolve(import.meta.dirname, '../../tds/server.js'), '--scenario', path.join(files, 'scenario.json'),
    '--port-file', portFile, '--record', records], { stdio: 'ignore' });
  const port = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 'the TDS server');
  return { port: Number(port), stop: () => child.kill() };
}

async function openMenu(action) {
  await w.click(`${conn} summary[aria-label="Actions for Sales"]`);
  await w.click(`${conn} .menu-items button`, action);
  await w.find('.dialog');
}

const choosePath = (file, field) => steps.choosePath(w, chooser, file, field);

async function nameContainer(action) {
  await w.click('.dialog input[name=mssqlCopyToHost]');
  await w.find('.dialog label', action);
  await w.type('.dialog input[name=mssqlContainer]', 'qv-sql');
}

describe('a SQL Server in a Docker container, backed up and restored in the window', { timeout: 300000 }, () => {
  before(async () => {
    if (!which('openssl')) return;
    peer = await startPeer();
    fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
    fs.writeFileSync(path.join(root, 'bin', 'docker'), FAKE_DOCKER, { mode: 0o755 });
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser, FAKE_ROOT: root, PATH: `${path.join(root, 'bin')}:${process.env.PATH}` });
    await w.find('nav.catalogue .toolbar');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=mssql]')).click();
    await w.type('.dialog input[name=name]', 'Sales');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', String(peer.port));
    await w.type('.dialog input[name=database]', 'sales');
    await w.type('.dialog input[name=username]', 'sa');
    await w.type('.dialog input[name=password]', 'S3cret!pw');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find(conn);
    await w.eval('window.confirm = () => true;');
  });

  after(async () => {
    await w.stop();
    peer?.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('copies the .bak out of the named container, then restores it into a database named in the picker', async (t) => {
    if (!steps.needs(t, !!peer, 'openssl for the TDS server\'s certificate')) return;
    const file = path.join(files, 'sales.bak');
    await openMenu('Back up');
    await nameContainer('Copy .bak from local docker container to host');
    await choosePath(file, 'backupPath');
    await w.click('.dialog button.primary', 'Back up');
    const statement = await waitFor(() => batches().find((b) => b.startsWith('BACKUP DATABASE [sales]')), 'the BACKUP statement');
    const serverPath = /N'(\/tmp\/quorvelin-backup-[0-9a-f-]{36}\.bak)'/.exec(statement)?.[1];
    assert.ok(serverPath, statement);
    assert.equal(statement, `BACKUP DATABASE [sales] TO DISK = N'${serverPath}' WITH INIT`);
    // The server's write, inside the container.
    fs.mkdirSync(path.join(root, 'containers', 'qv-sql', 'tmp'), { recursive: true });
    fs.writeFileSync(path.join(root, 'containers', 'qv-sql', serverPath), 'TAPE backup set');
    await w.waitText('.dialog .ok', 'Backed up to ' + file, 60000);
    const shown = await (await w.find('.dialog .backup-warning')).getText();
    assert.ok(!shown.includes("SQL Server's own filesystem"), shown);
    await shot('mssql-backup-done');
    await w.click('.dialog .buttons button', 'Close');
    assert.equal(fs.readFileSync(file, 'utf8'), 'TAPE backup set');
    assert.deepEqual(calls().filter((c) => !c.startsWith('ps|')).map((c) => c.replace(/\.sales\.bak\.qv-[a-z0-9]{10}\.part/, '<staging>')), [
      `cp|qv-sql:${serverPath}|${files}/<staging>`,
      `exec|-u|0|qv-sql|rm|-f|${serverPath}`,
    ]);
    assert.deepEqual(containerFiles(), []);

    await openMenu('Restore');
    // The picker lists the server's databases, and names a new one for the restore to make.
    await w.find('.dialog select[name=restoreTarget] option[value="app"]');
    await w.find('.dialog table.backup-history');
    await choosePath(file, 'restorePath');
    await nameContainer('Copy the .bak into a local docker container');
    await w.type('.dialog input[name=newDatabase]', 'sales copy');
    await w.click('.dialog .restore-target button', 'Use');
    await w.find('.dialog .restore-target .hint', 'made by the restore');
    await w.waitValue('.dialog select[name=restoreTarget]', 'sales copy');
    const before = batches().length;
    await w.click('.dialog button.primary', 'Restore');
    await w.waitText('.dialog .ok', 'Restored from ' + file, 60000);
    await w.find('.dialog .backup-warning', "overwrites database 'sales copy' in place");
    await shot('mssql-restore-done');
    await w.click('.dialog .buttons button', 'Close');
    const restore = batches().slice(before).find((b) => b.startsWith('RESTORE DATABASE'));
    const copyPath = /N'(\/tmp\/quorvelin-restore-[0-9a-f-]{36}\.bak)'/.exec(restore ?? '')?.[1];
    assert.ok(copyPath, JSON.stringify(batches().slice(before)));
    assert.equal(restore, `RESTORE DATABASE [sales copy] FROM DISK = N'${copyPath}' WITH REPLACE, MOVE N'sales' TO `
      + "N'/var/opt/mssql/data/sales_copy.mdf', MOVE N'sales_log' TO N'/var/opt/mssql/data/sales_copy_log.ldf'");
    assert.deepEqual(calls().slice(-3), [
      `cp|${file}|qv-sql:${copyPath}`, `exec|-u|0|qv-sql|chmod|644|${copyPath}`, `exec|-u|0|qv-sql|rm|-f|${copyPath}`,
    ]);
    assert.deepEqual(containerFiles(), []);
  });
});
