// Files around an export and an import: the exported file shown in the file manager
// (the calls a desktop answers are recorded by stand-ins on PATH), a per-table export's
// folder opened (and said so when no file manager answers), and the file chosen for an
// import said to be missing, or what it is.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Window, tempDir, waitFor } from './harness.js';
import * as steps from './steps.js';

const w = new Window();
const files = tempDir('qv-e2e-files-');
const db = path.join(files, 'shop.db');
const chooser = path.join(files, 'chooser');
const bin = path.join(files, 'bin');
const calls = path.join(files, 'calls.log');
const noFileManager = path.join(files, 'no-file-manager');

const recorded = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean) : []);

async function menu(table, item) {
  const row = `li.conn[data-connection="Shop"] .tree-row:has(.table-item[data-table="${table}"])`;
  await w.click(`${row} summary[aria-label="Export or import ${table}"]`);
  await w.click(`${row} .menu-items button`, item);
}

describe('files shown and checked around a transfer', { timeout: 600000 }, () => {
  before(async () => {
    steps.sqlite(db, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a'), (2, 'b');");
    // What the desktop would answer: each stand-in writes its name and arguments.
    fs.mkdirSync(bin);
    // With the flag file, they answer as a desktop without a file manager does.
    for (const [tool, none] of [['gdbus', 1], ['xdg-open', 3]]) {
      fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\nprintf '%s' '${tool}' >> '${calls}'\nfor a in "$@"; do printf ' %s' "$a" >> '${calls}'; done\necho >> '${calls}'\n[ -e '${noFileManager}' ] && exit ${none}\nexit 0\n`, { mode: 0o755 });
    }
    fs.writeFileSync(chooser, '');
    await w.start({ QUORVELIN_TEST_CHOOSER: chooser, PATH: `${bin}:${process.env.PATH}` });
    await w.find('nav.catalogue .toolbar');
    await steps.createSqliteConnection(w, 'Shop', db, true);
    await steps.expandDatabase(w, 'Shop', 'main');
  });
  after(async () => {
    await w.stop();
    fs.rmSync(files, { recursive: true, force: true });
  });

  it('shows an exported file in its folder', async () => {
    await menu('items', 'Export table');
    const out = path.join(files, 'out', 'items.csv');
    fs.mkdirSync(path.dirname(out));
    await steps.choosePath(w, chooser, out, 'exportPath');
    await w.click('.dialog button.primary', 'Export');
    await w.waitText('.dialog .ok', 'Exported 2 rows');
    await w.click('.dialog .ok button.show-in-folder', 'Show in folder');
    await waitFor(() => recorded().some((l) => l.startsWith('gdbus ')), 'the file manager call');
    const call = recorded().find((l) => l.startsWith('gdbus '));
    assert.ok(call.includes('org.freedesktop.FileManager1.ShowItems'), call);
    assert.ok(call.includes(`['file://${out}']`), call);
    await w.click('.dialog .buttons button', 'Close');
  });

  it('opens the folder of a per-table export, and says why when no file manager answers', async () => {
    const scope = 'li.conn[data-connection="Shop"] li[data-database="main"]';
    await w.click(`${scope} summary[aria-label="Export or import main"]`);
    await w.click(`${scope} .menu-items button`, 'Export every table to files');
    const out = path.join(files, 'tables', 'items.csv');
    fs.mkdirSync(path.dirname(out));
    await steps.choosePath(w, chooser, out, 'exportPath');
    await w.click('.dialog button.primary', 'Export');
    await w.waitText('.dialog .ok', 'Exported');
    const before = recorded().length;
    await w.click('.dialog .ok button.show-in-folder', 'Open folder');
    await waitFor(() => recorded().slice(before).includes(`xdg-open ${path.dirname(out)}`), 'the folder opened');

    fs.writeFileSync(noFileManager, '');
    const since = await w.noticeCount();
    await w.click('.dialog .ok button.show-in-folder', 'Open folder');
    await w.waitNotice(`No file manager answered: xdg-open found no file manager to open it with. The folder is ${path.dirname(out)}`, { error: true, since });
    await w.find('.dialog .ok button.show-in-folder:not([disabled])', 'Open folder');
    fs.rmSync(noFileManager);
    await steps.shot(w, 'open-folder-unanswered');
    await w.click('.dialog .buttons button', 'Close');
  });

  it('says a chosen import file is missing and keeps Import off, then what the file is', async () => {
    await menu('items', 'Import into table');
    const missing = path.join(files, 'gone.csv');
    await steps.choosePath(w, chooser, missing, 'importPath');
    await w.waitText('.dialog .file-facts', 'No such file');
    assert.equal(await (await w.find('.dialog button.primary', 'Import')).isEnabled(), false);
    const csv = path.join(files, 'more.csv');
    fs.writeFileSync(csv, 'id,name\n3,c\n');
    await steps.choosePath(w, chooser, csv, 'importPath');
    await w.waitText('.dialog .file-facts', 'CSV, 12 bytes');
    await steps.shot(w, 'import-file-facts');
    await w.click('.dialog .buttons button', 'Cancel');
  });
});
