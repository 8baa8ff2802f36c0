import { describe, expect, it } from 'vitest';
import { Api, QueryFolder, SavedQuery } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { SavedQueries, buildTree, dropMove, folderChoices, isFavorite, parseTags } from './model';

const folder = (id: string, name: string, parentId?: string): QueryFolder => ({ id, name, parentId, createdAt: '', updatedAt: '' });
const query = (id: string, name: string, folderId?: string, position?: number): SavedQuery => ({
  id, name, query: `SELECT '${name}'`, queryLanguage: 'sql', tags: [], folderId, position, createdAt: '', updatedAt: '',
});

describe('the folder tree', () => {
  it('nests folders and queries, and keeps orphans and loops at the top instead of losing them', () => {
    const view = buildTree({
      folders: [folder('b', 'Monthly', 'a'), folder('a', 'Reports'), folder('x', 'Lost', 'gone'), folder('l1', 'Loop one', 'l2'), folder('l2', 'Loop two', 'l1')],
      queries: [query('q1', 'sales', 'b'), query('q2', 'top', 'a'), query('q3', 'nowhere', 'missing'), query('q4', 'unfiled')],
    });
    const names = (ns: typeof view.roots): unknown => ns.map((n) => [n.folder.name, n.queries.map((q) => q.name), names(n.children)]);
    expect(names(view.roots)).toEqual([
      ['Loop one', [], []], ['Loop two', [], []], ['Lost', [], []], ['Reports', ['top'], [['Monthly', ['sales'], []]]],
    ]);
    expect(view.loose.map((q) => q.name)).toEqual(['nowhere', 'unfiled']);
    expect(folderChoices(view).map((c) => c.label)).toContain('Reports / Monthly');
  });

  it.each([
    [undefined, false], [0, true], [99, true], [100, false], [-1, true],
  ])('position %s is a favourite: %s', (position, fav) => {
    expect(isFavorite(query('q', 'n', undefined, position))).toBe(fav);
  });

  it('reads tags as typed', () => {
    expect(parseTags(' daily, ops ,,daily,  ')).toEqual(['daily', 'ops']);
  });

  it.each([
    [{ kind: 'query', id: 'q' }, { kind: 'folder', id: 'f' }, { queryId: 'q', folderId: 'f' }],
    [{ kind: 'query', id: 'q' }, { kind: 'top' }, { queryId: 'q', folderId: null }],
    [{ kind: 'folder', id: 'a' }, { kind: 'folder', id: 'b' }, { folderId: 'a', parentId: 'b' }],
    [{ kind: 'folder', id: 'a' }, { kind: 'top' }, { folderId: 'a', parentId: null }],
  ] as const)('a drop of %o on %o asks %o', (item, target, move) => {
    expect(dropMove(item, target)).toEqual(move);
  });
});

function store() {
  const folders: QueryFolder[] = [folder('default-uncategorized', 'Uncategorized'), folder('a', 'Reports'), folder('b', 'Monthly', 'a')];
  const queries: SavedQuery[] = [query('q1', 'sales', 'b')];
  const bridge = new ScriptedBridge()
    .on('queries_get_tree', () => ({ folders, queries }))
    .on('queries_list_favorites', () => queries.filter(isFavorite))
    .on('queries_list_recent', () => queries)
    .on('queries_create', ({ data }) => { const d = data as SavedQuery; const q = { ...query(`q${queries.length + 1}`, d.name, d.folderId ?? 'default-uncategorized'), query: d.query, tags: d.tags }; queries.push(q); return q; })
    .on('queries_update', ({ id, data }) => { const q = queries.find((x) => x.id === id)!; Object.assign(q, data); return q; })
    .on('queries_move', ({ queryId, targetFolderId }) => { queries.find((x) => x.id === queryId)!.folderId = targetFolderId as string | undefined; return null; })
    .on('queries_delete', ({ id }) => { queries.splice(queries.findIndex((x) => x.id === id), 1); return null; })
    .on('queries_folders_delete', ({ id }) => { const gone = new Set([id, ...folders.filter((f) => f.parentId === id).map((f) => f.id)]); queries.splice(0, queries.length, ...queries.filter((q) => !gone.has(q.folderId!))); return null; })
    .on('queries_folders_move', ({ folderId, targetParentId }) => {
      if (folderId === 'a' && targetParentId === 'b') throw { code: 'QUERY_009', message: 'Cannot move folder into its own subfolder' };
      folders.find((f) => f.id === folderId)!.parentId = targetParentId as string | undefined;
      return null;
    });
  let redraws = 0;
  const model = new SavedQueries(new Api(bridge), () => { redraws++; });
  return { bridge, model, folders, queries, redraws: () => redraws };
}

describe('saved queries', () => {
  it('saves a tab as a query in a folder, binds the tab to it, and updates it later', async () => {
    const { bridge, model } = store();
    await model.reload();
    const r = await model.saveNew('tab-1', { name: 'late orders', folderId: 'b', tags: ['ops'], text: 'SELECT 1', language: 'sql' });
    expect(r.ok).toBe(true);
    expect(bridge.called('queries_create')[0].args).toEqual({ data: { name: 'late orders', query: 'SELECT 1', queryLanguage: 'sql', tags: ['ops'], folderId: 'b' } });
    const id = model.boundTo('tab-1')!;
    expect(model.tree.roots.find((n) => n.folder.id === 'a')!.children[0].queries.map((q) => q.name)).toEqual(['late orders', 'sales']);

    await model.saveText(id, 'SELECT 2');
    expect(bridge.called('queries_update').at(-1)!.args).toEqual({ id, data: { query: 'SELECT 2' } });
    expect(model.find(id)!.query).toBe('SELECT 2');
  });

  it('keeps the database of the tab it was saved from, and sends none for a connection\'s own', async () => {
    const { bridge, model } = store();
    await model.saveNew('tab-2', { name: 'events', tags: [], text: 'SELECT 1', language: 'sql', database: 'analytics' });
    await model.saveNew('tab-3', { name: 'plain', tags: [], text: 'SELECT 1', language: 'sql', database: null });
    expect(bridge.called('queries_create').map((c) => (c.args.data as { database?: string }).database)).toEqual(['analytics', undefined]);
    await model.saveText(model.boundTo('tab-2')!, 'SELECT 2', 'analytics');
    expect(bridge.called('queries_update').at(-1)!.args).toEqual({ id: model.boundTo('tab-2'), data: { query: 'SELECT 2', database: 'analytics' } });
  });

  it('moves a query out of its folder only when the folder changed', async () => {
    const { bridge, model } = store();
    await model.reload();
    await model.update('q1', { name: 'sales', folderId: 'b', tags: [] });
    expect(bridge.called('queries_move')).toEqual([]);
    await model.update('q1', { name: 'sales', folderId: undefined, tags: [] });
    expect(bridge.called('queries_move')[0].args).toEqual({ queryId: 'q1' });
    expect(model.tree.loose.map((q) => q.id)).toEqual(['q1']);
  });

  it("shows the core's refusal of a folder loop and leaves the tree as it was", async () => {
    const { model, folders } = store();
    await model.reload();
    const r = await model.moveFolder('a', 'b');
    expect(r).toEqual({ ok: false, error: 'Cannot move folder into its own subfolder' });
    expect(model.error).toBe('Cannot move folder into its own subfolder');
    expect(folders.find((f) => f.id === 'a')!.parentId).toBeUndefined();
    expect(model.tree.roots.map((n) => n.folder.name)).toEqual(['Reports', 'Uncategorized']);
  });

  it('lets go of tabs whose query went, with the query or with its folder', async () => {
    const { model } = store();
    await model.reload();
    model.bind('tab-1', 'q1');
    const r = await model.removeFolder(model.tree.roots.find((n) => n.folder.id === 'a')!);
    expect(r.ok).toBe(true);
    expect(model.boundTo('tab-1')).toBeUndefined();
    expect(model.find('q1')).toBeUndefined();
  });

  it('keeps the answer of the last search when answers come back out of order', async () => {
    const answers: Array<() => void> = [];
    const bridge = new ScriptedBridge().on('queries_search', ({ searchTerm }) => new Promise((resolve) => answers.push(() => resolve([query('x', String(searchTerm))]))));
    const model = new SavedQueries(new Api(bridge), () => {});
    const first = model.search('sal');
    const second = model.search('sales');
    answers[1]();
    await second;
    answers[0]();
    await first;
    expect(model.found!.map((q) => q.name)).toEqual(['sales']);
    await model.search('  ');
    expect(model.found).toBeNull();
    expect(bridge.called('queries_search').map((c) => c.args)).toEqual([{ searchTerm: 'sal' }, { searchTerm: 'sales' }]);
  });
});
