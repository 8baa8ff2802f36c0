// Create or edit a connection: one form, showing only the fields the chosen engine has.
import { useState } from 'preact/hooks';
import { OracleClientPanel } from './OracleClientPanel';
import { oracleValuesFrom, withOracleOptions } from './oracleClient';
import type { Connection, ConnectionGroup, EngineType } from '../../client/api';
import { errorText } from '../../client/bridge';
import { connectFailure, ReadableError } from '../../shared/errors';
import { ErrorMessage } from '../../shared/ErrorMessage';
import { newQueryId } from '../../client/stream';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { buildFormData, emptyValues, engineSpec, ENGINES, FormValues, switchEngine, valuesFromConnection } from '../../shared/forms/engines';
import type { AppState } from '../../app/state';
import { bindText } from '../../shared/forms/bind';
import { TagPicker } from './TagPicker';
import { tagIdsForSave } from './tags';
import { reconnectQuestion } from './reconnect';
import { testAsksPassword } from './connectionActions';

export function ConnectionForm(props: { state: AppState; editing: Connection | null; groups: ConnectionGroup[]; onClose: () => void }) {
  const { state, editing } = props;
  const [v, setV] = useState<FormValues>(() => (editing ? valuesFromConnection(editing) : emptyValues('sqlite')));
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [testing, setTesting] = useState<string | null>(null);
  const [result, setResult] = useState<{ ok: boolean; text: string; error?: ReadableError } | null>(null);
  const [saving, setSaving] = useState(false);
  const [oracle, setOracle] = useState(() => oracleValuesFrom(editing?.config.options));
  const spec = engineSpec(v.type);
  const set = (change: Partial<FormValues>) => setV((old) => ({ ...old, ...change }));
  const text = (key: keyof FormValues, label: string, extra: Record<string, unknown> = {}) => (
    <Field label={label} error={errors[key]}>
      <input {...bindText(v, key, setV)} aria-invalid={!!errors[key]} {...extra} />
    </Field>
  );
  const flag = (key: keyof FormValues, label: string) => (
    <label class="check">
      <input type="checkbox" name={key} checked={v[key] as boolean} onChange={(e) => set({ [key]: (e.target as HTMLInputElement).checked } as Partial<FormValues>)} />
      {label}
    </label>
  );

  const built = () => {
    const r = buildFormData(v);
    if (!r.ok) {
      setErrors(r.errors);
      return null;
    }
    setErrors({});
    if (v.type === 'oracle') r.data.config.options = withOracleOptions(r.data.config.options ?? editing?.config.options, oracle);
    return r.data;
  };

  const test = async () => {
    const data = built();
    if (!data) return;
    // Trying without a password only ends in the server's "using password: NO": ask.
    const ask = testAsksPassword(spec.auth, v);
    if (ask) {
      setErrors({ password: ask });
      setResult(null);
      document.querySelector<HTMLInputElement>('.dialog input[name=password]')?.focus();
      return;
    }
    const id = newQueryId('test');
    setTesting(id);
    setResult(null);
    try {
      await state.api.testConfig(data, id, editing?.id);
      setResult({ ok: true, text: 'Connection works' });
    } catch (e) {
      // Only a server's answer needs Details; the core's own sentence stands alone on the line.
      const failure = connectFailure(e);
      setResult({ ok: false, text: errorText(e), error: failure.extra.server ? failure : undefined });
    } finally {
      setTesting(null);
    }
  };
  const cancelTest = async () => {
    if (testing) await state.api.cancelTest(testing).catch(() => {});
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const data = built();
    if (!data) return;
    const question = editing && state.stateOf(editing.id) === 'connected' ? reconnectQuestion(editing, data, state.editors.inTransactionOn(editing.id)) : null;
    if (question && !confirm(question)) return;
    setSaving(true);
    try {
      // Free text from older connections becomes catalogue tags now.
      const { ids, created } = await tagIdsForSave(v.tags, state.tags, (label, color) => state.api.createTag(label, color));
      if (ids.length > 0) data.tags = ids;
      else delete data.tags;
      if (created.length > 0) await state.reloadTags();
      if (editing) await state.api.updateConnection(editing.id, data);
      else await state.api.createConnection(data);
      await state.reloadTree();
      state.notify(`Saved ${data.name}`);
      props.onClose();
    } catch (err) {
      setResult({ ok: false, text: errorText(err) });
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog title={editing ? `Edit ${editing.name}` : 'New connection'} onClose={props.onClose} wide>
      <form class="form" onSubmit={save}>
        <div class="form-grid">
          <Field label="Engine">
            <select name="type" value={v.type} disabled={!!editing} onChange={(e) => { const type = (e.target as HTMLSelectElement).value as EngineType; setV((old) => switchEngine(old, type)); }}>
              {ENGINES.map((en) => <option value={en.type}>{en.label}</option>)}
            </select>
          </Field>
          {text('name', 'Name')}
          {spec.file ? (
            text('filePath', 'Database file', { placeholder: '/path/to/database.db' })
          ) : (
            <>
              {text('host', 'Host')}
              {text('port', 'Port', { inputMode: 'numeric' })}
              {spec.database && text('database', v.type === 'redis' ? 'Database number' : v.type === 'oracle' ? 'Service name' : 'Database')}
            </>
          )}
          {spec.auth && (
            <Field label="Authentication">
              <select name="authType" value={v.authType} onChange={(e) => set({ authType: (e.target as HTMLSelectElement).value as FormValues['authType'] })}>
                <option value="password">User and password</option>
                {spec.iam && <option value="iam">IAM</option>}
                <option value="none">None</option>
              </select>
            </Field>
          )}
          {spec.auth && v.authType !== 'none' && text('username', 'User')}
          {spec.auth && v.authType === 'password' && (
            <Field label="Password" error={errors.password} hint={v.keepPassword ? 'A password is stored; leave empty to keep it' : 'Leave empty to be asked when connecting'}>
              <input type="password" autocomplete="off" aria-invalid={!!errors.password} {...bindText(v, 'password', setV)} />
            </Field>
          )}
          {spec.iam && v.authType === 'iam' && (
            <>
              {text('region', 'Region')}
              {text('profile', 'Profile')}
            </>
          )}
        </div>
        {v.type === 'oracle' && <OracleClientPanel api={state.api} values={oracle} onChange={setOracle} />}
        {spec.ssl && (
          <fieldset>
            <legend>TLS</legend>
            <div class="form-grid">
              <Field label="Mode">
                <select name="sslMode" value={v.sslMode} onChange={(e) => set({ sslMode: (e.target as HTMLSelectElement).value as FormValues['sslMode'] })}>
                  <option value="default">engine default</option>
                  {['disable', 'prefer', 'require', 'verify-ca', 'verify-full'].map((m) => <option value={m}>{m}</option>)}
                </select>
              </Field>
              {v.sslMode !== 'disable' && v.sslMode !== 'default' && (
                <>
                  {text('caCert', 'CA certificate file')}
                  {text('clientCert', 'Client certificate file')}
                  {text('clientKey', 'Client key file')}
                </>
              )}
            </div>
          </fieldset>
        )}
        {spec.ssh && (
          <fieldset>
            <legend>SSH tunnel</legend>
            {flag('sshEnabled', 'Connect through an SSH tunnel')}
            {v.sshEnabled && (
              <div class="form-grid">
                {text('sshHost', 'SSH host')}
                {text('sshPort', 'SSH port', { inputMode: 'numeric' })}
                {text('sshUser', 'SSH user')}
                <Field label="SSH authentication">
                  <select name="sshAuth" value={v.sshAuth} onChange={(e) => set({ sshAuth: (e.target as HTMLSelectElement).value as FormValues['sshAuth'] })}>
                    <option value="agent">SSH agent</option>
                    <option value="password">Password</option>
                    <option value="privateKey">Private key file</option>
                  </select>
                </Field>
                {v.sshAuth === 'password' && (
                  <Field label="SSH password">
                    <input type="password" autocomplete="off" {...bindText(v, 'sshPassword', setV)} />
                  </Field>
                )}
                {v.sshAuth === 'privateKey' && (
                  <>
                    {text('sshKeyPath', 'Private key file')}
                    <Field label="Key passphrase">
                      <input type="password" autocomplete="off" {...bindText(v, 'sshPassphrase', setV)} />
                    </Field>
                  </>
                )}
              </div>
            )}
          </fieldset>
        )}
        <fieldset>
          <legend>Organise</legend>
          <div class="form-grid">
            <Field label="Group">
              <select name="groupId" value={v.groupId} onChange={(e) => set({ groupId: (e.target as HTMLSelectElement).value })}>
                <option value="">No group</option>
                {props.groups.map((g) => <option value={g.id}>{g.name}</option>)}
              </select>
            </Field>
            <Field label="Colour">
              <input type="color" name="color" value={v.color || '#4c7bd9'} onInput={(e) => set({ color: (e.target as HTMLInputElement).value })} />
            </Field>
            {text('notes', 'Notes')}
          </div>
          <Field label="Tags">
            <TagPicker state={state} values={v.tags} onChange={(tags) => set({ tags })} />
          </Field>
          {flag('readOnly', 'Read-only (refuse writes)')}
          {flag('favorite', 'Favourite')}
        </fieldset>
        {result && <p class={result.ok ? 'ok' : 'error'} role="status">{result.error ? <ErrorMessage error={result.error} /> : result.text}</p>}
        <div class="buttons">
          {testing ? (
            <button type="button" onClick={cancelTest}>Cancel test</button>
          ) : (
            <button type="button" onClick={test}>Test connection</button>
          )}
          <span class="spacer" />
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class="primary" disabled={saving}>Save</button>
        </div>
      </form>
    </Dialog>
  );
}
