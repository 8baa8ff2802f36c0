// A MariaDB server connection saved without a database: it connects, the tree lists
// the server's databases, a statement runs with no default database, and a tab
// opened on one database writes there, as the server's own client sees.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key, Window } from './harness.js';
import { mariadbAvailable, startMariadb } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const shot = (name) => steps.shot(w, name);
const typeSql = (...text) => steps.typeSql(w, ...text);

const cells = () => w.eval(`return Array.from(document.querySelectorAll('${steps.front} .editor-view .grid-row'))
  .map((r) => Array.from(r.children).slice(1).map((c) => c.textContent));`);

describe('a MariaDB server connection without a database', { timeout: 300000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('connects, lists the databases, runs SELECT 1 and writes in the database a tab picks', async (t) => {
    if (!steps.needs(t, mariadbAvailable(), 'MariaDB')) return;
    const db = await startMariadb();
    try {
      db.sql('CREATE DATABASE shop; CREATE DATABASE stock; CREATE TABLE shop.items(id INT PRIMARY KEY, name TEXT);');
      await steps.createServerConnection(w, 'mariadb', 'Whole server', db, null);
      const scope = 'li.conn[data-connection="Whole server"]';
      await w.click(`${scope} > .tree-row .tree-label`);
      await w.find(`${scope} li[data-database="shop"]`);
      await w.find(`${scope} li[data-database="stock"]`);
      await shot('mariadb-server-databases');

      // A tab on the connection itself: no default database.
      await w.driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 't'));
      await typeSql('SELECT 1 AS one, DATABASE() AS current');
      await w.click(`${steps.front} .editor-view .toolbar button.primary`, 'Run');
      await w.find(`${steps.front} .editor-view .run-notes li.ok`);
      await w.find(`${steps.front} .editor-view .grid-row`);
      const [row] = await cells();
      assert.equal(row[0], '1', JSON.stringify(row));
      assert.match(row[1], /^(NULL|null|)$/i, JSON.stringify(row));
      await shot('mariadb-server-select-1');

      // A tab opened on one database runs there.
      await steps.expandDatabase(w, 'Whole server', 'shop');
      await w.click(`${scope} button[aria-label="New query on shop"]`);
      await w.find(`${steps.front} .editor-view select[aria-label="Connection of this tab"]`);
      await typeSql("INSERT INTO items VALUES (7, 'seven')");
      await w.click(`${steps.front} .editor-view .toolbar button.primary`, 'Run');
      await w.find(`${steps.front} .editor-view .run-notes li.ok`);
      assert.equal(db.sql('SELECT name FROM shop.items WHERE id = 7'), 'seven');
    } finally {
      await db.stop();
    }
  });
});
