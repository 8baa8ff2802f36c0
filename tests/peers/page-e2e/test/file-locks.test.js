// A connected SQLite file keeps its locks while the file chooser shows its folder:
// closing any descriptor of a file drops every POSIX lock the process holds on it, and
// a plain sqlite3 seeing no lock then removes the window's WAL, its later edits with it.
// The real chooser is driven here (no scripted answer), with keys on the display.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { APP, Window, descendants, exeOf, tempDir, waitFor, which } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const files = tempDir('qv-e2e-locks-');
const db = path.join(files, 'shop.db');
const csv = path.join(files, 'rows.csv');

/// The POSIX locks `pid` holds on any of `paths` (by device and inode), from /proc/locks.
function locksOf(pid, paths) {
  const ids = new Set();
  for (const p of paths) {
    try {
      const st = fs.statSync(p);
      ids.add(`${st.ino}`);
    } catch { /* not there (yet) */ }
  }
  return fs.readFileSync('/proc/locks', 'utf8').split('\n').filter((line) => {
    const f = line.trim().split(/\s+/);
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128"
    if (f[1] !== 'POSIX' || Number(f[4]) !== pid) return false;
    return ids.has(f[5].split(':')[2]);
  }).length;
}

const keys = (...args) => {
  const r = spawnSync('xdotool', [...args], { encoding: 'utf8', env: { ...process.env, DISPLAY: w.display } });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
};

describe('a connected SQLite file while the file chooser looks at its folder', { timeout: 300000 }, () => {
  before(async () => {
    steps.sqlite(db, `PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);
      INSERT INTO items VALUES (1, 'pear'), (2, 'fig'), (3, 'plum');`);
    fs.writeFileSync(csv, 'id,name\n4,quince\n');
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });

  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('keeps the locks and every saved edit', async (t) => {
    if (!steps.needs(t, which('xdotool'), 'xdotool')) return;
    await steps.createSqliteConnection(w, 'Shop', db, true);
    await w.click('li.conn[data-connection="Shop"] .table-item[data-table="items"]');
    await w.find('section[aria-label="Table items"] .grid-row');
    await steps.editCell(w, 'items', 0, 1, 'pear jam');
    await w.waitNotice('Saved name');
    const app = w.appPid();
    const dbFiles = [db, `${db}-wal`, `${db}-shm`];
    const held = locksOf(app, dbFiles);
    assert.ok(held > 0, 'the connected file is locked before the chooser');

    // Import › Choose…, then the database's folder in the chooser, and a file picked there.
    const row = 'li.conn[data-connection="Shop"] .tree-row:has(.table-item[data-table="items"])';
    await w.click(`${row} summary[aria-label="Export or import items"]`);
    await w.click(`${row} .menu-items button`, 'Import into table');
    await w.click('.dialog button', 'Choose');
    const chooserWindow = () => {
      for (const pid of [app, ...descendants(app).filter((p) => exeOf(p) === APP)]) {
        const r = spawnSync('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', 'Import'], { encoding: 'utf8', env: { ...process.env, DISPLAY: w.display } });
        const found = r.stdout.trim().split('\n').filter(Boolean)[0];
        if (found) return found;
      }
      return null;
    };
    const win = await waitFor(chooserWindow, 'the file chooser');
    keys('windowfocus', '--sync', win);
    // The folder typed in the location field (the first Return closes its completions),
    // then the first file of its list, rows.csv, double-clicked once the list is drawn.
    keys('key', '--delay', '100', 'ctrl+l');
    keys('type', '--delay', '30', `${files}/`);
    keys('key', '--delay', '200', 'Return', 'Return');
    await waitFor(async () => {
      const open = chooserWindow();
      if (open) keys('mousemove', '--window', open, '220', '83', 'click', '--repeat', '2', '1');
      return (await (await w.find('.dialog input[name=importPath]')).getAttribute('value')) === csv;
    }, 'rows.csv chosen in the database folder', 30000, 500);
    await w.waitValue('.dialog input[name=importPath]', csv);
    await steps.shot(w, 'import-chosen-beside-database');
    assert.equal(locksOf(app, dbFiles), held, 'the chooser left the locks of the connected file alone');
    await w.click('.dialog .buttons button', 'Cancel');

    // A shell's sqlite3 comes and goes; the window's later edit must still reach the file.
    assert.equal(steps.sqlite(db, "SELECT name FROM items WHERE id = 1"), 'pear jam');
    const since = await w.noticeCount();
    await steps.editCell(w, 'items', 1, 1, 'fig roll');
    await w.waitNotice('Saved name', { since });
    assert.equal(steps.sqlite(db, 'SELECT group_concat(name, \',\') FROM (SELECT name FROM items ORDER BY id)'), 'pear jam,fig roll,plum');
    assert.equal(locksOf(app, dbFiles), held);
  });
});
