// A connection's databases from the tree: a new one with the engine's options, and a
// database node's menu with its facts, a rename and a drop behind its typed name.
import { useEffect, useState } from 'preact/hooks';
import type { Connection } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { NameDialog } from './NameDialog';
import { createOptions, databaseActions, nameProblem, optionsOf, ownDatabaseProblem } from './databaseAdmin';

type Action = 'info' | 'rename' | 'drop';

export function NewDatabaseButton(props: { state: AppState; connection: Connection; existing: string[]; onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  if (!databaseActions(props.connection).create) return null;
  return (
    <>
      <button class="small new-database" onClick={() => setOpen(true)}>New database…</button>
      {open && <CreateDatabaseDialog {...props} onClose={() => setOpen(false)} onDone={() => { setOpen(false); props.onChanged(); }} />}
    </>
  );
}

function CreateDatabaseDialog(props: { state: AppState; connection: Connection; existing: string[]; onClose: () => void; onDone: () => void }) {
  const { state, connection } = props;
  const [name, setName] = useState('');
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const problem = nameProblem(name, props.existing);
  const run = async (e: Event) => {
    e.preventDefault();
    if (problem || busy) return;
    setBusy(true);
    setError(null);
    try {
      await state.api.createDatabase(connection.id, name.trim(), optionsOf(connection.type, values));
      state.notify(`Created ${name.trim()}`);
      props.onDone();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <Dialog title={`New database on ${connection.name}`} onClose={props.onClose}>
      <form onSubmit={run} class="database-action">
        <Field label="Name"><input name="databaseName" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} /></Field>
        {createOptions(connection.type).map((o) => (
          <Field key={o.key} label={o.label} hint={o.hint}>
            <input name={`option-${o.key}`} value={values[o.key] ?? ''} onInput={(e) => setValues({ ...values, [o.key]: (e.target as HTMLInputElement).value })} />
          </Field>
        ))}
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="primary" disabled={!!problem || busy} title={problem ?? undefined}>Create</button>
        </div>
      </form>
    </Dialog>
  );
}

export function DatabaseAdminMenu(props: { state: AppState; connection: Connection; database: string; existing: string[]; onChanged: () => void }) {
  const [action, setAction] = useState<Action | null>(null);
  const offered = databaseActions(props.connection);
  const own = ownDatabaseProblem(props.connection, props.database);
  const db = props.database;
  return (
    <>
      <details class="menu database-admin-menu">
        <summary aria-label={`Manage ${db}`} title="Information, rename or drop">⋯</summary>
        <div class="menu-items">
          <button onClick={() => setAction('info')}>Information</button>
          {offered.rename && <button disabled={!!own} title={own ?? undefined} onClick={() => setAction('rename')}>Rename…</button>}
          {offered.drop && <button disabled={!!own} title={own ?? undefined} onClick={() => setAction('drop')}>Drop database…</button>}
        </div>
      </details>
      {action === 'info' && <DatabaseInfoDialog state={props.state} connection={props.connection} database={db} onClose={() => setAction(null)} />}
      {(action === 'rename' || action === 'drop') && (
        <DatabaseChangeDialog {...props} action={action} onClose={() => setAction(null)} onDone={() => { setAction(null); props.onChanged(); }} />
      )}
    </>
  );
}

function DatabaseChangeDialog(props: {
  state: AppState; connection: Connection; database: string; existing: string[]; action: 'rename' | 'drop'; onClose: () => void; onDone: () => void;
}) {
  const { state, connection, database, action } = props;
  const run = async (text: string) => {
    if (action === 'rename') await state.api.renameDatabase(connection.id, database, text);
    else await state.api.dropDatabase(connection.id, database);
    state.notify(action === 'rename' ? `Renamed ${database} to ${text}` : `Dropped ${database}`);
    props.onDone();
  };
  return (
    <NameDialog title={action === 'rename' ? `Rename ${database}` : `Drop ${database} from ${connection.name}`} formClass="database-action"
      mode={action === 'rename' ? 'rename' : 'confirm'} name={database}
      warning={`${database} and everything in it are removed from ${connection.name}.`}
      problem={(text) => (action === 'rename'
        ? (text.trim() === database ? 'The new name is the old one' : nameProblem(text, props.existing))
        : text === database ? null : `Type ${database} to confirm`)}
      button={action === 'rename' ? 'Rename' : 'Drop database'} run={run} onClose={props.onClose} />
  );
}

const FACT_LABELS: Record<string, string> = {
  name: 'Name', size: 'Size', tableCount: 'Tables', charset: 'Character set', collation: 'Collation', createdAt: 'Created',
  updatedAt: 'Changed', database_size: 'Size (bytes)', table_count: 'Tables', version: 'Server version', database_name: 'Name',
  encoding: 'Encoding',
};

/// The database's own facts, and the overview of the connection's current database.
function DatabaseInfoDialog(props: { state: AppState; connection: Connection; database: string; onClose: () => void }) {
  const { state, connection, database } = props;
  const [info, setInfo] = useState<Record<string, unknown> | string | null>(null);
  const [overview, setOverview] = useState<Record<string, unknown> | string | null>(null);
  useEffect(() => {
    state.api.databaseInfo(connection.id, database).then((v) => setInfo(v as Record<string, unknown>), (e) => setInfo(errorText(e)));
    state.api.databaseOverview(connection.id).then((v) => setOverview(v as Record<string, unknown>), (e) => setOverview(errorText(e)));
  }, []);
  const facts = (v: Record<string, unknown> | string | null, label: string) => (
    typeof v === 'string' ? <p class="error">{v}</p>
    : !v ? <p class="muted">Loading…</p>
    : (
      <table class="plain" aria-label={label}>
        <tbody>{Object.entries(v).map(([k, x]) => <tr key={k} data-fact={k}><th>{FACT_LABELS[k] ?? k}</th><td>{x === null ? '—' : String(x)}</td></tr>)}</tbody>
      </table>
    )
  );
  return (
    <Dialog title={`${database} on ${connection.name}`} onClose={props.onClose}>
      <h3>Database</h3>
      {facts(info, 'Database information')}
      <h3>Connection's current database</h3>
      {facts(overview, 'Overview')}
      <div class="buttons"><span class="spacer" /><button onClick={props.onClose}>Close</button></div>
    </Dialog>
  );
}
