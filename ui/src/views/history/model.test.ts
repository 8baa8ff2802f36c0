import { describe, expect, it } from 'vitest';
import { Api, HistoryEntry } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { HistoryModel, matches, originBadge } from './model';

const entry = (id: number, connectionId: string, query: string, status: HistoryEntry['status'] = 'success', at = 1000 + id): HistoryEntry => ({
  id: String(id), connectionId, database: '', query, executedAt: new Date(at).toISOString(), executionTime: 3, status,
});

function fixture() {
  const rows = [entry(1, 'c1', 'SELECT 1'), entry(2, 'c2', 'select name FROM items'), entry(3, 'c1', 'DELETE FROM items', 'error'), entry(4, 'gone', 'SELECT 4')];
  const bridge = new ScriptedBridge()
    .on('history_list_recent', ({ limit }) => rows.slice().reverse().slice(0, limit as number))
    .on('history_list', ({ connectionId }) => rows.filter((r) => r.connectionId === connectionId).reverse())
    .on('history_search', ({ connectionId, searchTerm }) => rows.filter((r) => r.connectionId === connectionId && r.query.toLowerCase().includes(String(searchTerm).toLowerCase())))
    .on('history_get_statistics', () => ({ totalQueries: 2, successfulQueries: 1, failedQueries: 1, averageExecutionTime: 3, totalExecutionTime: 6 }))
    .on('history_clear', ({ connectionId }) => { rows.splice(0, rows.length, ...rows.filter((r) => r.connectionId !== connectionId)); return null; })
    .on('history_delete', ({ id }) => { rows.splice(rows.findIndex((r) => r.id === id), 1); return null; });
  const model = new HistoryModel(new Api(bridge), () => ['c1', 'c2'], () => {});
  return { bridge, model, rows };
}

const ids = (m: HistoryModel) => m.entries.map((e) => e.id);

describe('the history view', () => {
  it('lists every connection newest first, or one with its statistics', async () => {
    const { bridge, model } = fixture();
    await model.reload();
    expect(ids(model)).toEqual(['4', '3', '2', '1']);
    expect(model.stats).toBeNull();
    await model.set({ connectionId: 'c1' });
    expect(ids(model)).toEqual(['3', '1']);
    expect(model.stats?.failedQueries).toBe(1);
    expect(bridge.called('history_list')[0].args).toEqual({ connectionId: 'c1', limit: 500, offset: 0 });
  });

  it('searches across connections by asking about each one, and filters by status', async () => {
    const { bridge, model } = fixture();
    await model.set({ term: 'ITEMS' });
    expect(ids(model)).toEqual(['3', '2']);
    expect(bridge.called('history_search').map((c) => c.args.connectionId)).toEqual(['c1', 'c2']);
    await model.set({ status: 'error' });
    expect(ids(model)).toEqual(['3']);
  });

  it.each([
    [{ connectionId: null, term: '', status: 'all' }, true],
    [{ connectionId: 'c2', term: '', status: 'all' }, false],
    [{ connectionId: null, term: 'select', status: 'all' }, false],
    [{ connectionId: null, term: 'ＤＥＬＥＴＥ', status: 'all' }, true],
    [{ connectionId: null, term: '', status: 'success' }, false],
  ] as const)('a query %o matches the failed DELETE: %s', (q, expected) => {
    expect(matches(entry(3, 'c1', 'DELETE FROM items', 'error'), q)).toBe(expected);
  });

  it('reloads on "history-updated", once more for a burst that came while loading', async () => {
    const { bridge, model, rows } = fixture();
    const off = model.listen();
    bridge.emit('history-updated', null);
    rows.push(entry(5, 'c1', 'SELECT 5'));
    bridge.emit('history-updated', null);
    bridge.emit('history-updated', null);
    await new Promise((r) => setTimeout(r, 10));
    expect(bridge.called('history_list_recent').length).toBe(2);
    expect(ids(model)[0]).toBe('5');
    off();
    // A hidden view is not reloaded behind the person's back.
    const hidden = model.listen(() => false);
    bridge.emit('history-updated', null);
    await new Promise((r) => setTimeout(r, 10));
    expect(bridge.called('history_list_recent').length).toBe(2);
    hidden();
  });

  it('clears every connection, those only the listing knows too, and one at a time', async () => {
    const { bridge, model, rows } = fixture();
    await model.reload();
    await model.clear();
    expect(bridge.called('history_clear').map((c) => c.args.connectionId).sort()).toEqual(['c1', 'c2', 'gone']);
    expect(rows).toEqual([]);
    expect(model.entries).toEqual([]);
  });

  it('deletes one entry, and shows the refusal of one already gone', async () => {
    const { bridge, model } = fixture();
    bridge.on('history_delete', ({ id }) => { if (id === '9') throw { code: 'RES_001', message: 'History entry not found' }; return null; });
    await model.reload();
    await model.remove('9');
    expect(model.error).toBe('History entry not found');
    expect(ids(model)).toEqual(['4', '3', '2', '1']);
  });
});

describe('the agent badge', () => {
  it.each([
    [undefined, null],
    [{ channel: 'mcp', client: 'Claude Code', tool: 'list_tables' }, 'agent · Claude Code · list_tables'],
    [{ channel: 'mcp', client: 'cli', tool: 'execute_statement', approval: 'approved' }, 'agent · cli · execute_statement · approved'],
    [{ channel: 'mcp', client: 'cli', tool: 'execute_statement', approval: 'denied' }, 'agent · cli · execute_statement · denied'],
    [{ channel: 'mcp', client: 'cli', tool: 'execute_statement', approval: 'timed_out' }, 'agent · cli · execute_statement · unanswered'],
    [{ channel: 'mcp', client: 'cli', tool: 'execute_statement', approval: 'expired' }, 'agent · cli · execute_statement · expired'],
    [{ channel: 'mcp', client: 'cli', tool: 'execute_statement', approval: 'revoked' }, 'agent · cli · execute_statement · withdrawn'],
    [{ channel: 'script', client: '', tool: '' }, 'script'],
  ] as const)('%o is shown as %s', (origin, text) => {
    expect(originBadge(origin)?.text ?? null).toBe(text);
  });

  it('names the agent and the answer in its title, and marks the outcome for the style', () => {
    const badge = originBadge({ channel: 'mcp', client: 'cli', tool: 'execute_statement', approval: 'revoked' });
    expect(badge?.title).toBe('Run by the outside agent "cli" through execute_statement; the write was withdrawn');
    expect(badge?.kind).toBe('origin agent approval-revoked');
  });
});
