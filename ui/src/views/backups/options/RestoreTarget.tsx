// The database a restore writes into: one the server lists, or a new one made
// on the spot through the engine's own client tool (or, where the restore makes
// the database itself, named here for it).
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../../client/bridge';
import type { Api, BackupCapabilities } from '../../../client/api';

export type TargetPicker = { ownLabel: string; createLabel: string; note: string | null };

// Where the core makes the database before the restore; elsewhere its create
// step does nothing and the restore makes it.
const CREATED_BY_CORE = ['postgresql', 'mysql', 'mariadb'];

/// How the restore dialog offers a target for this engine, or null when its core
/// does not list databases (one whose restore never reads a target among them).
export function targetPicker(type: string, caps: Array<{ databaseType: string; capabilities: Pick<BackupCapabilities, 'supportsDatabaseListing'> }>): TargetPicker | null {
  if (!caps.find((c) => c.databaseType === type)?.capabilities.supportsDatabaseListing) return null;
  const ownLabel = type === 'mongodb' ? 'The databases in the dump' : "The connection's own database";
  if (CREATED_BY_CORE.includes(type)) return { ownLabel, createLabel: 'Create', note: null };
  return { ownLabel, createLabel: 'Use', note: type === 'mongodb' ? 'A new database is made as the restore writes into it.' : 'A new database is made by the restore.' };
}

export function RestoreTarget(props: {
  api: Api; connectionId: string; value: string; disabled: boolean; onChange: (name: string) => void; picker?: TargetPicker;
}) {
  const picker = props.picker ?? { ownLabel: "The connection's own database", createLabel: 'Create', note: null };
  const [names, setNames] = useState<string[]>([]);
  const [fresh, setFresh] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = async (pick?: string) => {
    setError(null);
    try {
      const listed = await props.api.cliDatabases(props.connectionId);
      setNames(listed);
      if (pick !== undefined) props.onChange(pick);
    } catch (e) { setError(errorText(e)); }
  };
  useEffect(() => { void load(); }, [props.connectionId]);
  const create = async () => {
    const name = fresh.trim();
    if (!name) return;
    setBusy(true);
    try {
      await props.api.cliCreateDatabase(props.connectionId, name);
      setFresh('');
      await load(name);
    } catch (e) { setError(errorText(e)); }
    setBusy(false);
  };
  const options = props.value && !names.includes(props.value) ? [props.value, ...names] : names;
  return (
    <fieldset class="restore-target" disabled={props.disabled}>
      <legend>Target database</legend>
      <select name="restoreTarget" aria-label="Target database" value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        <option value="">{picker.ownLabel}</option>
        {options.map((n) => <option key={n} value={n}>{n}</option>)}
      </select>
      <div class="file-row">
        <input name="newDatabase" value={fresh} placeholder="New database name" onInput={(e) => setFresh((e.target as HTMLInputElement).value)} />
        <button type="button" disabled={busy || !fresh.trim()} onClick={() => void create()}>{picker.createLabel}</button>
      </div>
      {picker.note && <span class="hint">{picker.note}</span>}
      {error && <span class="field-error" role="alert">{error}</span>}
    </fieldset>
  );
}
