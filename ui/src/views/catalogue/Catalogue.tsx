// The connection tree: nested groups, favourites and tags, each connection's live
// state, and under a connected one its databases and tables.
import { useState } from 'preact/hooks';
import type { Connection, ConnectionGroup, EngineType, TableSummary, TreeGroup } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { allConnections, AppState } from '../../app/state';
import { SchemaTree } from '../browser/SchemaTree';
import { TableDetails } from '../browser/TableDetails';
import { RoutineDetails } from '../browser/RoutineDetails';
import { isRoutine } from '../browser/routines';
import { ConnectionForm } from './ConnectionForm';
import { TagsDialog } from './TagsDialog';
import { ExportDialog, ImportDialog } from './TransferDialogs';
import { BackupDialog, RestoreDialog } from '../backups/BackupDialogs';
import { TagChip } from './TagPicker';
import { connectionMatches, shownTags } from './tags';
import { descendantIds, DropTarget, placedBefore, planMove, topLevel } from './moves';
import { sameTarget, useTreeDrag } from './useTreeDrag';
import { engineSpec } from '../../shared/forms/engines';
import { copyUrl, OpenConnectionsDialog, SwitchDatabaseDialog, TestPasswordDialog, testNeedsPassword, testSaved } from './ConnectionActions';

type Modal =
  | { kind: 'form'; editing: Connection | null }
  | { kind: 'group'; group: ConnectionGroup | null; parentId?: string }
  | { kind: 'move'; connection: Connection }
  | { kind: 'move-group'; group: TreeGroup }
  | { kind: 'export' }
  | { kind: 'import' }
  | { kind: 'tags' }
  | { kind: 'switch-database'; connection: Connection }
  | { kind: 'test-password'; connection: Connection }
  | { kind: 'open-connections' }
  | { kind: 'backup' | 'restore'; connection: Connection }
  | { kind: 'details'; connectionId: string; engine: EngineType; database: string; table: TableSummary };

function flatGroups(groups: TreeGroup[], depth = 0, out: Array<ConnectionGroup & { depth: number }> = []) {
  for (const g of groups) {
    out.push({ ...g, depth });
    if (g.children) flatGroups(g.children, depth + 1, out);
  }
  return out;
}

export function Catalogue(props: { state: AppState }) {
  const { state } = props;
  const [modal, setModal] = useState<Modal | null>(null);
  const [backupSupport, setBackupSupport] = useState<Record<string, { supported: boolean; reason: string | null }>>({});
  // Asked when a connection's menu opens, once per connection and window.
  const askBackupSupport = (id: string) => {
    if (backupSupport[id]) return;
    state.api.backupSupport(id).then(
      (answer) => setBackupSupport((known) => ({ ...known, [id]: answer })),
      (e) => setBackupSupport((known) => ({ ...known, [id]: { supported: false, reason: errorText(e) } })),
    );
  };
  const [filter, setFilter] = useState('');
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  const groups = flatGroups(state.tree.groups);
  const favourites = allConnections(state.tree).filter((c) => c.favorite);

  // A filter on a deleted tag would hide everything for no visible reason.
  const activeTag = tagFilter && state.tags.some((t) => t.id === tagFilter) ? tagFilter : null;
  const filtering = !!filter.trim() || !!activeTag;
  const matches = (c: Connection) => connectionMatches(c, filter, activeTag, state.tags);

  const act = async (what: () => Promise<unknown>) => {
    try {
      await what();
      await state.reloadTree();
    } catch (e) {
      state.notify(errorText(e), true);
    }
  };

  // Dragging is for the pointer; the move dialogs stay for the keyboard.
  const { drag, handle } = useTreeDrag((item, target) => void act(async () => {
    // A second try only when the first met equal values and the core renumbered them.
    for (let attempt = 0; attempt < 2; attempt++) {
      const move = planMove(state.tree, item, target);
      if (!move) return;
      await (move.cmd === 'connection'
        ? state.api.moveConnection(move.connectionId, move.targetGroupId, move.position)
        : state.api.moveGroup(move.groupId, move.targetParentId, move.targetIndex));
      await state.reloadTree();
      if (placedBefore(state.tree, item, target)) return;
    }
  }));
  const dropProps = (target: DropTarget) => ({
    'data-drop-kind': target.kind,
    'data-drop-id': target.kind === 'root' ? undefined : target.id,
  });
  const overClass = (target: DropTarget) => (drag.item && sameTarget(drag.over, target) ? ' drop-over' : '');

  const sample = () => act(async () => {
    const path = await state.api.ensureSampleDb();
    const existing = allConnections(state.tree).find((c) => c.type === 'sqlite' && c.config.filePath === path);
    if (!existing) await state.api.createConnection({ name: 'Sample database', type: 'sqlite', config: { type: 'sqlite', filePath: path } });
  });

  const pickConnection = (id: string) => { if (state.selectedConnection !== id) { state.selectedConnection = id; state.changed(); } };
  const renderConnection = (c: Connection) => {
    const st = state.stateOf(c.id);
    const info = state.status.get(c.id);
    const live = st === 'connected';
    const busy = st === 'connecting' || st === 'reconnecting';
    return (
      <li role="treeitem" key={c.id} aria-expanded={live} class="conn" data-connection={c.name}
        // Whatever of a connection was clicked or opened last (a table, a database) is where Ctrl+T opens a tab.
        onClickCapture={() => pickConnection(c.id)} onKeyDownCapture={(e) => { if (e.key === 'Enter' || e.key === ' ') pickConnection(c.id); }}>
        <div class={'tree-row' + (state.selectedConnection === c.id ? ' selected' : '') + overClass({ kind: 'connection', id: c.id })}
          {...dropProps({ kind: 'connection', id: c.id })}>
          <span class={`dot ${st}`} role="img" aria-label={st} title={st !== 'connected' && info?.errorMessage ? errorText(info.errorMessage) : st} />
          {/* The name with its badges and tags takes more lines where it lacks room, so the buttons and ⋯ keep their place. */}
          <span class="conn-name">
            <span class="tree-label drag-handle" style={c.color ? { borderLeft: `3px solid ${c.color}`, paddingLeft: '4px' } : undefined}
              {...handle({ kind: 'connection', id: c.id }, c.name)}
              onDblClick={() => (live ? state.openEditor(c.id) : state.connect(c))}>
              {c.name}
            </span>
            <span class="badge" title={engineSpec(c.type).label}>{engineSpec(c.type).label}</span>
            {c.readOnly && <span class="badge read-only" title="Read-only: writes are refused">read-only</span>}
            {shownTags(c.tags, state.tags).map((t) => t.kind === 'tag'
              ? <TagChip key={t.value} label={t.tag.label} color={t.tag.color} />
              : <TagChip key={t.value} label={t.label} />)}
          </span>
          {/* Connect or Disconnect and ⋯ keep together: where the name lacks room they go under it as one. */}
          <span class="tree-actions">
            {live ? null : (
              <button class="small" disabled={busy} onClick={() => state.connect(c)}>{busy ? st + '…' : 'Connect'}</button>
            )}
            {/* A failed or lost connection can be ended too, so nothing retries it behind the user's back. */}
            {live || st === 'error' ? (
              <button class="small" onClick={() => state.disconnect(c)}>Disconnect</button>
            ) : null}
            <details class="menu" onToggle={(e) => { if ((e.currentTarget as HTMLDetailsElement).open) askBackupSupport(c.id); }}>
              <summary aria-label={`Actions for ${c.name}`}>⋯</summary>
              <div class="menu-items">
                {live && <button onClick={() => state.openEditor(c.id)}>New query</button>}
                <button onClick={() => setModal({ kind: 'form', editing: state.saved(c) })}>Edit…</button>
                <button onClick={() => { if (testNeedsPassword(c)) setModal({ kind: 'test-password', connection: c }); else void testSaved(state, c); }}>Test connection</button>
                <button onClick={() => void copyUrl(state, c, false)}>Copy URL</button>
                <button onClick={() => void copyUrl(state, c, true)}>Copy URL with password</button>
                {live && c.type !== 'sqlite' && <button onClick={() => setModal({ kind: 'switch-database', connection: c })}>Switch database…</button>}
                <button onClick={() => act(() => state.api.duplicateConnection(c.id))}>Duplicate</button>
                <button onClick={() => act(() => state.api.toggleFavorite(c.id))}>{c.favorite ? 'Remove from favourites' : 'Add to favourites'}</button>
                <button onClick={() => setModal({ kind: 'move', connection: c })}>Move to group…</button>
                {/* The core says which engines back up; a refusal greys the items, with its reason. */}
                <button disabled={backupSupport[c.id]?.supported === false} title={backupSupport[c.id]?.reason ?? undefined} onClick={() => setModal({ kind: 'backup', connection: c })}>Back up…</button>
                <button disabled={backupSupport[c.id]?.supported === false} title={backupSupport[c.id]?.reason ?? undefined} onClick={() => setModal({ kind: 'restore', connection: c })}>Restore…</button>
                <button class="danger" onClick={() => { if (confirm(`Delete the connection "${c.name}"?`)) void act(() => state.api.deleteConnection(c.id)); }}>Delete</button>
              </div>
            </details>
          </span>
        </div>
        {/* While the password is being asked for, the refusal that asked for it is no news. */}
        {st === 'error' && info?.errorMessage && state.passwordFor?.id !== c.id && <div class="tree-note error">{info.errorMessage}</div>}
        {live && <SchemaTree state={state} connection={c} onDetails={(database, table) => setModal({ kind: 'details', connectionId: c.id, engine: c.type, database, table })} />}
      </li>
    );
  };

  const renderGroup = (g: TreeGroup) => (
    <li role="treeitem" aria-expanded={g.expanded} key={g.id} class="group" data-group={g.name}>
      <div class={'tree-row' + overClass({ kind: 'group', id: g.id }) + (drag.item && sameTarget(drag.over, { kind: 'group-before', id: g.id }) ? ' drop-before' : '')}
        {...dropProps({ kind: 'group', id: g.id })}>
        <button class="twisty" aria-label={g.expanded ? `Collapse ${g.name}` : `Expand ${g.name}`}
          onClick={() => act(() => state.api.setGroupExpanded(g.id, !g.expanded))}>{g.expanded ? '▾' : '▸'}</button>
        <span class="tree-label group-label drag-handle" {...handle({ kind: 'group', id: g.id }, g.name)}>{g.name}</span>
        <span class="spacer" />
        <details class="menu">
          <summary aria-label={`Actions for group ${g.name}`}>⋯</summary>
          <div class="menu-items">
            <button onClick={() => setModal({ kind: 'group', group: null, parentId: g.id })}>New subgroup…</button>
            <button onClick={() => setModal({ kind: 'group', group: g })}>Rename…</button>
            <button onClick={() => setModal({ kind: 'move-group', group: g })}>Move to group…</button>
            <button onClick={() => act(() => state.api.moveGroup(g.id, null))}>Move to top level</button>
            <button class="danger" onClick={() => { if (confirm(`Delete the group "${g.name}"?`)) void act(() => state.api.deleteGroup(g.id)); }}>Delete</button>
          </div>
        </details>
      </div>
      {g.expanded && (
        <ul class="tree" role="group">
          {(g.children ?? []).map(renderGroup)}
          {g.connections.filter(matches).map(renderConnection)}
        </ul>
      )}
    </li>
  );

  return (
    <nav class={'catalogue' + (drag.item ? ' dragging' : '')} aria-label="Connections">
      <div class="toolbar">
        <div class="toolbar-main">
          <button class="primary" onClick={() => setModal({ kind: 'form', editing: null })}>New connection</button>
          <button onClick={() => setModal({ kind: 'group', group: null })}>New group</button>
        </div>
        <details class="menu">
          <summary aria-label="More catalogue actions">⋯</summary>
          <div class="menu-items">
            <button onClick={sample}>Add the sample database</button>
            <button onClick={() => setModal({ kind: 'export' })}>Export connections…</button>
            <button onClick={() => setModal({ kind: 'import' })}>Import connections…</button>
            <button onClick={() => setModal({ kind: 'tags' })}>Manage tags…</button>
            <button onClick={() => setModal({ kind: 'open-connections' })}>Open connections…</button>
          </div>
        </details>
      </div>
      <div class="search-row">
        <input class="search" type="search" placeholder="Filter by name or tag" aria-label="Filter connections" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        <select class="tag-filter" aria-label="Show only connections with the tag" value={activeTag ?? ''} onChange={(e) => setTagFilter((e.target as HTMLSelectElement).value || null)}>
          <option value="">All tags</option>
          {state.tags.map((t) => <option value={t.id}>{t.label}</option>)}
        </select>
      </div>
      {favourites.length > 0 && !filtering && (
        <section aria-label="Favourites">
          <h3 class="section">Favourites</h3>
          <ul class="fav-list">{favourites.map((c) => <li key={c.id}><span class={`dot ${state.stateOf(c.id)}`} /> {c.name}</li>)}</ul>
        </section>
      )}
      {drag.item && <div class="drag-ghost" aria-hidden="true" style={{ left: `${drag.x + 12}px`, top: `${drag.y + 8}px` }}>{drag.label}</div>}
      <ul class="tree root" role="tree" aria-label="Connection tree">
        {topLevel(state.tree).map((t) => (t.kind === 'group' ? renderGroup(t.group) : matches(t.connection) ? renderConnection(t.connection) : null))}
      </ul>
      {/* After the tree, so that showing it moves no row from under the pointer. */}
      {drag.item && (
        <div class={'drop-root' + overClass({ kind: 'root' })} {...dropProps({ kind: 'root' })}>Drop here to move to the top level</div>
      )}
      {allConnections(state.tree).length === 0 && (
        <div class="empty">
          <p>No connections yet.</p>
          <p><button onClick={() => setModal({ kind: 'form', editing: null })}>Create one</button> or <button onClick={sample}>open the sample database</button></p>
        </div>
      )}
      {modal?.kind === 'form' && <ConnectionForm state={state} editing={modal.editing} groups={groups} onClose={() => setModal(null)} />}
      {modal?.kind === 'group' && <GroupDialog state={state} group={modal.group} parentId={modal.parentId} onClose={() => setModal(null)} />}
      {modal?.kind === 'move-group' && <MoveGroupDialog state={state} group={modal.group} groups={groups} onClose={() => setModal(null)} />}
      {modal?.kind === 'move' && <MoveDialog state={state} connection={modal.connection} groups={groups} onClose={() => setModal(null)} />}
      {modal?.kind === 'export' && <ExportDialog state={state} onClose={() => setModal(null)} />}
      {modal?.kind === 'import' && <ImportDialog state={state} onClose={() => setModal(null)} />}
      {modal?.kind === 'tags' && <TagsDialog state={state} onClose={() => setModal(null)} />}
      {modal?.kind === 'test-password' && <TestPasswordDialog state={state} connection={modal.connection} onClose={() => setModal(null)} />}
      {modal?.kind === 'switch-database' && <SwitchDatabaseDialog state={state} connection={modal.connection} onClose={() => setModal(null)} />}
      {modal?.kind === 'open-connections' && <OpenConnectionsDialog state={state} onClose={() => setModal(null)} />}
      {modal?.kind === 'backup' && <BackupDialog state={state} connection={modal.connection} onClose={() => setModal(null)} />}
      {modal?.kind === 'restore' && <RestoreDialog state={state} connection={modal.connection} onClose={() => setModal(null)} />}
      {modal?.kind === 'details' && isRoutine(modal.table) && <RoutineDetails state={state} connectionId={modal.connectionId} engine={modal.engine} database={modal.database} routine={modal.table} onClose={() => setModal(null)} />}
      {modal?.kind === 'details' && !isRoutine(modal.table) && <TableDetails state={state} connectionId={modal.connectionId} engine={modal.engine} database={modal.database} table={modal.table} onClose={() => setModal(null)} />}
    </nav>
  );
}

function GroupDialog(props: { state: AppState; group: ConnectionGroup | null; parentId?: string; onClose: () => void }) {
  const [name, setName] = useState(props.group?.name ?? '');
  const [error, setError] = useState('');
  const save = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return setError('A name is needed');
    try {
      if (props.group) await props.state.api.renameGroup(props.group.id, name.trim(), props.group.parentId);
      else await props.state.api.createGroup(name.trim(), props.parentId);
      await props.state.reloadTree();
      props.onClose();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Dialog title={props.group ? 'Rename group' : 'New group'} onClose={props.onClose}>
      <form class="form" onSubmit={save}>
        <Field label="Name" error={error}><input name="groupName" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></Field>
        <div class="buttons"><span class="spacer" /><button type="button" onClick={props.onClose}>Cancel</button><button class="primary" type="submit">Save</button></div>
      </form>
    </Dialog>
  );
}

function MoveDialog(props: { state: AppState; connection: Connection; groups: Array<ConnectionGroup & { depth: number }>; onClose: () => void }) {
  const [target, setTarget] = useState(props.connection.groupId ?? '');
  const move = async (e: Event) => {
    e.preventDefault();
    try {
      await props.state.api.moveConnection(props.connection.id, target || null);
      await props.state.reloadTree();
      props.onClose();
    } catch (err) {
      props.state.notify(errorText(err), true);
    }
  };
  return (
    <Dialog title={`Move ${props.connection.name}`} onClose={props.onClose}>
      <form class="form" onSubmit={move}>
        <Field label="Group">
          <select value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
            <option value="">No group</option>
            {props.groups.map((g) => <option value={g.id}>{'\u00a0\u00a0'.repeat(g.depth) + g.name}</option>)}
          </select>
        </Field>
        <div class="buttons"><span class="spacer" /><button type="button" onClick={props.onClose}>Cancel</button><button class="primary" type="submit">Move</button></div>
      </form>
    </Dialog>
  );
}

function MoveGroupDialog(props: { state: AppState; group: TreeGroup; groups: Array<ConnectionGroup & { depth: number }>; onClose: () => void }) {
  const { state, group } = props;
  const [target, setTarget] = useState(group.parentId ?? '');
  // A group cannot go under itself or anything inside it.
  const below = descendantIds(state.tree, group.id);
  const choices = props.groups.filter((g) => g.id !== group.id && !below.has(g.id));
  const move = async (e: Event) => {
    e.preventDefault();
    try {
      await state.api.moveGroup(group.id, target || null);
      await state.reloadTree();
      props.onClose();
    } catch (err) {
      state.notify(errorText(err), true);
    }
  };
  return (
    <Dialog title={`Move group ${group.name}`} onClose={props.onClose}>
      <form class="form" onSubmit={move}>
        <Field label="Under">
          <select name="targetGroup" value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
            <option value="">The top level</option>
            {choices.map((g) => <option value={g.id}>{'\u00a0\u00a0'.repeat(g.depth) + g.name}</option>)}
          </select>
        </Field>
        <div class="buttons"><span class="spacer" /><button type="button" onClick={props.onClose}>Cancel</button><button class="primary" type="submit">Move</button></div>
      </form>
    </Dialog>
  );
}
