// The tree's own administration: a table node's menu renames, empties and drops a
// table, a database node's menu shows its facts, renames and drops it, and New database
// creates one with the engine's options; each change behind a dialog that names the
// object and its database, drops only once the name is typed out. What each engine then
// holds is read with its own client.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Window, tempDir, waitFor } from './harness.js';
import { mariadbAvailable, postgresBin, psqlOver, startMariadb, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const files = tempDir('qv-e2e-tableadmin-');
const db = path.join(files, 'shop.db');

/// The table row's menu in the tree, a choice in it, and the dialog it opens.
async function choose(conn, database, table, item) {
  const row = `li.conn[data-connection="${conn}"] li[data-database="${database}"] .tree-row:has(.table-item[data-table="${table}"])`;
  await w.click(`${row} summary[aria-label="Change ${table}"]`);
  await w.click(`${row} .table-admin-menu .menu-items button`, item);
  return w.find('.dialog form.table-action');
}

async function rename(conn, database, table, to) {
  await choose(conn, database, table, 'Rename');
  await w.type('.dialog input[name=newName]', to);
  await w.click('.dialog button[type=submit]', 'Rename');
  await settled();
  await w.find(`li.conn[data-connection="${conn}"] li[data-database="${database}"] .table-item[data-table="${to}"]`);
}

/// Waits until the open dialog has closed; a failure it shows fails the journey with its words.
async function settled() {
  // Read in the page: element handles go stale while the dialog goes away.
  const look = () => w.eval(`return { error: document.querySelector('.dialog .error')?.textContent ?? null,
    open: !!document.querySelector('.dialog form.table-action, .dialog form.database-action') };`);
  const seen = await waitFor(async () => { const v = await look(); return v.error !== null || !v.open ? v : null; }, 'the dialog to close');
  assert.equal(seen.error, null, 'the dialog shows a failure');
}

/// Empties or drops: the button stays off until the exact name is typed.
async function confirmAndRun(conn, database, table, item, button) {
  await choose(conn, database, table, item);
  const dialogText = await (await w.find('.dialog')).getText();
  assert.ok(dialogText.includes(table) && dialogText.includes(database), `the dialog names the table and its database: ${dialogText}`);
  await w.type('.dialog input[name=confirmName]', table.toUpperCase() === table ? table.toLowerCase() : table.toUpperCase());
  assert.equal(await (await w.find('.dialog button[type=submit]', button)).isEnabled(), false, 'a name typed otherwise does not confirm');
  await w.type('.dialog input[name=confirmName]', table);
  await w.click('.dialog button[type=submit]', button);
  await settled();
}

async function newDatabase(conn, name, options = {}) {
  await w.click(`li.conn[data-connection="${conn}"] button.new-database`, 'New database');
  await w.type('.dialog input[name=databaseName]', name);
  for (const [key, value] of Object.entries(options)) await w.type(`.dialog input[name=option-${key}]`, value);
  await w.click('.dialog button[type=submit]', 'Create');
  await settled();
}

async function databaseMenu(conn, database, item) {
  const row = `li.conn[data-connection="${conn}"] li[data-database="${database}"] > .tree-row`;
  await w.click(`${row} summary[aria-label="Manage ${database}"]`);
  await w.click(`${row} .database-admin-menu .menu-items button`, item);
}

describe('tables renamed, emptied and dropped from the tree', { timeout: 600000 }, () => {
  let pg = null;
  let maria = null;
  before(async () => {
    steps.sqlite(db, `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'a'), (2, 'b');
      CREATE TABLE scrap(id INTEGER); INSERT INTO scrap VALUES (1); CREATE VIEW v AS SELECT 1;`);
    if (postgresBin()) pg = await startPostgres();
    if (mariadbAvailable()) maria = await startMariadb();
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => {
    await w.stop();
    if (pg) await pg.stop();
    if (maria) await maria.stop();
  });

  it('SQLite: renames, empties and drops, and offers nothing on a view', async () => {
    await steps.createSqliteConnection(w, 'Shop', db, true);
    await steps.expandDatabase(w, 'Shop', 'main');
    await rename('Shop', 'main', 'items', 'goods');
    assert.equal(steps.sqlite(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name)"), 'goods,scrap');
    assert.equal(steps.sqlite(db, 'SELECT count(*) FROM goods'), '2');
    await confirmAndRun('Shop', 'main', 'goods', 'Empty table', 'Empty table');
    await waitFor(() => steps.sqlite(db, 'SELECT count(*) FROM goods') === '0', 'goods to be empty');
    await steps.shot(w, 'table-admin-drop');
    await confirmAndRun('Shop', 'main', 'scrap', 'Drop table', 'Drop table');
    await waitFor(() => steps.sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name = 'scrap'") === '0', 'scrap to be dropped');
    await waitFor(() => w.eval(`return !document.querySelector('li.conn[data-connection="Shop"] .table-item[data-table="scrap"]');`), 'scrap to leave the tree');
    // A view has no such menu; its details say the engine keeps no statistics.
    const view = 'li.conn[data-connection="Shop"] .tree-row:has(.tree-label[data-table="v"])';
    assert.equal(await w.eval(`return document.querySelectorAll(arguments[0]).length;`, `${view} summary[aria-label="Change v"]`), 0);
    await w.click('li.conn[data-connection="Shop"] button[aria-label="Details of goods"]');
    await w.waitText('.dialog .table-statistics', 'Not available for this engine');
    await steps.shot(w, 'table-details-statistics');
    await w.click('.dialog .buttons button', 'Close');
  });

  it('PostgreSQL: renames and drops in a schema of the connection\'s database', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    pg.psql('CREATE DATABASE store');
    const psql = (sql) => psqlOver(pg, 'store', sql);
    psql("CREATE SCHEMA sales; CREATE TABLE sales.orders(id int PRIMARY KEY); INSERT INTO sales.orders VALUES (1), (2); CREATE TABLE public.junk(id int)");
    await steps.createServerConnection(w, 'postgresql', 'Store', pg, 'store');
    await steps.expandDatabase(w, 'Store', 'store');
    await rename('Store', 'store', 'orders', 'orders_2026');
    assert.equal(psql("SELECT schemaname || '.' || tablename FROM pg_tables WHERE tablename LIKE 'orders%'"), 'sales.orders_2026');
    await confirmAndRun('Store', 'store', 'orders_2026', 'Empty table', 'Empty table');
    await waitFor(() => psql('SELECT count(*) FROM sales.orders_2026') === '0', 'sales.orders_2026 to be empty');
    await confirmAndRun('Store', 'store', 'junk', 'Drop table', 'Drop table');
    await waitFor(() => psql("SELECT count(*) FROM pg_tables WHERE tablename = 'junk'") === '0', 'junk to be dropped');
  });

  it('PostgreSQL: creates a database with its options, shows its facts, renames and drops it', async (t) => {
    if (!steps.needs(t, pg, 'PostgreSQL')) return;
    await newDatabase('Store', 'reports', { encoding: 'SQL_ASCII', template: 'template0', lc_collate: 'C' });
    assert.equal(pg.psql("SELECT pg_encoding_to_char(encoding) || ' ' || datcollate FROM pg_database WHERE datname = 'reports'"), 'SQL_ASCII C');
    await w.find('li.conn[data-connection="Store"] li[data-database="reports"]');
    // The database that was open shows its tables again, not a lasting "Loading…".
    await w.find('li.conn[data-connection="Store"] li[data-database="store"] .table-item[data-table="orders_2026"]');
    await databaseMenu('Store', 'reports', 'Information');
    await w.waitText('.dialog table[aria-label="Database information"] tr[data-fact="name"] td', 'reports');
    await w.waitText('.dialog table[aria-label="Database information"] tr[data-fact="charset"] td', 'SQL_ASCII');
    await w.waitText('.dialog table[aria-label="Overview"] tr[data-fact="database_name"] td', 'store');
    await steps.shot(w, 'database-info');
    await w.click('.dialog .buttons button', 'Close');
    // The connection's own database is neither renamed nor dropped from here.
    const ownRow = 'li.conn[data-connection="Store"] li[data-database="store"] > .tree-row';
    await w.click(`${ownRow} summary[aria-label="Manage store"]`);
    assert.equal(await (await w.find(`${ownRow} .database-admin-menu .menu-items button`, 'Drop database')).isEnabled(), false);
    await w.click(`${ownRow} summary[aria-label="Manage store"]`);
    await databaseMenu('Store', 'reports', 'Rename');
    await w.type('.dialog input[name=newName]', 'reports_old');
    await w.click('.dialog button[type=submit]', 'Rename');
    await settled();
    await w.find('li.conn[data-connection="Store"] li[data-database="reports_old"]');
    assert.equal(pg.psql("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname LIKE 'reports%'"), 'reports_old');
    await databaseMenu('Store', 'reports_old', 'Drop database');
    await w.type('.dialog input[name=confirmName]', 'reports');
    assert.equal(await (await w.find('.dialog button[type=submit]', 'Drop database')).isEnabled(), false, 'a prefix does not confirm');
    await w.type('.dialog input[name=confirmName]', 'reports_old');
    await w.click('.dialog button[type=submit]', 'Drop database');
    await settled();
    await waitFor(() => pg.psql("SELECT count(*) FROM pg_database WHERE datname LIKE 'reports%'") === '0', 'reports_old to be dropped');
    await waitFor(() => w.eval(`return !document.querySelector('li.conn[data-connection="Store"] li[data-database="reports_old"]');`), 'the tree to lose it');
  });

  it('MariaDB: renames and drops in a second database of the server', async (t) => {
    if (!steps.needs(t, maria, 'MariaDB')) return;
    maria.sql("CREATE DATABASE main_db; CREATE DATABASE archive; CREATE TABLE archive.old_log(id int); INSERT INTO archive.old_log VALUES (1); CREATE TABLE archive.`odd name`(id int)");
    await steps.createServerConnection(w, 'mariadb', 'Maria', maria, 'main_db');
    await steps.expandDatabase(w, 'Maria', 'archive');
    await rename('Maria', 'archive', 'old_log', 'log_2025');
    assert.equal(maria.sql("SELECT group_concat(table_name ORDER BY table_name) FROM information_schema.tables WHERE table_schema = 'archive'"), 'log_2025,odd name');
    await confirmAndRun('Maria', 'archive', 'odd name', 'Drop table', 'Drop table');
    await waitFor(() => maria.sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'archive'") === '1', 'odd name to be dropped');
  });

  it('MariaDB: creates a database with a character set, renames it with its tables and drops it', async (t) => {
    if (!steps.needs(t, maria, 'MariaDB')) return;
    await newDatabase('Maria', 'stats', { charset: 'latin1', collation: 'latin1_bin' });
    assert.equal(maria.sql("SELECT CONCAT(default_character_set_name, ' ', default_collation_name) FROM information_schema.schemata WHERE schema_name = 'stats'"), 'latin1 latin1_bin');
    maria.sql('CREATE TABLE stats.hits(n int); INSERT INTO stats.hits VALUES (7)');
    await databaseMenu('Maria', 'stats', 'Rename');
    await w.type('.dialog input[name=newName]', 'stats_2025');
    await w.click('.dialog button[type=submit]', 'Rename');
    await settled();
    await w.find('li.conn[data-connection="Maria"] li[data-database="stats_2025"]');
    assert.equal(maria.sql('SELECT n FROM stats_2025.hits'), '7');
    assert.equal(maria.sql("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'stats'"), '0');
    await databaseMenu('Maria', 'stats_2025', 'Drop database');
    await w.type('.dialog input[name=confirmName]', 'stats_2025');
    await w.click('.dialog button[type=submit]', 'Drop database');
    await settled();
    await waitFor(() => maria.sql("SELECT count(*) FROM information_schema.schemata WHERE schema_name LIKE 'stats%'") === '0', 'stats_2025 to be dropped');
  });

  it('SQLite: a new database is a new file', async () => {
    const made = path.join(files, 'made.db');
    await newDatabase('Shop', 'made', { path: made });
    await waitFor(() => fs.existsSync(made), 'the file to exist');
    assert.equal(steps.sqlite(made, 'PRAGMA integrity_check'), 'ok');
  });
});
