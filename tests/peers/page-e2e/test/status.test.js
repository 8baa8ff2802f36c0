// The connection's dot as a person watches it: a failed connect, a server that goes
// away under a running tab, and Disconnect, each shown at once rather than at the
// next health check; and a plan read node by node with its figures.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Window, freePort } from './harness.js';
import { postgresBin, startPostgres } from './servers.js';
import * as steps from './steps.js';

const w = new Window();
const front = steps.front;
const dot = (name) => `li.conn[data-connection="${name}"] .tree-row .dot`;
const dotState = (name) => w.eval(`return document.querySelector('${dot(name)}')?.getAttribute('aria-label') ?? null;`);

/// Waits for the dot to show `state` and says how long that took.
async function dotBecomes(name, state, ms = 20000) {
  const t0 = Date.now();
  await w.find(`${dot(name)}.${state}`, undefined, ms);
  return Date.now() - t0;
}

describe('the connection dot and the plan', { timeout: 600000 }, () => {
  before(async () => {
    await w.start();
    await w.find('nav.catalogue .toolbar');
  });
  after(async () => { await w.stop(); });

  it('shows a failed connect, a lost server and Disconnect at once; a plan shows each node\'s figures', async (t) => {
    if (!steps.needs(t, postgresBin(), 'PostgreSQL')) return;
    const pg = await startPostgres();
    let stopped = false;
    try {
      pg.psql(`CREATE TABLE items(id int PRIMARY KEY, label text);
        INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 2000) g; ANALYZE items;`);

      // Nothing listens on this port: the connect fails and the dot says so.
      const closed = await freePort();
      await w.click('.catalogue .toolbar button.primary', 'New connection');
      await steps.pick(w, '.dialog select[name=type]', 'PostgreSQL');
      await w.type('.dialog input[name=name]', 'Nowhere');
      await w.type('.dialog input[name=host]', '127.0.0.1');
      await w.type('.dialog input[name=port]', String(closed));
      await w.type('.dialog input[name=database]', 'postgres');
      await w.type('.dialog input[name=username]', pg.user);
      await w.type('.dialog input[name=password]', pg.password);
      await w.click('.dialog button[type=submit]', 'Save');
      await w.click('li.conn[data-connection="Nowhere"] button.small', 'Connect');
      assert.ok(await dotBecomes('Nowhere', 'error', 10000) < 10000);
      // Ending the failed connection turns the dot grey, not left red.
      await w.click('li.conn[data-connection="Nowhere"] button.small', 'Disconnect');
      await dotBecomes('Nowhere', 'disconnected', 10000);

      await steps.createServerConnection(w, 'postgresql', 'Live', pg, 'postgres');
      await w.click('li.conn[data-connection="Live"] .tree-label');
      await w.click('.doc-tabs button.new-tab');
      await steps.typeSql(w, 'SELECT label FROM items WHERE id > 1500 ORDER BY label');

      // The plan: every node with its estimate, its real rows and time, and its weight.
      await w.click(`${front} .editor-view .toolbar button`, 'Analyze');
      const root = await w.find(`${front} .plan-tree > li.plan-node > .plan-line`);
      const nodes = await w.eval(`return Array.from(document.querySelectorAll('${front} .plan-tree li.plan-node')).map((li) => ({
        label: li.querySelector(':scope > .plan-line .plan-label').textContent,
        facts: li.querySelector(':scope > .plan-line .plan-facts')?.textContent ?? '',
        share: li.querySelector(':scope > .plan-line .plan-share > span').style.width }));`);
      assert.ok(nodes.length >= 2, JSON.stringify(nodes));
      assert.equal(nodes[0].share, '100%');
      for (const n of nodes) assert.match(n.facts, /cost [\d.]+ · \d+ rows estimated · \d+ rows · [\d.]+ ms/, JSON.stringify(n));
      assert.ok(nodes.some((n) => /Scan/.test(n.label)), JSON.stringify(nodes));
      assert.ok(await root.isDisplayed());
      await steps.shot(w, 'plan-nodes');
      await w.click(`${front} .plan button.plan-raw-toggle`, 'Raw plan');
      await w.waitText(`${front} .plan pre.plan-raw`, '"Node Type"');
      await w.click(`${front} .plan button.plan-raw-toggle`, 'Plan tree');
      await w.find(`${front} .plan-tree li.plan-node`);

      // The server goes away: the next statement finds it gone and the dot turns at once.
      await pg.stop();
      stopped = true;
      assert.equal(await dotState('Live'), 'connected');
      await steps.typeSql(w, 'SELECT 1');
      await w.click(`${front} .editor-view .toolbar button.primary`, 'Run');
      await w.find(`${front} .run-notes li.error`);
      const took = await dotBecomes('Live', 'error', 15000);
      assert.ok(took < 15000, `the dot turned after ${took} ms`);
      await steps.shot(w, 'connection-lost');
      await w.click('li.conn[data-connection="Live"] button.small', 'Disconnect');
      await dotBecomes('Live', 'disconnected', 10000);
    } finally {
      if (!stopped) await pg.stop();
    }
  });
});
