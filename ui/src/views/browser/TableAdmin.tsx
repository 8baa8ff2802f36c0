// A table node's menu: rename, empty and drop, each behind a dialog that names the
// table and its database; emptying and dropping wait for the table's name typed out.
import { useState } from 'preact/hooks';
import type { Connection, TableSummary } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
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
  const [text, setText] = useState(action === 'rename' ? table : '');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const problem = action === 'rename' ? renameProblem(table, text) : confirmed(table, text) ? null : `Type ${table} to confirm`;
  const run = async (e: Event) => {
    e.preventDefault();
    if (problem || busy) return;
    setBusy(true);
    setError(null);
    try {
      if (action === 'rename') await state.api.renameTable(connection.id, props.databaseName, props.reference, text.trim());
      else if (action === 'truncate') await state.api.truncateTable(connection.id, props.databaseName, props.reference);
      else await state.api.dropTable(connection.id, props.databaseName, props.reference);
      state.notify(action === 'rename' ? `Renamed ${table} to ${text.trim()}` : action === 'truncate' ? `Emptied ${table}` : `Dropped ${table}`);
      props.onDone();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  const where = `${props.database} on ${connection.name}`;
  return (
    <Dialog title={actionTitle(action, table, props.database)} onClose={props.onClose}>
      <form onSubmit={run} class="table-action">
        {action === 'rename' ? (
          <Field label="New name"><input name="newName" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} /></Field>
        ) : (
          <>
            <p>
              {action === 'truncate' ? `Every row of ${table} in ${where} is deleted.` : `${table} and all its rows are removed from ${where}.`}
              {' '}This cannot be undone.
            </p>
            <Field label={`Type ${table} to confirm`}>
              <input name="confirmName" value={text} autoComplete="off" onInput={(e) => setText((e.target as HTMLInputElement).value)} />
            </Field>
          </>
        )}
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class={action === 'rename' ? 'primary' : 'danger'} disabled={!!problem || busy} title={problem ?? undefined}>
            {action === 'rename' ? 'Rename' : action === 'truncate' ? 'Empty table' : 'Drop table'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
