// The database a restore writes into: one the server lists, or a new one made
// on the spot through the engine's own client tool.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../../client/bridge';
import type { Api } from '../../../client/api';

export function RestoreTarget(props: { api: Api; connectionId: string; value: string; disabled: boolean; onChange: (name: string) => void }) {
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
        <option value="">The connection's own database</option>
        {options.map((n) => <option key={n} value={n}>{n}</option>)}
      </select>
      <div class="file-row">
        <input name="newDatabase" value={fresh} placeholder="New database name" onInput={(e) => setFresh((e.target as HTMLInputElement).value)} />
        <button type="button" disabled={busy || !fresh.trim()} onClick={() => void create()}>Create</button>
      </div>
      {error && <span class="field-error" role="alert">{error}</span>}
    </fieldset>
  );
}
