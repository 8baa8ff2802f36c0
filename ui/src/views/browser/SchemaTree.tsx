// A connected connection's objects: databases, then their tables, views and
// routines, with the schema cache refresh and each object's details.
import { useEffect, useState } from 'preact/hooks';
import type { Connection, TableSummary } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { isRoutine, routineLabel } from './routines';
import { DatabaseTransferMenu, TableTransferMenu } from '../transfer/TransferDialogs';
import { TableAdminMenu } from './TableAdmin';
import { kindHeading } from './kinds';
import { DatabaseAdminMenu, NewDatabaseButton } from './DatabaseAdmin';
import { databaseActions } from './databaseAdmin';

export function SchemaTree(props: { state: AppState; connection: Connection; onDetails: (database: string, table: TableSummary) => void }) {
  const { state, connection } = props;
  const [databases, setDatabases] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [tables, setTables] = useState<Record<string, TableSummary[] | string>>({});
  // Bumped after a database is created, renamed or dropped: the list is read again.
  const [generation, setGeneration] = useState(0);

  const loadTables = async (db: string, refresh = false) => {
    try {
      if (refresh) await state.api.refreshSchema(connection.id, db);
      const list = await state.api.tables(connection.id, db);
      setTables((t) => ({ ...t, [db]: list }));
    } catch (e) {
      setTables((t) => ({ ...t, [db]: errorText(e) }));
    }
  };

  useEffect(() => {
    let live = true;
    state.api.databases(connection.id).then(
      (list) => {
        if (!live) return;
        setDatabases(list);
        if (list.length === 1) {
          setOpen({ [list[0]]: true });
          void loadTables(list[0]);
        }
      },
      (e) => live && setError(errorText(e)),
    );
    return () => { live = false; };
  }, [connection.id, generation]);
  const reread = () => {
    setTables({});
    setGeneration((g) => g + 1);
    // Open databases show their tables again; one that is gone leaves the list with them.
    for (const [db, shown] of Object.entries(open)) if (shown) void loadTables(db);
  };

  if (error) return <div class="tree-note error">{error}</div>;
  if (!databases) return <div class="tree-note muted">Loading…</div>;
  const toggle = (db: string) => {
    const next = !open[db];
    setOpen({ ...open, [db]: next });
    if (next && !tables[db]) void loadTables(db);
  };
  return (
    <ul class="tree" role="group">
      {connection.type === 'redis' && <li><div class="tree-row"><button class="small" onClick={() => state.openRedis(connection.id)}>Browse keys</button></div></li>}
      {connection.type !== 'redis' && connection.type !== 'mongodb' && <NewDatabaseButtonRow state={state} connection={connection} existing={databases} onChanged={reread} />}
      {databases.map((db) => {
        const list = tables[db];
        return (
          <li role="treeitem" aria-expanded={!!open[db]} key={db} data-database={db}>
            <div class="tree-row">
              <button class="twisty" aria-label={open[db] ? `Collapse ${db}` : `Expand ${db}`} onClick={() => toggle(db)}>{open[db] ? '▾' : '▸'}</button>
              <span class="tree-label" onClick={() => toggle(db)}>{db}</span>
              {/* Together under the name where the sidebar lacks room for both. */}
              <span class="tree-actions">
                <button class="icon" title="Refresh the schema" aria-label={`Refresh ${db}`} onClick={() => loadTables(db, true)}>⟳</button>
                <button class="icon" title="New query" aria-label={`New query on ${db}`} onClick={() => state.openEditor(connection.id, '', db === connection.config.database ? null : db)}>+</button>
                {connection.type !== 'redis' && connection.type !== 'mongodb' &&
                  <DatabaseAdminMenu state={state} connection={connection} database={db} existing={databases} onChanged={reread} />}
                {connection.type !== 'redis' && <DatabaseTransferMenu state={state} connection={connection} database={db} tables={Array.isArray(list) ? list.filter((t) => t.type.toLowerCase() === 'table').map((t) => t.name) : null} />}
              </span>
            </div>
            {open[db] && (
              typeof list === 'string' ? <div class="tree-note error">{list}</div>
              : !list ? <div class="tree-note muted">Loading…</div>
              : <ObjectList state={state} connection={connection} database={db} tables={list} onDetails={props.onDetails} onChanged={() => loadTables(db, true)} />
            )}
          </li>
        );
      })}
    </ul>
  );
}

function NewDatabaseButtonRow(props: { state: AppState; connection: Connection; existing: string[]; onChanged: () => void }) {
  if (!databaseActions(props.connection).create) return null;
  return <li class="new-database-row"><div class="tree-row"><NewDatabaseButton {...props} /></div></li>;
}

const KIND_ORDER = ['table', 'view', 'materialized_view', 'function', 'procedure'];

function ObjectList(props: { state: AppState; connection: Connection; database: string; tables: TableSummary[]; onDetails: (db: string, t: TableSummary) => void; onChanged: () => void }) {
  const groups = new Map<string, TableSummary[]>();
  const headings = new Map<string, string>();
  for (const t of props.tables) {
    const kind = t.type.toLowerCase();
    const key = (t.schema ? t.schema + ' · ' : '') + kind;
    if (!groups.has(key)) { groups.set(key, []); headings.set(key, kindHeading(t.schema, kind, props.connection.type)); }
    groups.get(key)!.push(t);
  }
  const keys = [...groups.keys()].sort((a, b) => KIND_ORDER.indexOf(a.split(' · ').pop()!) - KIND_ORDER.indexOf(b.split(' · ').pop()!));
  if (keys.length === 0) return <div class="tree-note muted">Nothing here</div>;
  return (
    <ul class="tree" role="group">
      {keys.map((k) => (
        <li key={k} role="treeitem" aria-expanded="true">
          <div class="tree-row tree-kind">{headings.get(k)}</div>
          <ul class="tree" role="group">
            {groups.get(k)!.map((t) => {
              // A routine has no rows: opening it shows its definition.
              const open = isRoutine(t)
                ? () => props.onDetails(props.database, t)
                : () => props.state.openTable(props.connection.id, props.database, t.name, t.type, t.schema);
              const kind = t.type.toLowerCase();
              return (
                <li key={t.name + '(' + (t.signature ?? '') + ')'} role="treeitem">
                  <div class="tree-row">
                    <span
                      class={isRoutine(t) ? 'tree-label routine-item' : 'tree-label table-item'}
                      tabIndex={0}
                      data-table={isRoutine(t) ? undefined : t.name}
                      data-routine={isRoutine(t) ? t.name : undefined}
                      onClick={open}
                      onKeyDown={(e) => { if (e.key === 'Enter') open(); }}
                    >
                      {kind === 'view' ? '◫' : kind === 'function' ? 'ƒ' : kind === 'procedure' ? '⚙' : '▦'} {isRoutine(t) ? routineLabel(t) : t.name}
                    </span>
                    <span class="tree-actions">
                      <button class="icon" title="Details" aria-label={`Details of ${t.name}`} onClick={() => props.onDetails(props.database, t)}>i</button>
                      {!isRoutine(t) && <TableTransferMenu state={props.state} connection={props.connection} database={props.database} table={t.name} schema={t.schema} />}
                      {kind === 'table' && props.connection.type !== 'mongodb' && props.connection.type !== 'redis' &&
                        <TableAdminMenu state={props.state} connection={props.connection} database={props.database} table={t} onChanged={props.onChanged} />}
                    </span>
                  </div>
                </li>
              );
            })}
          </ul>
        </li>
      ))}
    </ul>
  );
}
