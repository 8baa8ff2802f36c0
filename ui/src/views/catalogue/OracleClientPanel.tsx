// The Oracle client in the connection form: its settings, which client they find,
// and a download into the application's own folder with progress and cancel.
import { useEffect, useMemo, useState } from 'preact/hooks';
import type { Api } from '../../client/api';
import { Field } from '../../shared/dialogs/Dialog';
import { clientSummary, ClientPanelState, ORACLE_MAJORS, OracleClientModel, OracleClientValues } from './oracleClient';

export function OracleClientPanel(props: { api: Api; values: OracleClientValues; onChange: (v: OracleClientValues) => void }) {
  const { values } = props;
  const [state, setState] = useState<ClientPanelState | null>(null);
  const model = useMemo(() => new OracleClientModel(props.api, setState), [props.api]);
  useEffect(() => () => model.dispose(), [model]);
  useEffect(() => { void model.setTarget(values); }, [model, values.major, values.dir]);
  const s = state ?? model.state;
  const summary = clientSummary(s, values);
  const d = s.download;
  const set = (change: Partial<OracleClientValues>) => props.onChange({ ...values, ...change });

  return (
    <fieldset class="oracle-client" aria-label="Oracle client">
      <legend>Oracle client</legend>
      <div class="form-grid">
        <Field label="Instant Client version" hint="23 for servers 19c and newer, 19 for 11.2 to 18c, 11 for 10g and 11g">
          <select name="oracleInstantClientMajor" value={String(values.major)} disabled={!!d}
            onChange={(e) => set({ major: Number((e.target as HTMLSelectElement).value) })}>
            {ORACLE_MAJORS.map((m) => <option value={String(m)}>{m}</option>)}
          </select>
        </Field>
        <Field label="Instant Client folder" hint="Leave empty to use the one Quorvelin downloads or finds">
          <input name="oracleInstantClientDir" value={values.dir} placeholder="/opt/oracle/instantclient_23_5" disabled={!!d}
            onInput={(e) => set({ dir: (e.target as HTMLInputElement).value })} />
        </Field>
      </div>
      <label class="check">
        <input type="checkbox" name="oracleAllowLegacyAuth" checked={values.allowLegacyAuth}
          onChange={(e) => set({ allowLegacyAuth: (e.target as HTMLInputElement).checked })} />
        Allow older password verifiers (for servers that still use them)
      </label>
      <div class={`client-status ${summary.tone}`} role="status" aria-live="polite" data-ready={model.ready() ? 'true' : 'false'}>
        <strong class="client-title">{summary.title}</strong>
        {summary.detail && <span class="client-detail">{summary.detail}</span>}
      </div>
      {d && (
        <div class="client-download">
          <progress max={100} value={d.percent} aria-label="Download progress" />
          <span class="client-progress" data-phase={d.phase}>
            {d.cancelling ? 'Cancelling…' : d.message}
            {d.phase === 'downloading' && d.bytesTotal !== undefined ? ` (${Math.round(d.percent)} %)` : ''}
          </span>
        </div>
      )}
      {s.notice && <p class={s.notice.kind === 'ok' ? 'ok client-notice' : 'error client-notice'} role="alert">{s.notice.text}</p>}
      <div class="client-actions">
        {d ? (
          <button type="button" name="cancelDriverDownload" disabled={d.cancelling} onClick={() => void model.cancel()}>Cancel download</button>
        ) : (
          model.canDownload() && (
            <button type="button" name="downloadDriver" class="primary" onClick={() => void model.download()}>
              Download Instant Client {values.major}
            </button>
          )
        )}
        <button type="button" name="recheckDriver" disabled={!!d || s.checking} onClick={() => void model.refresh()}>Check again</button>
      </div>
    </fieldset>
  );
}
