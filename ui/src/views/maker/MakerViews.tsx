// The maker's services in the window: the update check with how far this version is
// behind, the feedback form, and the announcement banner.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { Field } from '../../shared/dialogs/Dialog';
import { type ActivePromo, behindText, type FeedbackForm, feedbackFailure, feedbackPayload, feedbackProblem, promoLeft } from './maker';

export function UpdateCheck(props: { state: AppState; version: string | null }) {
  const { state, version } = props;
  const [update, setUpdate] = useState('');
  const [behind, setBehind] = useState('');
  const check = async () => {
    setUpdate('Checking…');
    setBehind('');
    // The two questions go to different services; each answers for itself.
    const found = state.api.checkUpdate().then(
      (r) => setUpdate(r.available ? `Version ${r.version} is available.` : 'This is the latest version.'),
      (e) => setUpdate(errorText(e)),
    );
    const far = version
      ? state.api.updatesBehind(version).then((b) => setBehind(behindText(b)), (e) => setBehind(errorText(e)))
      : Promise.resolve();
    await Promise.all([found, far]);
  };
  return (
    <>
      <button onClick={check}>Check for updates</button> <span role="status" class="update-status">{update}</span>
      {behind && <p class="versions-behind" role="status">{behind}</p>}
    </>
  );
}

export function FeedbackSection(props: { state: AppState; version: string | null }) {
  const { state } = props;
  const [form, setForm] = useState<FeedbackForm>({ kind: 'bug', message: '', email: '', includeDiagnostics: true });
  const [status, setStatus] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const problem = feedbackProblem(form);
  const send = async (e: Event) => {
    e.preventDefault();
    if (problem || busy) return;
    setBusy(true);
    setStatus(null);
    try {
      const os = form.includeDiagnostics ? await state.api.osInfo().catch(() => null) : null;
      const active = state.activeConnectionType();
      const diagnostics = os ? { appVersion: props.version ?? 'unknown', os: `${os.platform} ${os.version}`, arch: os.arch, ...(active ? { dbType: active } : {}) } : null;
      await state.api.submitFeedback(feedbackPayload(form, diagnostics));
      setStatus({ ok: true, text: 'Thank you: your feedback was sent.' });
      setForm({ ...form, message: '' });
    } catch (err) {
      // The text stays in the form, to send again.
      setStatus({ ok: false, text: feedbackFailure(err) });
    } finally {
      setBusy(false);
    }
  };
  const set = (patch: Partial<FeedbackForm>) => { setForm({ ...form, ...patch }); setStatus(null); };
  return (
    <form class="feedback" onSubmit={send}>
      <Field label="Kind">
        <select name="kind" value={form.kind} onChange={(e) => set({ kind: (e.target as HTMLSelectElement).value as FeedbackForm['kind'] })}>
          <option value="bug">A bug</option><option value="idea">An idea</option><option value="other">Something else</option>
        </select>
      </Field>
      <Field label="Message"><textarea name="message" rows={4} value={form.message} onInput={(e) => set({ message: (e.target as HTMLTextAreaElement).value })} /></Field>
      <Field label="E-mail (optional, for an answer)"><input name="email" type="email" value={form.email} onInput={(e) => set({ email: (e.target as HTMLInputElement).value })} /></Field>
      <label class="check"><input type="checkbox" name="includeDiagnostics" checked={form.includeDiagnostics} onChange={(e) => set({ includeDiagnostics: (e.target as HTMLInputElement).checked })} />
        {' '}Include the version, the system and the active connection's engine</label>
      <div class="buttons">
        <button type="submit" disabled={!!problem || busy} title={problem ?? undefined}>{busy ? 'Sending…' : 'Send feedback'}</button>
        {status && <span class={status.ok ? 'ok' : 'error'} role="status">{status.text}</span>}
      </div>
    </form>
  );
}

/// Asked for once shortly after start; hidden when its time is up or the user closes it.
export function PromoBanner(props: { state: AppState }) {
  const { state } = props;
  const [promo, setPromo] = useState<ActivePromo | null>(null);
  useEffect(() => {
    let live = true;
    const ask = setTimeout(() => {
      state.api.promo().then((p) => { if (live && p && promoLeft(p, Date.now()) !== null) setPromo(p); }, () => {});
    }, 1500);
    return () => { live = false; clearTimeout(ask); };
  }, []);
  useEffect(() => {
    if (!promo) return;
    const left = promoLeft(promo, Date.now());
    if (left === null) { setPromo(null); return; }
    // Timers cap at about 24.8 days; a later end is checked again then.
    const timer = setTimeout(() => setPromo(promoLeft(promo, Date.now()) === null ? null : { ...promo }), Math.min(left, 2 ** 31 - 1));
    return () => clearTimeout(timer);
  }, [promo]);
  if (!promo) return null;
  return (
    <div class="promo-banner" role="note" data-campaign={promo.campaignId}>
      <span class="promo-headline">{promo.headline}</span>
      <button class="small primary" onClick={() => state.api.openUrl(promo.url).catch((e) => state.notify(errorText(e), true))}>{promo.ctaLabel}</button>
      <button class="icon" aria-label="Close the announcement" onClick={() => setPromo(null)}>✕</button>
    </div>
  );
}
