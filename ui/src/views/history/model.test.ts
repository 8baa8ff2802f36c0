import { describe, expect, it } from 'vitest';
import { Api, HistoryEntry } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { HistoryModel, matches, newestFirst, originBadge } from './model';

const entry = (id: number, connectionId: string, query: string, status: HistoryEntry['status'] = 'success', at = 1000 + id): HistoryEntry => ({
  id: String(id), connectionId, database: '', query, executedAt: new Date(at).toISOString(), executionTime: 3, status,
});

// The core's keyset pages: newest first by (time, id), `next` the last entry's key
// while an entry is left past the page.
function keysetPage(rows: HistoryEntry[], limit: number, after: string) {
  const key = (e: HistoryEntry) => `${e.executedAt}|${e.id.padStart(8, '0')}`;
  const older = rows.map((e) => ({ e, k: key(e) })).sort((a, b) => (a.k < b.k ? 1 : -1)).filter(({ k }) => !after || k < after);
  const page = older.slice(0, limit);
  return { entries: page.map(({ e }) => e), next: older.length > limit && limit > 0 ? page[page.length - 1].k : null };
}

function fixture() {
  const rows = [entry(1, 'c1', 'SELECT 1'), entry(2, 'c2', 'select name FROM items'), entry(3, 'c1', 'DELETE FROM items', 'error'), entry(4, 'gone', 'SELECT 4')];
  const bridge = new ScriptedBridge()
    .on('history_list_recent', ({ limit, after }) => after === undefined ? rows.slice().reverse().slice(0, limit as number) : keysetPage(rows, limit as number, after as string))
    .on('history_list', ({ connectionId, limit, after }) => keysetPage(rows.filter((r) => r.connectionId === connectionId), limit as number, after as string))
    .on('history_search', ({ connectionId, searchTerm, limit, after }) => {
      const hits = rows.filter((r) => (connectionId === undefined || r.connectionId === connectionId) && r.query.toLowerCase().includes(String(searchTerm).toLowerCase()));
      return after === undefined ? hits : keysetPage(hits, limit as number, after as string);
    })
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
    expect(bridge.called('history_list')[0].args).toEqual({ connectionId: 'c1', limit: 500, after: '' });
    expect(model.next).toBeNull();
  });

  it('pages one connection by the cursor of the page before, never by offset, and keeps the depth on reload', async () => {
    const { bridge, model, rows } = fixture();
    // 1,203 entries of c1, many of them in the same millisecond, so only the id tells them apart.
    for (let i = 0; i < 1203; i++) rows.push(entry(100 + i, 'c1', `SELECT ${i}`, 'success', 5000 + Math.floor(i / 7)));
    await model.set({ connectionId: 'c1' });
    expect(model.entries.length).toBe(500);
    await model.more();
    await model.more();
    const all = rows.filter((r) => r.connectionId === 'c1').sort(newestFirst).map((e) => e.id);
    expect(ids(model)).toEqual(all);
    expect(model.next).toBeNull();
    const calls = bridge.called('history_list').map((c) => c.args);
    expect(calls.every((a) => !('offset' in a))).toBe(true);
    expect(calls[1].after).not.toBe('');
    expect(calls[2].after).not.toBe(calls[1].after);

    // A new statement reloads as deep as was shown, in one call from the newest entry.
    rows.push(entry(9000, 'c1', 'SELECT new', 'success', 99999));
    await model.reload();
    expect(ids(model)).toEqual(['9000', ...all]);
    expect(bridge.called('history_list').at(-1)?.args).toEqual({ connectionId: 'c1', limit: 1500, after: '' });
    // Another choice starts at the first page again.
    await model.set({ status: 'error' });
    expect(bridge.called('history_list').at(-1)?.args.limit).toBe(500);
  });

  it('stops at a last page that is exactly full, asking for no empty page after it', async () => {
    const { bridge, model, rows } = fixture();
    rows.splice(0, rows.length);
    for (let i = 0; i < 1000; i++) rows.push(entry(100 + i, 'c1', `SELECT ${i}`));
    await model.set({ connectionId: 'c1' });
    expect(model.next).not.toBeNull();
    await model.more();
    expect(model.entries.length).toBe(1000);
    expect(model.next).toBeNull();
    await model.more();
    expect(bridge.called('history_list').length).toBe(2);
  });

  it('leaves the shown entries and the cursor alone when an older page fails', async () => {
    const { bridge, model, rows } = fixture();
    for (let i = 0; i < 600; i++) rows.push(entry(100 + i, 'c1', `SELECT ${i}`));
    await model.set({ connectionId: 'c1' });
    const next = model.next;
    bridge.on('history_list', () => { throw { code: 'VALID_001', message: 'Invalid history cursor' }; });
    await model.more();
    expect(model.error).toBe('Invalid history cursor');
    expect(model.entries.length).toBe(500);
    expect(model.next).toBe(next);
  });

  it('searches every connection in one keyset call, one connection in another, and filters by status', async () => {
    const { bridge, model } = fixture();
    await model.set({ term: 'ITEMS' });
    expect(ids(model)).toEqual(['3', '2']);
    expect(bridge.called('history_search').map((c) => c.args)).toEqual([{ searchTerm: 'ITEMS', limit: 500, after: '' }]);
    await model.set({ status: 'error' });
    expect(ids(model)).toEqual(['3']);
    await model.set({ status: 'all', connectionId: 'c2' });
    expect(ids(model)).toEqual(['2']);
    expect(bridge.called('history_search').at(-1)?.args).toEqual({ connectionId: 'c2', searchTerm: 'ITEMS', limit: 500, after: '' });
  });

  it.each([
    ['every connection', { connectionId: null, term: '' }, 'history_list_recent'],
    ['a search of every connection', { connectionId: null, term: 'select' }, 'history_search'],
    ['a search of one connection', { connectionId: 'c2', term: 'select' }, 'history_search'],
  ] as const)('pages %s by the cursor of the page before and keeps the depth on reload', async (_, view, cmd) => {
    const { bridge, model, rows } = fixture();
    // 1,203 more entries over two connections, many in the same millisecond.
    for (let i = 0; i < 1203; i++) rows.push(entry(100 + i, i % 4 === 0 ? 'c1' : 'c2', `SELECT ${i}`, 'success', 5000 + Math.floor(i / 7)));
    await model.set({ ...view, status: 'all' });
    expect(model.entries.length).toBe(500);
    while (model.next !== null) await model.more();
    const all = rows.filter((r) => matches(r, { ...view, status: 'all' })).sort(newestFirst).map((e) => e.id);
    expect(ids(model)).toEqual(all);
    const calls = bridge.called(cmd).map((c) => c.args);
    expect(calls.length).toBe(Math.ceil(all.length / 500));
    expect(calls.every((a) => !('offset' in a) && a.limit === 500)).toBe(true);
    expect(new Set(calls.map((a) => a.after)).size).toBe(calls.length);
    const depth = calls.length;
    rows.push(entry(9000, view.connectionId ?? 'c1', 'SELECT new', 'success', 99999));
    await model.reload();
    expect(ids(model)).toEqual(['9000', ...all]);
    expect(bridge.called(cmd).at(-1)?.args).toMatchObject({ limit: 500 * depth, after: '' });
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
