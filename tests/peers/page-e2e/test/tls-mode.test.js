// The connection form's TLS mode reaches the server as chosen: a SQL Server without
// TLS (the scripted TDS server, answering "encryption not supported") is reachable
// only when the form says "disable", and a form left at the engine's default saves
// no TLS block at all.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir, waitFor, which } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const files = tempDir('qv-e2e-tls-mode-');
const records = path.join(files, 'record.jsonl');
let peer = null;

async function startPeer() {
  // No certificate: the server answers PRELOGIN with "not supported" and talks in clear.
  fs.writeFileSync(path.join(files, 'scenario.json'), JSON.stringify({ prelogin: { encryption: 2 }, responses: [] }));
  const portFile = path.join(files, 'port');
  const child = spawn(which('node'), [path.resolve(import.meta.dirname, '../../tds/server.js'), '--scenario', path.join(files, 'scenario.json'),
    '--port-file', portFile, '--record', records], { stdio: 'ignore' });
  const port = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 'the TDS server');
  return { port: Number(port), stop: () => child.kill() };
}

const prelogins = () => (fs.existsSync(records) ? fs.readFileSync(records, 'utf8') : '').split('\n').filter(Boolean)
  .map((l) => JSON.parse(l)).filter((r) => r.kind === 'prelogin');
const storedSsl = (name) => steps.sqlite(path.join(w.dataDir(), 'quorvelin.db'),
  `SELECT coalesce(json_extract(config, '$.ssl.mode'), '(none)') FROM connections WHERE name = '${name}'`);

async function saveSqlServer(name, mode) {
  await w.click('.catalogue .toolbar button.primary', 'New connection');
  const engine = await w.find('.dialog select[name=type]');
  await engine.findElement(By.css('option[value=mssql]')).click();
  await w.type('.dialog input[name=name]', name);
  await w.type('.dialog input[name=host]', '127.0.0.1');
  await w.type('.dialog input[name=port]', String(peer.port));
  await w.type('.dialog input[name=database]', 'shop');
  await w.type('.dialog input[name=username]', 'sa');
  await w.type('.dialog input[name=password]', 'S3cret!pw');
  if (mode) await steps.pick(w, '.dialog select[name=sslMode]', mode);
  await w.click('.dialog button[type=submit]', 'Save');
  await w.find(`li.conn[data-connection="${name}"]`);
}

describe('the TLS mode chosen in the connection form', { timeout: 300000 }, () => {
  before(async () => {
    peer = await startPeer();
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    peer?.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('"disable" connects to a server without TLS and asks for none', async () => {
    await saveSqlServer('Plain', 'disable');
    assert.equal(storedSsl('Plain'), 'disable');
    await w.click('li.conn[data-connection="Plain"] button.small', 'Connect');
    await w.find('li.conn[data-connection="Plain"] .dot.connected');
    const seen = prelogins();
    assert.ok(seen.length > 0, 'the server saw a PRELOGIN');
    // 2 is "encryption not supported": the client offered no TLS at all.
    for (const p of seen) assert.equal(p.encryption, 2, JSON.stringify(p));
    await steps.shot(w, 'tls-disable-connected');
  });

  it('a form left at the engine default saves no TLS block, and the form shows it so again', async () => {
    await saveSqlServer('Defaulted', null);
    assert.equal(storedSsl('Defaulted'), '(none)');
    await w.click('li.conn[data-connection="Defaulted"] summary[aria-label="Actions for Defaulted"]');
    await w.click('li.conn[data-connection="Defaulted"] .menu-items button', 'Edit');
    const mode = await w.find('.dialog select[name=sslMode]');
    assert.equal(await mode.getAttribute('value'), 'default');
    await w.click('.dialog button', 'Cancel');
  });
});
