// Steps the journeys share: each one what a person does in the window.
import assert from 'node:assert/strict';
import { By, Key } from './harness.js';

export async function createServerConnection(w, type, name, server, database) {
  await w.click('.catalogue .toolbar button.primary', 'New connection');
  const engine = await w.find('.dialog select[name=type]');
  await engine.findElement(By.css(`option[value=${type}]`)).click();
  await w.type('.dialog input[name=name]', name);
  await w.type('.dialog input[name=host]', '127.0.0.1');
  await w.type('.dialog input[name=port]', String(server.port));
  await w.type('.dialog input[name=database]', database);
  await w.type('.dialog input[name=username]', server.user);
  await w.type('.dialog input[name=password]', server.password);
  await w.click('.dialog button[type=submit]', 'Save');
  await w.find(`li.conn[data-connection="${name}"]`);
  await w.click(`li.conn[data-connection="${name}"] button.small`, 'Connect');
  await w.find(`li.conn[data-connection="${name}"] .dot.connected`);
}

export async function expandDatabase(w, conn, db) {
  const scope = `li.conn[data-connection="${conn}"]`;
  // A connection with one database opens it by itself, in the same drawing that
  // first shows it; only a closed one is clicked, whether or not its tables are in.
  const twisty = await w.find(`${scope} button[aria-label="Expand ${db}"], ${scope} button[aria-label="Collapse ${db}"]`);
  if ((await twisty.getAttribute('aria-label')) === `Expand ${db}`) await twisty.click();
}

export async function shot(w, name) {
  const { file, colours } = await w.screenshot(name);
  if (colours !== null) assert.ok(colours > 16, `${file} looks blank (${colours} colours)`);
}

/// Replaces the text of the editor in front.
export async function typeSql(w, ...text) {
  const editor = await w.find('.doc-pane.active .editor-host .cm-content');
  await editor.click();
  await editor.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await editor.sendKeys(Key.BACK_SPACE);
  await editor.sendKeys(...text);
}

// Other open tabs stay drawn but hidden: reads go to the one in front.
const front = '.doc-pane.active';

/// The first column's cells of the table in front, top to bottom.
export async function firstColumn(w, table) {
  return w.eval(`return Array.from(document.querySelectorAll('${front} section[aria-label="Table ${table}"] .grid-row'))
    .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
    .map((r) => r.children[1].textContent);`);
}

export async function editCell(w, table, rowIndex, column, value) {
  await w.eval(`const rows = Array.from(document.querySelectorAll('${front} section[aria-label="Table ${table}"] .grid-row'));
    const row = rows.find((r) => r.getAttribute('aria-rowindex') === String(${rowIndex} + 2));
    row.children[${column} + 1].dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));`);
  const input = await w.find('input.cell-editor');
  await input.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await input.sendKeys(value);
  await input.sendKeys(Key.ENTER);
}

/// Skips a journey whose server this machine lacks; under CI the lack is a failure.
export function needs(t, present, what) {
  if (present) return true;
  if (process.env.CI) assert.fail(`${what} is needed`);
  t.skip(`no ${what}`);
  return false;
}
