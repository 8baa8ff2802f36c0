// The PostgreSQL backup and restore dialogs offer only what pg_dump and
// pg_restore 15 take: no compression for a tar archive, no single transaction
// beside creating the database; a gzip-compressed plain dump made in the window
// restores through it, the rows read back with psql.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Window, tempDir } from './harness.js';
import { postgresBin, psqlOver, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const files = tempDir('qv-e2e-offers-');
const chooser = path.join(files, 'chooser');
const row = 'li.conn[data-connection="Shop"]';

async function openMenu(action) {
  await w.click(`${row} summary[aria-label="Actions for Shop"]`);
  await w.click(`${row} .menu-items button`, action);
  await w.find('.dialog');
}

async function pick(selectCss, value) {
  const select = await w.find(selectCss);
  await select.findElement(By.css(`option[value="${value}"]`)).click();
}

async function optionValues(selectCss) {
  return w.eval(`return [...document.querySelectorAll('${selectCss} option')].map((o) => o.value);`);
}

// SQL in one database over TCP, as the application's own tools connect.
function sqlIn(pg, database, text) {
  return psqlOver(pg, database, text);
}

describe('backup options the tools take', { timeout: 300000 }, () => {
  before(async () => {
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser });
    await w.find('nav.catalogue .toolbar');
    // The restore asks before it replaces anything.
    await w.eval('window.confirm = () => true;');
  });

  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('offers compression and one transaction only where the tools take them', async (t) => {
    if (!steps.needs(t, !!postgresBin() && fs.existsSync('/usr/lib/postgresql/15/bin/pg_dump'), 'PostgreSQL 15')) return;
    const pg = await startPostgres();
    try {
      pg.psql('CREATE DATABASE shop');
      sqlIn(pg, 'shop', 'CREATE TABLE items (n int); INSERT INTO items SELECT generate_series(1, 300)');
      await steps.createServerConnection(w, 'postgresql', 'Shop', pg, 'shop');

      await openMenu('Back up');
      await w.find('.dialog .backup-tools p[data-ready=true]', 'Using pg_dump 15.', 30000);
      await pick('.dialog select[name=backupFormat]', 'tar');
      assert.deepEqual(await optionValues('.dialog select[name=backupCompression]'), ['none']);
      await pick('.dialog select[name=backupFormat]', 'plain');
      assert.deepEqual(await optionValues('.dialog select[name=backupCompression]'), ['none', 'gzip']);
      await pick('.dialog select[name=backupCompression]', 'gzip');
      const file = path.join(files, 'shop.sql');
      await steps.choosePath(w, chooser, file, 'backupPath');
      await w.click('.dialog button.primary', 'Back up');
      await w.waitText('.dialog .ok', 'Backed up to ' + file, 60000);
      await w.click('.dialog .buttons button', 'Close');
      assert.deepEqual([...fs.readFileSync(file).subarray(0, 2)], [0x1f, 0x8b]);

      // Made before the dialog opens: it lists the server's databases once.
      pg.psql('CREATE DATABASE copy');
      await openMenu('Restore');
      await w.find('.dialog select[name=restoreTarget] option[value="shop"]');
      await w.find('.dialog table.backup-history');
      await w.click('.dialog input[name=pgCreateDatabase]');
      await w.find('.dialog input[name=pgSingleTransaction]:disabled:not(:checked)');
      await w.find('.dialog .backup-options .hint', 'inside one transaction');
      await w.click('.dialog input[name=pgCreateDatabase]');
      await w.find('.dialog input[name=pgSingleTransaction]:enabled:checked');

      await steps.choosePath(w, chooser, file, 'restorePath');
      await w.find('.dialog select[name=restoreTarget] option[value="copy"]');
      await pick('.dialog select[name=restoreTarget]', 'copy');
      await w.click('.dialog button.primary', 'Restore');
      await w.waitText('.dialog .ok', 'Restored from ' + file, 60000);
      await w.click('.dialog .buttons button', 'Close');
      assert.equal(sqlIn(pg, 'copy', 'SELECT count(*), sum(n) FROM items'), '300|45150');
    } finally {
      await pg.stop();
    }
  });
});
