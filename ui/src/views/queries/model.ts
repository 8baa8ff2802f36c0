// Saved queries as the side panel shows them: the folder tree, the favourites, the
// recent ones and a search, with the editor tabs that came from a saved query.
import type { Api, EngineType, QueryFolder, QueryLanguage, SavedQuery, SavedQueryTree } from '../../client/api';
import { errorText } from '../../client/bridge';

export interface FolderNode {
  folder: QueryFolder;
  children: FolderNode[];
  queries: SavedQuery[];
}

export interface QueryTreeView {
  roots: FolderNode[];
  // Queries whose folder is not in the tree (moved out of every folder, or a folder gone).
  loose: SavedQuery[];
}

const byPositionThenName = (a: { position?: number; name: string }, b: { position?: number; name: string }) =>
  (a.position ?? Number.MAX_SAFE_INTEGER) - (b.position ?? Number.MAX_SAFE_INTEGER) || a.name.localeCompare(b.name);

/// Nests the flat lists; a folder whose parent is missing or inside a loop is shown at the top.
export function buildTree(tree: SavedQueryTree): QueryTreeView {
  const nodes = new Map<string, FolderNode>();
  for (const f of tree.folders) nodes.set(f.id, { folder: f, children: [], queries: [] });
  const roots: FolderNode[] = [];
  for (const node of nodes.values()) {
    const parent = node.folder.parentId ? nodes.get(node.folder.parentId) : undefined;
    if (parent && !reachesSelf(nodes, node.folder.id)) parent.children.push(node);
    else roots.push(node);
  }
  const loose: SavedQuery[] = [];
  for (const q of tree.queries) {
    const home = q.folderId ? nodes.get(q.folderId) : undefined;
    (home ? home.queries : loose).push(q);
  }
  const sortNode = (n: FolderNode) => {
    n.children.sort((a, b) => byPositionThenName(a.folder, b.folder));
    n.queries.sort((a, b) => a.name.localeCompare(b.name));
    n.children.forEach(sortNode);
  };
  roots.sort((a, b) => byPositionThenName(a.folder, b.folder));
  roots.forEach(sortNode);
  loose.sort((a, b) => a.name.localeCompare(b.name));
  return { roots, loose };
}

function reachesSelf(nodes: Map<string, FolderNode>, id: string): boolean {
  const seen = new Set<string>();
  let at = nodes.get(id)?.folder.parentId;
  while (at) {
    if (at === id) return true;
    if (seen.has(at)) return false;
    seen.add(at);
    at = nodes.get(at)?.folder.parentId;
  }
  return false;
}

/// The core's own rule: a position below 100 makes a favourite.
export const isFavorite = (q: SavedQuery) => q.position !== undefined && q.position !== null && q.position < 100;

export function languageFor(engine: EngineType | undefined): QueryLanguage {
  return engine === 'mongodb' ? 'mongodb' : engine === 'redis' ? 'redis' : 'sql';
}

/// Tags as typed: comma-separated, trimmed, no empties, no repeats.
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const t of text.split(',').map((s) => s.trim())) if (t && !out.includes(t)) out.push(t);
  return out;
}

/// Folder paths for a picker ("Reports / Monthly"), in tree order.
export function folderChoices(view: QueryTreeView): Array<{ id: string; label: string }> {
  const out: Array<{ id: string; label: string }> = [];
  const walk = (nodes: FolderNode[], prefix: string) => {
    for (const n of nodes) {
      const label = prefix + n.folder.name;
      out.push({ id: n.folder.id, label });
      walk(n.children, label + ' / ');
    }
  };
  walk(view.roots, '');
  return out;
}

export interface SaveRequest {
  name: string;
  folderId?: string;
  tags: string[];
  description?: string;
  text: string;
  language: QueryLanguage;
  /// The tab's database, kept so that the query reopens there.
  database?: string | null;
}

const RECENT = 10;

export class SavedQueries {
  tree: QueryTreeView = { roots: [], loose: [] };
  favorites: SavedQuery[] = [];
  recent: SavedQuery[] = [];
  term = '';
  found: SavedQuery[] | null = null;
  error: string | null = null;
  // Which saved query each editor tab came from, so saving the tab updates it.
  private bound = new Map<string, string>();
  private searchAsked = 0;

  constructor(private readonly api: Api, private readonly changed: () => void) {}

  async reload() {
    try {
      const [tree, favorites, recent] = await Promise.all([this.api.queryTree(), this.api.favoriteQueries(), this.api.recentQueries(RECENT)]);
      this.tree = buildTree(tree);
      this.favorites = favorites;
      this.recent = recent;
      this.error = null;
      if (this.term) await this.search(this.term);
    } catch (e) {
      this.error = errorText(e);
    }
    this.changed();
  }

  async search(term: string) {
    this.term = term;
    const asked = ++this.searchAsked;
    if (!term.trim()) { this.found = null; this.changed(); return; }
    try {
      const found = await this.api.searchQueries(term.trim());
      if (asked !== this.searchAsked) return;  // a later search is on its way
      this.found = found;
      this.error = null;
    } catch (e) {
      this.error = errorText(e);
    }
    this.changed();
  }

  boundTo(tabId: string): string | undefined { return this.bound.get(tabId); }
  bind(tabId: string, queryId: string) { this.bound.set(tabId, queryId); }
  unbind(tabId: string) { this.bound.delete(tabId); }
  /// Tabs whose query was deleted no longer point at it.
  private forget(queryId: string) {
    for (const [tab, id] of this.bound) if (id === queryId) this.bound.delete(tab);
  }

  /// Runs a change and redraws from the core; a refusal is kept for the panel to show
  /// and returned, with nothing else changed.
  async act<T>(run: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false; error: string }> {
    try {
      const value = await run();
      this.error = null;
      await this.reload();
      return { ok: true, value };
    } catch (e) {
      this.error = errorText(e);
      this.changed();
      return { ok: false, error: this.error };
    }
  }

  saveNew(tabId: string | null, req: SaveRequest) {
    return this.act(async () => {
      const q = await this.api.createQuery({
        name: req.name, query: req.text, queryLanguage: req.language, tags: req.tags,
        ...(req.database ? { database: req.database } : {}),
        ...(req.folderId ? { folderId: req.folderId } : {}), ...(req.description ? { description: req.description } : {}),
      });
      if (tabId) this.bind(tabId, q.id);
      return q;
    });
  }

  /// Saves the tab's text over the query it came from.
  saveText(queryId: string, text: string, database?: string | null) {
    return this.act(() => this.api.updateQuery(queryId, { query: text, ...(database ? { database } : {}) }));
  }
  update(queryId: string, req: Omit<SaveRequest, 'text' | 'language'>) {
    return this.act(async () => {
      const q = await this.api.updateQuery(queryId, { name: req.name, tags: req.tags, ...(req.description ? { description: req.description } : {}) });
      // An update cannot empty the folder; moving can.
      const now = q.folderId ?? undefined;
      if ((req.folderId ?? undefined) !== now) await this.api.moveQuery(queryId, req.folderId ?? null);
      return q;
    });
  }
  duplicate(q: SavedQuery) { return this.act(() => this.api.duplicateQuery(q.id, `${q.name} (copy)`, q.folderId)); }
  remove(q: SavedQuery) { return this.act(async () => { await this.api.deleteQuery(q.id); this.forget(q.id); }); }
  toggleFavorite(q: SavedQuery) { return this.act(() => this.api.toggleQueryFavorite(q.id)); }
  moveQuery(queryId: string, folderId: string | null) { return this.act(() => this.api.moveQuery(queryId, folderId)); }

  createFolder(name: string, parentId?: string) { return this.act(() => this.api.createQueryFolder(name, parentId)); }
  renameFolder(id: string, name: string) { return this.act(() => this.api.renameQueryFolder(id, name)); }
  moveFolder(id: string, parentId: string | null) { return this.act(() => this.api.moveQueryFolder(id, parentId)); }
  setExpanded(id: string, expanded: boolean) { return this.act(() => this.api.setQueryFolderExpanded(id, expanded)); }
  /// Deleting a folder deletes what it holds; tabs bound to those queries are let go.
  removeFolder(node: FolderNode) {
    const ids: string[] = [];
    const walk = (n: FolderNode) => { ids.push(...n.queries.map((q) => q.id)); n.children.forEach(walk); };
    walk(node);
    return this.act(async () => { await this.api.deleteQueryFolder(node.folder.id); ids.forEach((id) => this.forget(id)); });
  }

  /// Every query the panel knows, by id (tree, lists and search alike).
  find(id: string): SavedQuery | undefined {
    const walk = (nodes: FolderNode[]): SavedQuery | undefined => {
      for (const n of nodes) {
        const q = n.queries.find((x) => x.id === id) ?? walk(n.children);
        if (q) return q;
      }
      return undefined;
    };
    return walk(this.tree.roots) ?? this.tree.loose.find((q) => q.id === id) ?? this.favorites.find((q) => q.id === id) ?? this.found?.find((q) => q.id === id);
  }
}

export type TreeDragItem = { kind: 'query'; id: string } | { kind: 'folder'; id: string };
export type TreeDropTarget = { kind: 'folder'; id: string } | { kind: 'top' };

/// What a drop asks of the core; null when it would change nothing. Loops are left
/// for the core to refuse, so the person sees its reason.
export function dropMove(item: TreeDragItem, target: TreeDropTarget): { folderId: string; parentId: string | null } | { queryId: string; folderId: string | null } | null {
  const to = target.kind === 'folder' ? target.id : null;
  if (item.kind === 'query') return { queryId: item.id, folderId: to };
  return { folderId: item.id, parentId: to };
}
