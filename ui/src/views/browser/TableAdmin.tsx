// A table node's menu: rename, empty and drop, each behind a dialog that names the
// table and its database; emptying and dropping wait for the table's name typed out.
import { useState } from 'preact/hooks';
import type { Connection, TableSummary } from '../../client/api';
import type { AppState } from '../../app/state';
import { NameDialog } from './NameDialog';
import { actionTitle, adminTarget, confirmed, renameProblem, type TableAction } from './tableAdmin';

export function TableAdminMenu(props: { state: AppState; connection: Connection; database: string; table: TableSummary; onChanged: () => void }) {
  const [action, setAction] = useState<TableAction | null>(null);
  const target = adminTarget(props.connection, props.database, props.table);
  const name = props.table.name;
  const unavailable = 'unavailable' in target ? target.unavailable : undefined;
  return (
    <>
      <details class="menu table-admin-menu">
        <summary aria-label={`Change ${name}`} title="Rename, empty or drop">⋯</summary>
        <div class="menu-items">
          {(['rename', 'truncate', 'drop'] as const).map((a) => (
            <button key={a} disabled={!!unavailable} title={unavailable} onClick={() => setAction(a)}>
              {a === 'rename' ? 'Rename…' : a === 'truncate' ? 'Empty table…' : 'Drop table…'}
            </button>
          ))}
        </div>
      </details>
      {action && 'databaseName' in target && (
        <TableActionDialog state={props.state} connection={props.connection} database={props.database} databaseName={target.databaseName}
          table={name} reference={target.table} action={action} onClose={() => setAction(null)} onDone={() => { setAction(null); props.onChanged(); }} />
      )}
    </>
  );
}

function TableActionDialog(props: {
  state: AppState; connection: Connection; database: string; databaseName: string; table: string; reference: string; action: TableAction;
  onClose: () => void; onDone: () => void;
}) {
  const { state, connection, table, action } = props;
  const where = `${props.database} on ${connection.name}`;
  const run = async (text: string) => {
    if (action === 'rename') await state.api.renameTable(connection.id, props.databaseName, props.reference, text);
    else if (action === 'truncate') await state.api.truncateTable(connection.id, props.databaseName, props.reference);
    else await state.api.dropTable(connection.id, props.databaseName, props.reference);
    state.notify(action === 'rename' ? `Renamed ${table} to ${text}` : action === 'truncate' ? `Emptied ${table}` : `Dropped ${table}`);
    props.onDone();
  };
  return (
    <NameDialog title={actionTitle(action, table, props.database)} formClass="table-action" mode={action === 'rename' ? 'rename' : 'confirm'} name={table}
      warning={action === 'truncate' ? `Every row of ${table} in ${where} is deleted.` : `${table} and all its rows are removed from ${where}.`}
      problem={(text) => (action === 'rename' ? renameProblem(table, text) : confirmed(table, text) ? null : `Type ${table} to confirm`)}
      button={action === 'rename' ? 'Rename' : action === 'truncate' ? 'Empty table' : 'Drop table'}
      run={run} onClose={props.onClose} />
  );
}
