// The AI provider settings: the saved configurations with their key fingerprints,
// and a form per kind to add or edit one, test it, list its models or delete it.
// GitHub Copilot signs in through GitHub's device login instead of a pasted key.
import { useEffect, useState } from 'preact/hooks';
import type { AiProviderConfig, AiProviderType, DeviceFlowStart } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { Field } from '../../shared/dialogs/Dialog';
import { PROVIDER_KINDS, ProviderForm, ProviderSettingsModel, configLabel, emptyForm, formOf, kindInfo, signInWithGitHub, testText } from './providers';

export function ProviderSettings(props: { state: AppState; onSaved?: () => void }) {
  const { state } = props;
  const [, setTick] = useState(0);
  const [model] = useState(() => new ProviderSettingsModel(state.api, () => setTick((n) => n + 1)));
  const [form, setForm] = useState<ProviderForm | null>(null);
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);
  const [device, setDevice] = useState<DeviceFlowStart | null>(null);
  const [models, setModels] = useState<{ id: string; text: string } | null>(null);
  useEffect(() => { void model.load(); }, []);

  const run = async (what: () => Promise<void>) => {
    setBusy(true);
    try { await what(); } finally { setBusy(false); }
  };
  const save = (f: ProviderForm) => run(async () => {
    const r = await model.save(f);
    if (!r.ok) { setStatus(`Not saved: ${r.error}`); return; }
    setStatus(`Saved ${configLabel(r.config)}. ${r.test ? testText(r.test) : 'Not tested: no key.'}`);
    setForm(null);
    props.onSaved?.();
  });
  const test = (f: ProviderForm) => run(async () => setStatus(await model.test(f)));
  const signIn = (f: ProviderForm) => run(async () => {
    try {
      const token = await signInWithGitHub(state.api, setDevice);
      setDevice(null);
      await save({ ...f, apiKey: token });
    } catch (e) {
      setDevice(null);
      setStatus(`Sign-in failed: ${errorText(e)}`);
    }
  });
  const listModels = (c: AiProviderConfig) => run(async () => {
    const r = await model.models(c);
    setModels({ id: c.id, text: typeof r === 'string' ? r : r.length ? r.join(', ') : 'No models.' });
  });
  const remove = (c: AiProviderConfig) => run(async () => {
    if (!confirm(`Delete the provider settings "${configLabel(c)}"?`)) return;
    await model.remove(c.id);
    setStatus(`Deleted ${configLabel(c)}.`);
    props.onSaved?.();
  });

  return (
    <div class="provider-settings">
      {model.error && <p class="error" role="alert">{model.error}</p>}
      <table class="plain provider-list" aria-label="AI providers">
        <thead><tr><th>Name</th><th>Kind</th><th>Key</th><th>Status</th><th /></tr></thead>
        <tbody>
          {model.configs.map((c) => (
            <tr key={c.id} data-provider={c.id}>
              <td>{configLabel(c)}</td>
              <td>{kindInfo(c.provider_type).label}</td>
              <td class="mono">{c.api_key_fingerprint ? `…${c.api_key_fingerprint}` : '—'}</td>
              <td>{c.is_connected ? 'Connected' : 'Not connected'}</td>
              <td class="actions">
                <button onClick={() => { setForm(formOf(c)); setStatus(''); }}>Edit</button>
                <button disabled={busy} onClick={() => test(formOf(c))}>Test</button>
                <button disabled={busy} onClick={() => listModels(c)}>Models</button>
                <button class="danger" disabled={busy} onClick={() => remove(c)}>Delete</button>
                {models?.id === c.id && <div class="muted models">{models.text}</div>}
              </td>
            </tr>
          ))}
          {/* The row is there while the list loads too, so what lies below does not move under a click. */}
          {model.configs.length === 0 && <tr><td colSpan={5} class="muted">{model.loading ? 'Loading…' : 'No AI provider is set up yet.'}</td></tr>}
        </tbody>
      </table>
      {!form && <button onClick={() => { setForm(emptyForm()); setStatus(''); }}>Add a provider</button>}
      {form && <ProviderFormView form={form} busy={busy} onChange={setForm} onSave={save} onTest={test} onSignIn={signIn} onCancel={() => setForm(null)} />}
      {device && (
        <p class="device-code" role="status">
          Open <a href={device.verification_uri} target="_blank" rel="noreferrer">{device.verification_uri}</a> and enter the code{' '}
          <strong class="mono">{device.user_code}</strong>.
        </p>
      )}
      <p role="status" class="provider-status">{status}</p>
    </div>
  );
}

function ProviderFormView(props: {
  form: ProviderForm; busy: boolean; onChange: (f: ProviderForm) => void; onSave: (f: ProviderForm) => void;
  onTest: (f: ProviderForm) => void; onSignIn: (f: ProviderForm) => void; onCancel: () => void;
}) {
  const { form, onChange } = props;
  const info = kindInfo(form.kind);
  const set = (patch: Partial<ProviderForm>) => onChange({ ...form, ...patch });
  const text = (key: 'displayName' | 'apiKey' | 'baseUrl' | 'defaultModel') => ({
    value: form[key],
    onInput: (e: Event) => set({ [key]: (e.target as HTMLInputElement).value } as Partial<ProviderForm>),
  });
  return (
    <form class="form provider-form" aria-label="Provider settings form" onSubmit={(e) => { e.preventDefault(); props.onSave(form); }}>
      <Field label="Kind">
        <select name="providerKind" value={form.kind} disabled={!!form.id}
          onChange={(e) => set({ kind: (e.target as HTMLSelectElement).value as AiProviderType })}>
          {PROVIDER_KINDS.map((k) => <option key={k.kind} value={k.kind}>{k.label}</option>)}
        </select>
      </Field>
      <Field label="Name"><input name="providerName" {...text('displayName')} placeholder={info.label} /></Field>
      {(info.key === 'required' || info.key === 'optional') && (
        <Field label="API key" hint={form.id ? 'Leave empty to keep the saved key' : info.key === 'optional' ? 'Optional' : undefined}>
          <input name="apiKey" type="password" autocomplete="off" {...text('apiKey')} />
        </Field>
      )}
      {info.baseUrl && (
        <Field label="Base URL" hint="Empty: the service's usual address">
          <input name="baseUrl" {...text('baseUrl')} placeholder={form.kind === 'ollama' ? 'http://127.0.0.1:11434' : 'https://…'} />
        </Field>
      )}
      <Field label="Default model"><input name="defaultModel" {...text('defaultModel')} /></Field>
      <Field label="Models" hint="One a line">
        <textarea name="models" rows={3} value={form.models} onInput={(e) => set({ models: (e.target as HTMLTextAreaElement).value })} />
      </Field>
      {info.headers && (
        <fieldset class="headers">
          <legend>Custom headers</legend>
          {form.headers.map((h, i) => (
            <div class="header-row" key={i}>
              <input aria-label="Header name" value={h.name} onInput={(e) => set({ headers: form.headers.map((x, j) => (j === i ? { ...x, name: (e.target as HTMLInputElement).value } : x)) })} />
              <input aria-label="Header value" type="password" autocomplete="off" value={h.value}
                onInput={(e) => set({ headers: form.headers.map((x, j) => (j === i ? { ...x, value: (e.target as HTMLInputElement).value } : x)) })} />
              <button type="button" class="icon" aria-label="Remove header" onClick={() => set({ headers: form.headers.filter((_, j) => j !== i) })}>✕</button>
            </div>
          ))}
          <button type="button" onClick={() => set({ headers: [...form.headers, { name: '', value: '' }] })}>Add header</button>
        </fieldset>
      )}
      <div class="buttons">
        <span class="spacer" />
        <button type="button" onClick={props.onCancel}>Cancel</button>
        {info.key === 'device' ? (
          <button type="button" class="primary" disabled={props.busy} onClick={() => props.onSignIn(form)}>Sign in with GitHub</button>
        ) : (
          <>
            <button type="button" disabled={props.busy} onClick={() => props.onTest(form)}>Test</button>
            <button type="submit" class="primary" disabled={props.busy}>Save</button>
          </>
        )}
      </div>
    </form>
  );
}
