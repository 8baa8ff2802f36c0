// A Redis round trip through the window: a key-level backup of database 0 with
// the dialog's options, then a restore into database 2 after emptying it, each
// key checked with the server's own DEBUG DIGEST-VALUE and the expiry kept.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir } from './harness.js';
import { redisAvailable, startRedis } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const files = tempDir('qv-e2e-backups-redis-');
const chooser = path.join(files, 'chooser');
const conn = 'li.conn[data-connection="Cache"]';
let redis = null;

async function openMenu(action) {
  await w.click(`${conn} summary[aria-label="Actions for Cache"]`);
  await w.click(`${conn} .menu-items button`, action);
  await w.find('.dialog');
}

async function choosePath(file, field) {
  fs.writeFileSync(chooser, file + '\n');
  await w.click('.dialog button', 'Choose');
  await w.waitValue(`.dialog input[name=${field}]`, file);
}

const keysOf = (db) => redis.cli('-n', String(db), '--scan').split('\n').filter(Boolean).map((k) => k.replace(/^"|"$/g, '')).sort();

describe('a Redis backup and restore in the window', { timeout: 300000 }, () => {
  before(async () => {
    if (!redisAvailable()) return;
    redis = await startRedis(['--enable-debug-command', 'yes']);
    redis.cli('HSET', 'user:1', 'name', 'Ada', 'lang', 'en');
    redis.cli('RPUSH', 'queue', 'a', 'b');
    redis.cli('ZADD', 'scores', '1', 'x', '2.5', 'y');
    redis.cli('SADD', 'tags', 'red', 'blue');
    redis.cli('XADD', 'events', '1-1', 'kind', 'login');
    redis.cli('SET', 'session', 'token', 'PX', '600000');
    redis.cli('-n', '2', 'SET', 'stale', 'gone after the flush');
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
    await w.click('.catalogue .toolbar button.primary', 'New connection');
    const engine = await w.find('.dialog select[name=type]');
    await engine.findElement(By.css('option[value=redis]')).click();
    await w.type('.dialog input[name=name]', 'Cache');
    await w.type('.dialog input[name=host]', '127.0.0.1');
    await w.type('.dialog input[name=port]', String(redis.port));
    await w.click('.dialog button[type=submit]', 'Save');
    await w.find(conn);
  });

  after(async () => {
    await w.stop();
    await redis?.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('backs up database 0 to a key file and restores it into a flushed database 2', async (t) => {
    if (!redis) {
      if (process.env.CI) assert.fail('redis-server is needed');
      t.skip('no redis-server');
      return;
    }
    const file = path.join(files, 'cache.json');
    await openMenu('Back up');
    // The key-level file is the format offered first; the database number starts at 0.
    await w.waitValue('.dialog select[name=backupFormat]', 'key_level');
    await w.waitValue('.dialog input[name=redisDatabase]', '0');
    await choosePath(file, 'backupPath');
    await w.click('.dialog button.primary', 'Back up');
    await w.waitText('.dialog .ok', 'Backed up to ' + file, 60000);
    await w.find('.dialog table.backup-history tr[data-status=success] td', file);
    await shot('redis-backup-done');
    await w.click('.dialog .buttons button', 'Close');
    const entries = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(entries.map((e) => e.key).sort(), keysOf(0));
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);

    // A number the core cannot take is refused in the dialog.
    await w.eval('window.confirm = () => true;');
    await openMenu('Restore');
    await choosePath(file, 'restorePath');
    await w.type('.dialog input[name=redisTargetDatabase]', '300');
    await w.find('.dialog [role=alert]', 'from 0 to 255');
    await w.type('.dialog input[name=redisTargetDatabase]', '2');
    await w.click('.dialog input[name=redisFlush]');
    await w.click('.dialog button.primary', 'Restore');
    await w.waitText('.dialog .ok', 'Restored from ' + file, 60000);
    await w.find('.dialog .backup-warning', 'swapped with the target, whose earlier keys were then removed; 0 of 6 keys failed');
    await shot('redis-restore-done');
    await w.click('.dialog .buttons button', 'Close');

    assert.deepEqual(keysOf(2), keysOf(0));
    for (const key of keysOf(0)) {
      assert.equal(redis.cli('-n', '2', 'DEBUG', 'DIGEST-VALUE', key), redis.cli('-n', '0', 'DEBUG', 'DIGEST-VALUE', key), key);
    }
    const ttl = Number(redis.cli('-n', '2', 'PTTL', 'session').replace(/\D/g, ''));
    assert.ok(ttl > 0 && ttl <= 600000, `PTTL ${ttl}`);
  });
});
