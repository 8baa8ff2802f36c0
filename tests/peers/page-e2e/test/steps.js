// Steps the journeys share: each one what a person does in the window, and reading a
// SQLite file (the live store too, so it waits for locks).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, freePort, waitFor } from './harness.js';

// Other open tabs stay drawn but hidden: reads go to the one in front.
export const front = '.doc-pane.active';

/// Replaces the text of the editor in front.
export async function typeSql(w, ...text) {
  let editor;
  for (let attempt = 1; ; attempt++) {
    editor = await w.find(`${front} .editor-host .cm-content`);
    try {
      await editor.click();
      break;
    } catch (e) {
      // A new tab was still coming to the front: the editor found was the one going
      // to the back. Look again for the one in front.
      const moved = e.name === 'ElementNotInteractableError' || e.name === 'StaleElementReferenceError';
      if (!moved || attempt >= 20) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  await editor.sendKeys(Key.chord(Key.CONTROL, 'a'));
  await editor.sendKeys(Key.BACK_SPACE);
  await editor.sendKeys(...text);
}

export async function shot(w, name) {
  let taken;
  // A frame caught while the window repaints can come out blank; one that stays blank fails.
  try {
    await waitFor(async () => { taken = await w.screenshot(name); return taken.colours === null || taken.colours > 16; }, `${name} drawn`, 5000, 250);
  } catch { /* said below */ }
  assert.ok(taken.colours === null || taken.colours > 16, `${taken.file} looks blank (${taken.colours} colours)`);
}

/// Opens Settings and waits until the sections that load their contents have them: a
/// section growing above a box moves it away from a click already aimed at it.
export async function openSettings(w) {
  await w.click('button[aria-label="Settings (Ctrl+,)"]');
  await w.find('.settings .about dd');
  await waitFor(async () => (await w.eval(`const list = document.querySelector('.settings .provider-list tbody');
    return !!list && (list.querySelector('tr[data-provider]') !== null || list.textContent.includes('No AI provider is set up yet.'));`)), 'the AI providers listed');
  await waitFor(async () => ['Running', 'Stopped'].includes(await w.eval("return document.querySelector('.settings .mcp-running')?.textContent ?? '';")), 'the MCP server\'s status');
}

/// Exposes the saved connection `name` to agents, runs the MCP server on a free port
/// and copies its token, then closes Settings: what an agent needs to reach it.
export async function serveOverMcp(w, name) {
  const mcp = '.settings .mcp-settings';
  const store = path.join(w.dataDir(), 'quorvelin.db');
  await openSettings(w);
  await w.waitText(`${mcp} .mcp-running`, 'Stopped');
  await w.click(`${mcp} input[aria-label="Expose ${name} to agents"]`);
  await waitFor(() => sqlite(store, `SELECT json_extract(config, '$.mcpExposed') FROM connections WHERE name = '${name}'`) === '1', `${name} exposed`);
  const port = await freePort();
  await w.type(`${mcp} input[name=mcpPort]`, String(port));
  await w.click(`${mcp} button`, 'Save port');
  await waitFor(() => sqlite(store, "SELECT value FROM user_settings WHERE key = 'mcp.port'") === String(port), 'the port saved');
  await w.click(`${mcp} input[aria-label="Run the MCP server"]`);
  await w.waitText(`${mcp} .mcp-running`, 'Running');
  await w.click(`${mcp} button`, 'Copy');
  let token = null;
  await waitFor(() => { token = w.clipboard(); return token && token.length >= 20 && !token.includes('•'); }, 'the token on the clipboard', 5000);
  await w.click('.settings .toolbar button', 'Close');
  return { endpoint: `http://127.0.0.1:${port}/mcp`, token };
}

export async function pick(w, select, label, ms = 30000) {
  // The options may come after the list itself (the core's answer), so wait for the one named.
  const end = Date.now() + ms;
  let seen = [];
  for (;;) {
    try {
      const el = await w.find(select);
      seen = [];
      for (const o of await el.findElements(By.css('option'))) {
        const text = await o.getText();
        seen.push(text);
        if (text === label) { await o.click(); return; }
      }
    } catch (e) {
      // The list was drawn again while it was read: read it again.
      if (e.name !== 'StaleElementReferenceError') throw e;
    }
    if (Date.now() >= end) throw new Error(`no option "${label}" in ${select}; shown: ${JSON.stringify(seen)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/// Waits for a saved connection in the tree; when it never comes, says what the
/// form still shows (its message and fields, passwords left out).
async function awaitSaved(w, name) {
  try {
    await w.find(`li.conn[data-connection="${name}"]`);
  } catch (e) {
    // Fields and messages first: the dialog's whole text is long.
    const form = await w.driver.executeScript(`return Array.from(document.querySelectorAll('.dialog')).map((d) =>
      Array.from(d.querySelectorAll('input, select')).filter((f) => f.type !== 'password' && f.type !== 'checkbox')
        .map((f) => f.name + '=' + f.value).join(' ') + ' | ' +
      Array.from(d.querySelectorAll('.field-error, [role=status], [role=alert]')).map((e) => e.textContent).join(' / ')).join(' || ')`);
    throw new Error(`${e.message}; open dialogs: ${JSON.stringify(form).slice(0, 900)}`);
  }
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
  await awaitSaved(w, name);
  await w.click(`li.conn[data-connection="${name}"] button.small`, 'Connect');
  await w.find(`li.conn[data-connection="${name}"] .dot.connected`);
}

/// Saves a connection to a SQLite file from the form; `connect` connects it too.
export async function createSqliteConnection(w, name, file, connect = false) {
  await w.click('.catalogue .toolbar button.primary', 'New connection');
  await w.type('.dialog input[name=name]', name);
  await w.type('.dialog input[name=filePath]', file);
  await w.click('.dialog button[type=submit]', 'Save');
  await awaitSaved(w, name);
  if (!connect) return;
  await w.click(`li.conn[data-connection="${name}"] button.small`, 'Connect');
  await w.find(`li.conn[data-connection="${name}"] .dot.connected`);
}

export const sqlite = (file, sql) => {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', file, sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
};

export async function expandDatabase(w, conn, db) {
  const scope = `li.conn[data-connection="${conn}"]`;
  // A connection with one database opens it by itself, in the same drawing that
  // first shows it; only a closed one is clicked, whether or not its tables are in.
  const twisty = await w.find(`${scope} button[aria-label="Expand ${db}"], ${scope} button[aria-label="Collapse ${db}"]`);
  if ((await twisty.getAttribute('aria-label')) === `Expand ${db}`) await twisty.click();
}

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

/// Answers the open dialog's next file chooser with `file` (through the `chooser`
/// file the window reads its answers from) and waits until `field` holds it.
// A backup dialog grows after it opens (its formats, then its tools section) and
// moves its buttons under a click that lands meanwhile: wait until both are there.
async function settledDialog(w) {
  await waitFor(() => w.eval(`const d = document.querySelector('.dialog');
    if (!d) return false;
    const formats = d.querySelector('select[name=backupFormat]');
    if (formats && formats.options.length === 0) return false;
    return ![...d.querySelectorAll('p[role=status]')].some((p) => p.textContent.includes('Looking for the command-line tools'));`),
  'the dialog to settle', 60000);
}

export async function choosePath(w, chooser, file, field) {
  await settledDialog(w);
  const answered = w.choosersAnswered();
  fs.writeFileSync(chooser, file + '\n');
  await w.click('.dialog button', 'Choose');
  await w.waitChoosers(answered + 1);
  await w.waitValue(`.dialog input[name=${field}]`, file);
}
