// ClickHouse applies some deletes as mutations after the statement returns. The grid
// says such a delete was sent, never "no row was changed", and the row goes once the
// engine has applied it (checked with the engine itself).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Window, waitFor } from './harness.js';
import { clickhouseAvailable, startClickHouse } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;

describe('a ClickHouse delete sent as a mutation', { timeout: 300000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('the grid notes that the delete was sent, and the row goes once the engine applies it', async (t) => {
    if (!steps.needs(t, clickhouseAvailable(), 'the ClickHouse front')) return;
    // A user whose profile does not wait for lightweight deletes, and a table whose
    // merges are stopped: the delete stays a mutation still to be applied.
    const ch = await startClickHouse({ lazy: { password: 'l', settings: { lightweight_deletes_sync: 0 } } });
    try {
      ch.query('CREATE DATABASE shop');
      ch.query('CREATE TABLE shop.pending (id UInt32, s String) ENGINE = MergeTree ORDER BY id');
      ch.query("INSERT INTO shop.pending VALUES (1, 'a'), (2, 'b')");
      ch.query('SYSTEM STOP MERGES shop.pending');
      await steps.createServerConnection(w, 'clickhouse', 'Lazy CH', { port: ch.port, user: 'lazy', password: 'l' }, 'shop');
      await steps.expandDatabase(w, 'Lazy CH', 'shop');
      await w.click(`li.conn[data-connection="Lazy CH"] li[data-database="shop"] .table-item[data-table="pending"]`);
      const grid = `${front} section[aria-label="Table pending"]`;
      await w.find(`${grid} .grid-row`, 'a');
      await w.eval(`window.__asked = []; window.confirm = (q) => { window.__asked.push(q); return true; };
        Array.from(document.querySelectorAll('${grid} .grid-row')).find((r) => r.children[1].textContent === '1').children[1].click();`);
      await w.find(`${grid} .grid-row.selected`, 'a');
      await w.click(`${grid} .toolbar button`, 'Delete row');
      const note = await w.find(`${grid} .banner.warning`, 'Sent as a mutation');
      assert.match(await note.getText(), /^Sent as a mutation: the engine applies it in the background\. Refresh to see the table once it has\./);
      assert.deepEqual(await w.eval('return window.__asked;'), ['Delete the row of shop.pending where id = 1?']);
      assert.equal(await w.eval(`return document.querySelector('${grid} .banner.error')?.textContent ?? null;`), null);
      assert.equal(ch.query('SELECT count() FROM shop.pending WHERE id = 1'), '1', 'not applied while merges are stopped');
      await steps.shot(w, 'clickhouse-delete-sent-as-mutation');

      ch.query('SYSTEM START MERGES shop.pending');
      await waitFor(() => ch.query('SELECT count() FROM shop.pending WHERE id = 1') === '0', 'the mutation to apply', 20000, 100);
      assert.equal(ch.query('SELECT groupArray(id) FROM shop.pending'), '[2]');
    } finally {
      await ch.stop();
    }
  });
});
