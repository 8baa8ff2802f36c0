// The Oracle client in the connection form: a download from a loopback service
// whose manifest is signed with a key made for this run, cancelled once, then
// finished; the installed files are checked on disk, outside the page.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor, which } from './harness.js';

const ROOT = path.resolve(import.meta.dirname, '../../../..');
const python = which('python3');
const w = new Window();
const files = tempDir('qv-e2e-oracle-');
const www = path.join(files, 'www');
const control = path.join(files, 'control.json');
// Random bytes, so the archive does not shrink and the download takes several chunks.
const library = crypto.randomBytes(256 * 1024);
const ARCHIVE = '/oracle-instantclient/ic.zip';
let server = null;

function runPython(args) {
  const r = spawnSync(python, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

// Serves the archive in chunks of `chunk` bytes every `delay` seconds.
function pace(chunk, delay) {
  fs.writeFileSync(control, JSON.stringify({ [ARCHIVE]: { mode: 'slow', chunk, delay } }));
}

async function startService() {
  const portFile = path.join(files, 'port');
  server = spawn(python, [path.join(ROOT, 'tests/integration/driver/dl_server.py'), portFile, www, control, path.join(files, 'requests.log')],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => fs.existsSync(portFile), 'the download service to listen');
  const port = Number(fs.readFileSync(portFile, 'utf8'));
  assert.ok(port > 0, 'the download service did not start');
  return `http://127.0.0.1:${port}`;
}

// The archive, and a manifest naming it, signed with a fresh key; answers the key.
function publish(base) {
  const dir = path.join(www, 'oracle-instantclient');
  fs.mkdirSync(dir, { recursive: true });
  const lib = path.join(files, 'libclntsh.so');
  fs.writeFileSync(lib, library);
  const archive = path.join(dir, 'ic.zip');
  runPython([path.join(ROOT, 'tests/integration/tools/make_archive.py'), 'zip', archive, JSON.stringify([
    { name: 'instantclient_23_5/', dir: true },
    { name: 'instantclient_23_5/libclntsh.so', file: lib },
    { name: 'instantclient_23_5/libnnz.so', data: 'companion' },
  ])]);
  const sha256 = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
  const release = { url: base + ARCHIVE, sha256, sizeMb: 0.3, format: 'zip', binaries: ['libclntsh.so'] };
  const manifest = path.join(dir, 'manifest.json');
  fs.writeFileSync(manifest, JSON.stringify({ schemaVersion: 1, tools: { 'oracle-instantclient': { 23: { 'linux-x86_64': release } } } }));
  const keyFile = path.join(files, 'key.hex');
  runPython([path.join(ROOT, 'tests/integration/tools/sign.py'), manifest, manifest + '.sig', keyFile]);
  return fs.readFileSync(keyFile, 'utf8').trim();
}

async function shot(name) {
  const { file, colours } = await w.screenshot(name);
  if (colours !== null) assert.ok(colours > 16, `${file} looks blank (${colours} colours)`);
}

const panel = 'fieldset.oracle-client';

describe('the Oracle client panel', { timeout: 300000 }, () => {
  before(async () => {
    assert.ok(python, 'python3 is needed for the download service');
    pace(4096, 0.2);
    const base = await startService();
    const key = publish(base);
    // Nothing on this machine's search paths may stand in for the downloaded client.
    await w.start({ QUORVELIN_DRIVER_DOWNLOAD_BASE: base, QUORVELIN_TEST_DRIVER_KEY: key, ORACLE_HOME: '', LD_LIBRARY_PATH: '' });
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    if (server && server.exitCode === null) {
      const gone = new Promise((r) => server.once('exit', r));
      process.kill(server.pid, 'SIGKILL');
      await gone;
    }
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('downloads the client with progress, after a cancelled try, and then finds it installed', async () => {
    const slot = path.join(w.dataDir(), 'tools', 'oracle-instantclient-23');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=oracle]')).click();
    await w.waitText(`${panel} .client-status`, 'Oracle Instant Client 23 is not installed');

    // A first try, cancelled while the archive arrives: nothing reaches the slot.
    await w.click(`${panel} button[name=downloadDriver]`);
    await w.waitText(`${panel} .client-progress[data-phase=downloading]`, ' / ');
    // Let the window paint the bar before it is captured.
    await new Promise((r) => setTimeout(r, 400));
    await shot('oracle-client-downloading');
    await w.find(`${panel} .client-progress[data-phase=downloading]`);
    await w.click(`${panel} button[name=cancelDriverDownload]`);
    await w.waitText(`${panel} .client-notice`, 'oracle driver download was cancelled; nothing was installed');
    await w.waitText(`${panel} .client-status`, 'is not installed');
    assert.equal(fs.existsSync(path.join(slot, 'libclntsh.so')), false);

    // Record every progress value the page shows, then download to the end.
    await w.eval(`window.__qvProgress = [];
      new MutationObserver(() => {
        const bar = document.querySelector('${panel} progress');
        if (bar) window.__qvProgress.push(bar.value);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });`);
    pace(16384, 0.1);
    await w.click(`${panel} button[name=downloadDriver]`);
    await w.waitText(`${panel} .client-notice.ok`, 'Driver installed successfully', 60000);
    const status = await w.find(`${panel} .client-status[data-ready=true]`);
    assert.match(await status.getText(), /Oracle Instant Client 23 is installed/);
    assert.ok((await status.getText()).includes(slot), await status.getText());
    assert.equal((await w.driver.findElements(By.css(`${panel} button[name=downloadDriver]`))).length, 0);
    await shot('oracle-client-installed');

    const seen = await w.eval('return window.__qvProgress;');
    assert.ok(new Set(seen).size >= 3, `progress shown: ${JSON.stringify(seen)}`);
    for (let i = 1; i < seen.length; ++i) assert.ok(seen[i] >= seen[i - 1], `progress went back: ${JSON.stringify(seen)}`);
    assert.ok(fs.readFileSync(path.join(slot, 'libclntsh.so')).equals(library), 'the installed library is the published one');
    assert.equal(fs.readFileSync(path.join(slot, 'libnnz.so'), 'utf8'), 'companion');
  });

  it('keeps the client settings with the connection, and names a folder of the user', async () => {
    const own = path.join(files, 'own-client');
    fs.mkdirSync(path.join(own, 'lib'), { recursive: true });
    fs.writeFileSync(path.join(own, 'lib', 'libclntsh.so'), 'stand-in');
    await w.find(`${panel} .client-status[data-ready=true]`);
    const major = await w.find(`${panel} select[name=oracleInstantClientMajor]`);
    await major.findElement(By.css('option[value="19"]')).click();
    await w.waitText(`${panel} .client-status`, 'Oracle Instant Client 19 is not installed');
    await w.waitText(`${panel} .client-detail`, 'Only Instant Client 23 can be downloaded here');
    await w.type(`${panel} input[name=oracleInstantClientDir]`, own);
    await w.waitText(`${panel} .client-status[data-ready=true]`, 'Using your own Oracle Instant Client 19');
    await w.waitText(`${panel} .client-detail`, path.join(own, 'lib'));
    await w.click(`${panel} input[name=oracleAllowLegacyAuth]`);
    await w.type('.dialog input[name=name]', 'Warehouse');
    await w.type('.dialog input[name=database]', 'FREEPDB1');
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find('li.conn[data-connection="Warehouse"]');

    await w.click('li.conn[data-connection="Warehouse"] summary[aria-label="Actions for Warehouse"]');
    await w.click('li.conn[data-connection="Warehouse"] .menu-items button', 'Edit');
    await w.waitText(`${panel} .client-status[data-ready=true]`, 'Using your own Oracle Instant Client 19');
    assert.equal(await (await w.find(`${panel} input[name=oracleInstantClientDir]`)).getAttribute('value'), own);
    assert.equal(await (await w.find(`${panel} select[name=oracleInstantClientMajor]`)).getAttribute('value'), '19');
    assert.equal(await (await w.find(`${panel} input[name=oracleAllowLegacyAuth]`)).isSelected(), true);
    await shot('oracle-client-own-folder');
  });
});
