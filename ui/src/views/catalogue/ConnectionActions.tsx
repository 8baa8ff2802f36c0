// A saved connection's quick actions: test it as saved, copy its URL, switch the
// database it works in, and the runtime facts of every open connection.
import { useEffect, useState } from 'preact/hooks';
import type { Connection } from '../../client/api';
import { errorText } from '../../client/bridge';
import { allConnections, type AppState } from '../../app/state';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { runtimeRows, withoutPassword } from './connectionActions';

/// Whether a test of the saved settings has no password to go on: none is stored, or
/// the stored one must be typed again. The connect path asks in these cases too.
export function testNeedsPassword(c: Connection): boolean {
  const auth = c.config.auth;
  return !!auth && auth.type === 'password' && (!auth.hasPassword || !!c.config.credentialsNeedReentry);
}

/// Tests the saved settings with the stored secrets, without opening the form; a
/// password typed for the test is used for it only and never stored.
export async function testSaved(state: AppState, c: Connection, password?: string) {
  const testId = `menu-${c.id}-${Date.now()}`;
  const tested = password === undefined || !c.config.auth ? c
    : { ...c, config: { ...c.config, auth: { ...c.config.auth, password } } };
  try {
    await state.api.testSaved(tested, testId);
    state.notify(`${c.name}: connection succeeded`);
  } catch (e) {
    state.notify(`${c.name}: ${errorText(e)}`, true);
  }
}

/// Asked before a test of a connection that has no stored password.
export function TestPasswordDialog(props: { state: AppState; connection: Connection; onClose: () => void }) {
  const { state, connection } = props;
  const [password, setPassword] = useState('');
  const submit = (e: Event) => {
    e.preventDefault();
    props.onClose();
    void testSaved(state, connection, password);
  };
  const user = connection.config.auth?.username ?? 'the user';
  return (
    <Dialog title={`Test ${connection.name}`} onClose={props.onClose}>
      <form class="form test-password" onSubmit={submit}>
        <p>{connection.config.credentialsNeedReentry ? `The stored password of ${connection.name} must be typed again.` : `No password is stored for ${connection.name}.`}{' '}
          Type it to test the connection; it is used for this test only and not saved.</p>
        <Field label={`Password of ${user}`}>
          <input type="password" name="testPassword" autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </Field>
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button class="primary" type="submit">Test</button>
        </div>
      </form>
    </Dialog>
  );
}

export async function copyUrl(state: AppState, c: Connection, withPassword: boolean) {
  try {
    const url = await state.api.connectionUrl(c.id);
    await state.api.copyText(withPassword ? url : withoutPassword(url));
    state.notify('Connection URL copied to clipboard');
  } catch {
    state.notify('Failed to copy connection URL', true);
  }
}

export function SwitchDatabaseDialog(props: { state: AppState; connection: Connection; onClose: () => void }) {
  const { state, connection } = props;
  const [names, setNames] = useState<string[] | string | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [chosen, setChosen] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    state.api.databases(connection.id).then(setNames, (e) => setNames(errorText(e)));
    state.api.currentDatabase(connection.id).then((d) => { setCurrent(d); setChosen(d ?? ''); }, () => setCurrent(null));
  }, []);
  const run = async (e: Event) => {
    e.preventDefault();
    if (!chosen || chosen === current) return;
    try {
      await state.api.switchDatabase(connection.id, chosen);
      state.noteSwitchedDatabase(connection.id, chosen);
      state.notify(`${connection.name} now works in ${chosen}`);
      props.onClose();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Dialog title={`Switch the database of ${connection.name}`} onClose={props.onClose}>
      <form onSubmit={run} class="switch-database">
        {typeof names === 'string' ? <p class="error">{names}</p> : !names ? <p class="muted">Loading…</p> : (
          <Field label="Database" hint={current ? `now ${current}` : undefined}>
            <select name="database" value={chosen} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
              {names.map((n) => <option key={n} value={n}>{n}</option>)}
            </select>
          </Field>
        )}
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="primary" disabled={!chosen || chosen === current}>Switch</button>
        </div>
      </form>
    </Dialog>
  );
}

export function OpenConnectionsDialog(props: { state: AppState; onClose: () => void }) {
  const { state } = props;
  const [info, setInfo] = useState<unknown | string | null>(null);
  useEffect(() => { state.api.runtimeInfo().then(setInfo, (e) => setInfo(errorText(e))); }, []);
  const names = new Map(allConnections(state.tree).map((c) => [c.id, c.name] as [string, string]));
  const rows = typeof info === 'string' || info === null ? [] : runtimeRows(info, names);
  return (
    <Dialog title="Open connections" onClose={props.onClose} wide>
      {typeof info === 'string' && <p class="error">{info}</p>}
      {info === null && <p class="muted">Loading…</p>}
      {info !== null && typeof info !== 'string' && rows.length === 0 && <p class="muted">No connection is open</p>}
      {rows.length > 0 && (
        <table class="plain" aria-label="Open connections">
          <thead><tr><th>Connection</th><th>State</th><th>Facts</th></tr></thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.id} data-runtime={r.name}>
                <td>{r.name}</td><td class="runtime-state">{r.state}</td>
                <td>{r.facts.map(([k, v]) => <div key={k}><span class="muted">{k}</span> {v}</div>)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="buttons"><span class="spacer" /><button onClick={props.onClose}>Close</button></div>
    </Dialog>
  );
}

/// Where the tab's statements run: the tab's own database, or the connection's current
/// database and schema as the engine reports them, read again after each run.
export function CurrentPlace(props: { state: AppState; connectionId: string | null; database: string | null | undefined; version: unknown }) {
  const { state, connectionId, database } = props;
  const [place, setPlace] = useState<{ database: string | null; schema: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    if (!connectionId || state.stateOf(connectionId) !== 'connected') { setPlace(null); return; }
    Promise.all([
      state.api.currentDatabase(connectionId).catch(() => null),
      state.api.currentSchema(connectionId).catch(() => null),
    ]).then(([current, schema]) => {
      // The connection's schema is the tab's only while the tab runs in the connection's database.
      if (live) setPlace(database && database !== current ? { database, schema: null } : { database: current, schema });
    });
    return () => { live = false; };
  }, [connectionId, database, props.version, connectionId ? state.stateOf(connectionId) : null]);
  if (!place || (!place.database && !place.schema)) return null;
  return (
    <span class="current-place" title="Where this tab's statements run">
      {place.database && <span class="current-database">{place.database}</span>}
      {place.schema && <> · <span class="current-schema">{place.schema}</span></>}
    </span>
  );
}
