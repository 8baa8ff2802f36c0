// Steps several journeys take the same way: typing into the editor, picking an option
// by its text, saving a connection to a server, a screenshot that must not be blank, and
// reading a SQLite file (the live store too, so it waits for locks).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { By, Key } from './harness.js';

export async function typeSql(w, ...text) {
  const editor = await w.find('.editor-host .cm-content');
  await editor.click();
  await editor.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await editor.sendKeys(Key.BACK_SPACE);
  await editor.sendKeys(...text);
}

export async function shot(w, name) {
  const { file, colours } = await w.screenshot(name);
  if (colours !== null) assert.ok(colours > 16, `${file} looks blank (${colours} colours)`);
}

export async function pick(w, select, label) {
  const el = await w.find(select);
  for (const o of await el.findElements(By.css('option'))) {
    if ((await o.getText()) === label) { await o.click(); return; }
  }
  throw new Error(`no option "${label}" in ${select}`);
}

/// Saves a connection to a server from the form and connects it.
export async function createServerConnection(w, type, name, server, database) {
  await w.click('.catalogue .toolbar button.primary', 'New connection');
  const engine = await w.find('.dialog select[name=type]');
  await engine.findElement(By.css(`option[value=${type}]`)).click();
  await w.type('.dialog input[name=name]', name);
  await w.type('.dialog input[name=host]', '127.0.0.1');
  await w.type('.dialog input[name=port]', String(server.port));
  if (database) await w.type('.dialog input[name=database]', database);
  if (server.user) await w.type('.dialog input[name=username]', server.user);
  if (server.password) await w.type('.dialog input[name=password]', server.password);
  await w.click('.dialog button[type=submit]', 'Save');
  await w.find(`li.conn[data-connection="${name}"]`);
  await w.click(`li.conn[data-connection="${name}"] button.small`, 'Connect');
  await w.find(`li.conn[data-connection="${name}"] .dot.connected`);
}

export const sqlite = (file, sql) => {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', file, sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
};
