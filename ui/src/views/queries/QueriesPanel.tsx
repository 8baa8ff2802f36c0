// The saved queries panel: search, favourites, recent, and the folder tree with its
// dialogs. Every change goes to the core and the panel redraws from its answer.
import { useState } from 'preact/hooks';
import type { SavedQuery } from '../../client/api';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { AppState } from '../../app/state';
import { FolderNode, SavedQueries, TreeDragItem, TreeDropTarget, dropMove, folderChoices, isFavorite, languageFor, parseTags } from './model';

export type QueryDialog =
  | { kind: 'save'; tabId: string | null; text: string; query?: SavedQuery; onSaved?: () => void }
  | { kind: 'folder'; parentId?: string; folder?: FolderNode }
  | { kind: 'move-folder'; folder: FolderNode }
  | { kind: 'delete-folder'; folder: FolderNode }
  | { kind: 'delete-query'; query: SavedQuery };

/// The connection a saved query opens with: the selected one if it is connected,
/// else the first connected one of the query's language.
function connectionFor(state: AppState, q: SavedQuery): string | null {
  const connected = [...state.status.values()].filter((s) => s.state === 'connected').map((s) => s.connectionId);
  if (state.selectedConnection && connected.includes(state.selectedConnection)) return state.selectedConnection;
  return connected.find((id) => languageFor(state.connection(id)?.type) === q.queryLanguage) ?? null;
}

export async function openSaved(state: AppState, model: SavedQueries, q: SavedQuery) {
  const connectionId = connectionFor(state, q);
  await state.openEditor(connectionId, q.query, connectionId ? q.database ?? null : null, { title: q.name, savedText: q.query });
  const tab = state.editors.active;
  if (!tab) return;
  model.bind(tab.id, q.id);
}

export function QueriesPanel(props: { state: AppState; model: SavedQueries; dialog: (d: QueryDialog) => void }) {
  const { state, model, dialog } = props;
  const [dragged, setDragged] = useState<TreeDragItem | null>(null);
  const [over, setOver] = useState<string | null>(null);

  const drop = async (target: TreeDropTarget) => {
    const item = dragged;
    setDragged(null);
    setOver(null);
    if (!item) return;
    const move = dropMove(item, target);
    if (!move) return;
    const r = 'queryId' in move ? await model.moveQuery(move.queryId, move.folderId) : await model.moveFolder(move.folderId, move.parentId);
    if (!r.ok) state.notify(r.error, true);
  };
  const dropProps = (target: TreeDropTarget, key: string) => ({
    onDragOver: (e: DragEvent) => { if (dragged) { e.preventDefault(); setOver(key); } },
    onDragLeave: () => setOver((o) => (o === key ? null : o)),
    onDrop: (e: DragEvent) => { e.preventDefault(); void drop(target); },
  });
  const dragProps = (item: TreeDragItem) => ({
    draggable: true,
    onDragStart: (e: DragEvent) => { e.dataTransfer?.setData('text/plain', item.id); setDragged(item); },
    onDragEnd: () => { setDragged(null); setOver(null); },
  });

  const saveTab = () => {
    const tab = state.editors.active;
    if (!tab || !state.docs.some((d) => d.id === tab.id && d.id === state.activeDoc)) { state.notify('Open a query tab to save its text.', true); return; }
    const bound = model.boundTo(tab.id);
    dialog({ kind: 'save', tabId: tab.id, text: tab.text, query: bound ? model.find(bound) : undefined });
  };

  const QueryRow = (p: { q: SavedQuery }) => (
    <li class="tree-row saved-query" data-query={p.q.name} {...dragProps({ kind: 'query', id: p.q.id })}>
      <button class="icon fav" aria-pressed={isFavorite(p.q)} aria-label={isFavorite(p.q) ? `Unfavourite ${p.q.name}` : `Favourite ${p.q.name}`}
        onClick={() => void model.toggleFavorite(p.q)}>{isFavorite(p.q) ? '★' : '☆'}</button>
      <span class="tree-label" role="button" tabIndex={0} title={p.q.query} onClick={() => void openSaved(state, model, p.q)}
        onKeyDown={(e) => { if (e.key === 'Enter') void openSaved(state, model, p.q); }}>{p.q.name}</span>
      {p.q.tags.map((t) => <span class="tag" key={t}>{t}</span>)}
      <details class="menu">
        <summary aria-label={`Actions for ${p.q.name}`}>⋯</summary>
        <div class="menu-items">
          <button onClick={() => void openSaved(state, model, p.q)}>Open in a tab</button>
          <button onClick={() => dialog({ kind: 'save', tabId: null, text: p.q.query, query: p.q })}>Edit…</button>
          <button onClick={() => void model.duplicate(p.q)}>Duplicate</button>
          <button class="danger" onClick={() => dialog({ kind: 'delete-query', query: p.q })}>Delete…</button>
        </div>
      </details>
    </li>
  );

  const FolderRow = (p: { node: FolderNode }) => {
    const f = p.node.folder;
    const open = f.expanded !== false;
    const key = 'f:' + f.id;
    return (
      <li>
        <div class={'tree-row folder' + (over === key ? ' drop-over' : '')} data-folder={f.name} {...dragProps({ kind: 'folder', id: f.id })} {...dropProps({ kind: 'folder', id: f.id }, key)}>
          <button class="twisty" aria-expanded={open} aria-label={open ? `Collapse ${f.name}` : `Expand ${f.name}`} onClick={() => void model.setExpanded(f.id, !open)}>{open ? '▾' : '▸'}</button>
          <span class="tree-label group-label">{f.name}</span>
          <span class="badge">{p.node.queries.length}</span>
          <details class="menu">
            <summary aria-label={`Actions for folder ${f.name}`}>⋯</summary>
            <div class="menu-items">
              <button onClick={() => dialog({ kind: 'folder', parentId: f.id })}>New subfolder…</button>
              <button onClick={() => dialog({ kind: 'folder', folder: p.node })}>Rename…</button>
              <button onClick={() => dialog({ kind: 'move-folder', folder: p.node })}>Move to…</button>
              <button class="danger" onClick={() => dialog({ kind: 'delete-folder', folder: p.node })}>Delete…</button>
            </div>
          </details>
        </div>
        {open && (
          <ul class="tree">
            {p.node.children.map((c) => <FolderRow key={c.folder.id} node={c} />)}
            {p.node.queries.map((q) => <QueryRow key={q.id} q={q} />)}
          </ul>
        )}
      </li>
    );
  };

  return (
    <section class="side-body queries-panel" aria-label="Saved queries">
      <div class="toolbar">
        <button class="primary" onClick={saveTab} title="Save the current tab's text (Ctrl+S)">Save tab…</button>
        <button onClick={() => dialog({ kind: 'folder' })}>New folder…</button>
      </div>
      <input class="search" type="search" aria-label="Search saved queries" placeholder="Search name, text, tags…" value={model.term}
        onInput={(e) => void model.search((e.target as HTMLInputElement).value)} />
      {model.error && <div class="banner error" role="alert">{model.error}</div>}
      {model.found ? (
        <>
          <div class="section">Found</div>
          <ul class="tree root search-results" aria-label="Search results">
            {model.found.map((q) => <QueryRow key={q.id} q={q} />)}
          </ul>
          {model.found.length === 0 && <div class="empty">No saved query matches.</div>}
        </>
      ) : (
        <>
          {model.favorites.length > 0 && (<>
            <div class="section">Favourites</div>
            <ul class="tree root favorites" aria-label="Favourite queries">{model.favorites.map((q) => <QueryRow key={q.id} q={q} />)}</ul>
          </>)}
          {model.recent.length > 0 && (<>
            <div class="section">Recent</div>
            <ul class="tree root recent" aria-label="Recent queries">{model.recent.map((q) => <QueryRow key={q.id} q={q} />)}</ul>
          </>)}
          <div class="section">Folders</div>
          <ul class="tree root query-tree" aria-label="Query folders">
            {model.tree.roots.map((n) => <FolderRow key={n.folder.id} node={n} />)}
            {model.tree.loose.map((q) => <QueryRow key={q.id} q={q} />)}
          </ul>
          {dragged && <div class={'drop-root' + (over === 'top' ? ' drop-over' : '')} {...dropProps({ kind: 'top' }, 'top')}>Drop here for the top level</div>}
        </>
      )}
    </section>
  );
}

export function QueryDialogs(props: { state: AppState; model: SavedQueries; dialog: QueryDialog; close: () => void }) {
  const { state, model, dialog, close } = props;
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<{ ok: boolean; error?: string }>, done?: string) => {
    setBusy(true);
    const r = await work();
    setBusy(false);
    if (r.ok) { if (done) state.notify(done); close(); } else setError(r.error ?? 'failed');
  };
  const choices = folderChoices(model.tree);

  if (dialog.kind === 'save') {
    const q = dialog.query;
    const tab = dialog.tabId ? state.editors.tabs.find((t) => t.id === dialog.tabId) : undefined;
    const conn = tab?.connectionId ? state.connection(tab.connectionId) : undefined;
    const [name, setName] = useState(q?.name ?? '');
    const [folderId, setFolderId] = useState(q?.folderId ?? '');
    const [tags, setTags] = useState(q?.tags.join(', ') ?? '');
    const [description, setDescription] = useState(q?.description ?? '');
    const submit = (e: Event) => {
      e.preventDefault();
      const req = { name, folderId: folderId || undefined, tags: parseTags(tags), description: description || undefined };
      void run(async () => {
        if (q && !dialog.tabId) return model.update(q.id, req);
        const r = q ? await model.update(q.id, req).then(async (u) => (u.ok ? model.saveText(q.id, dialog.text, tab?.database) : u))
          : await model.saveNew(dialog.tabId, { ...req, text: dialog.text, language: languageFor(conn?.type), database: tab?.database });
        if (r.ok && tab) {
          tab.title = name.trim();
          state.editors.markSaved(tab.id, dialog.text);
          state.changed();
          dialog.onSaved?.();
        }
        return r;
      }, `Saved "${name.trim()}"`);
    };
    return (
      <Dialog title={q ? 'Edit saved query' : 'Save query'} onClose={close}>
        <form class="form" onSubmit={submit}>
          <Field label="Name"><input name="queryName" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></Field>
          <Field label="Folder" hint="Without one the query goes into Uncategorized">
            <select name="queryFolder" value={folderId} onChange={(e) => setFolderId((e.target as HTMLSelectElement).value)}>
              <option value="">(none)</option>
              {choices.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
            </select>
          </Field>
          <Field label="Tags" hint="Separated by commas"><input name="queryTags" value={tags} onInput={(e) => setTags((e.target as HTMLInputElement).value)} /></Field>
          <Field label="Description"><input name="queryDescription" value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} /></Field>
          {dialog.tabId && <p class="muted">Language: {languageFor(conn?.type)}{conn ? ` (from ${conn.name})` : ''}</p>}
          {error && <div class="field-error" role="alert">{error}</div>}
          <div class="buttons"><span class="spacer" />
            <button type="button" onClick={close}>Cancel</button>
            <button class="primary" type="submit" disabled={busy}>Save</button>
          </div>
        </form>
      </Dialog>
    );
  }
  if (dialog.kind === 'folder') {
    const [name, setName] = useState(dialog.folder?.folder.name ?? '');
    const submit = (e: Event) => {
      e.preventDefault();
      void run(() => (dialog.folder ? model.renameFolder(dialog.folder.folder.id, name) : model.createFolder(name, dialog.parentId)));
    };
    return (
      <Dialog title={dialog.folder ? 'Rename folder' : 'New folder'} onClose={close}>
        <form class="form" onSubmit={submit}>
          <Field label="Folder name"><input name="folderName" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></Field>
          {error && <div class="field-error" role="alert">{error}</div>}
          <div class="buttons"><span class="spacer" />
            <button type="button" onClick={close}>Cancel</button>
            <button class="primary" type="submit" disabled={busy}>{dialog.folder ? 'Rename' : 'Create'}</button>
          </div>
        </form>
      </Dialog>
    );
  }
  if (dialog.kind === 'move-folder') {
    const f = dialog.folder.folder;
    const [target, setTarget] = useState(f.parentId ?? '');
    // Every folder is offered, its own subfolders too: the core says why those cannot be chosen.
    return (
      <Dialog title={`Move folder ${f.name}`} onClose={close}>
        <form class="form" onSubmit={(e) => { e.preventDefault(); void run(() => model.moveFolder(f.id, target || null)); }}>
          <Field label="Into">
            <select name="targetFolder" value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
              <option value="">(top level)</option>
              {choices.map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
            </select>
          </Field>
          {error && <div class="field-error" role="alert">{error}</div>}
          <div class="buttons"><span class="spacer" />
            <button type="button" onClick={close}>Cancel</button>
            <button class="primary" type="submit" disabled={busy}>Move</button>
          </div>
        </form>
      </Dialog>
    );
  }
  const confirmText = dialog.kind === 'delete-folder'
    ? `Delete the folder "${dialog.folder.folder.name}" with its subfolders and every query in them?`
    : `Delete the saved query "${dialog.query.name}"?`;
  return (
    <Dialog title="Delete" onClose={close}>
      <p>{confirmText}</p>
      {error && <div class="field-error" role="alert">{error}</div>}
      <div class="buttons"><span class="spacer" />
        <button onClick={close}>Cancel</button>
        <button class="primary danger" disabled={busy} onClick={() => void run(() => (dialog.kind === 'delete-folder' ? model.removeFolder(dialog.folder) : model.remove(dialog.query)))}>Delete</button>
      </div>
    </Dialog>
  );
}
