// A connected connection's objects: databases, then their tables, views and
// routines, with the schema cache refresh and each object's details.
import { useEffect, useState } from 'preact/hooks';
import type { Connection, TableSummary } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { isRoutine, routineLabel } from './routines';
import { DatabaseTransferMenu, TableTransferMenu } from '../transfer/TransferDialogs';

export function SchemaTree(props: { state: AppState; connection: Connection; onDetails: (database: string, table: TableSummary) => void }) {
  const { state, connection } = props;
  const [databases, setDatabases] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [tables, setTables] = useState<Record<string, TableSummary[] | string>>({});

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
  }, [connection.id]);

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
      {databases.map((db) => {
        const list = tables[db];
        return (
          <li role="treeitem" aria-expanded={!!open[db]} key={db} data-database={db}>
            <div class="tree-row">
              <button class="twisty" aria-label={open[db] ? `Collapse ${db}` : `Expand ${db}`} onClick={() => toggle(db)}>{open[db] ? '▾' : '▸'}</button>
              <span class="tree-label" onClick={() => toggle(db)}>{db}</span>
              <button class="icon" title="Refresh the schema" aria-label={`Refresh ${db}`} onClick={() => loadTables(db, true)}>⟳</button>
              <button class="icon" title="New query" aria-label={`New query on ${db}`} onClick={() => state.openEditor(connection.id, '', db === connection.config.database ? null : db)}>+</button>
              {connection.type !== 'redis' && <DatabaseTransferMenu state={state} connection={connection} database={db} tables={Array.isArray(list) ? list.filter((t) => t.type.toLowerCase() === 'table').map((t) => t.name) : []} />}
            </div>
            {open[db] && (
              typeof list === 'string' ? <div class="tree-note error">{list}</div>
              : !list ? <div class="tree-note muted">Loading…</div>
              : <ObjectList state={state} connection={connection} database={db} tables={list} onDetails={props.onDetails} />
            )}
          </li>
        );
      })}
    </ul>
  );
}

const KIND_ORDER = ['table', 'view', 'materialized_view', 'function', 'procedure'];

function ObjectList(props: { state: AppState; connection: Connection; database: string; tables: TableSummary[]; onDetails: (db: string, t: TableSummary) => void }) {
  const groups = new Map<string, TableSummary[]>();
  for (const t of props.tables) {
    const kind = t.type.toLowerCase();
    const key = (t.schema ? t.schema + ' · ' : '') + kind;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key)!.push(t);
  }
  const keys = [...groups.keys()].sort((a, b) => KIND_ORDER.indexOf(a.split(' · ').pop()!) - KIND_ORDER.indexOf(b.split(' · ').pop()!));
  if (keys.length === 0) return <div class="tree-note muted">Nothing here</div>;
  return (
    <ul class="tree" role="group">
      {keys.map((k) => (
        <li key={k} role="treeitem" aria-expanded="true">
          <div class="tree-row tree-kind">{k}s</div>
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
                    <button class="icon" title="Details" aria-label={`Details of ${t.name}`} onClick={() => props.onDetails(props.database, t)}>i</button>
                    {!isRoutine(t) && <TableTransferMenu state={props.state} connection={props.connection} database={props.database} table={t.name} schema={t.schema} />}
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
