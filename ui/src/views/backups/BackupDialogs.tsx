// The backup and restore dialogs of a connection: the formats its engine offers,
// the file from the chooser, a progress bar with Cancel, the result with its
// warning, and the connection's history.
import { useEffect, useState } from 'preact/hooks';
import type { BackupHistoryEntry, CliToolStatus, CliVersionCheck, Connection, ToolDownloadStatus } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import type { AppState } from '../../app/state';
import { ToolDownload, downloadOffer } from './download';
import { BackupJob, backupRequest, formatBytes, formatLabel, formatsFor, majorOf, restoreRequest, suggestedBackupName, toolView } from './model';

function useRedraw() {
  const [, set] = useState(0);
  return () => set((n) => n + 1);
}

function JobStatus(props: { job: BackupJob; kind: 'backup' | 'restore' }) {
  const s = props.job.state;
  return (
    <>
      {s.phase === 'running' && (
        <div class="transfer-progress" role="status" aria-label="Progress">
          {s.percent !== null ? <progress max={100} value={s.percent} /> : <progress />}
          <span class="hint">{s.step}</span>
        </div>
      )}
      {s.phase === 'done' && s.result && (
        <div class="ok" role="status">
          {props.kind === 'backup' ? 'Backed up to' : 'Restored from'} {s.result.outputPath ?? s.result.remoteLocation}
          {s.result.fileSize !== undefined ? ` (${formatBytes(s.result.fileSize)})` : ''} in {s.result.durationMs} ms.
        </div>
      )}
      {s.phase === 'done' && s.result?.warning && <div class="hint backup-warning">{s.result.warning}</div>}
      {s.phase === 'cancelled' && <div class="error" role="alert">Cancelled; nothing was kept.</div>}
      {s.phase === 'error' && <div class="field-error" role="alert">{s.error}</div>}
    </>
  );
}

function History(props: { state: AppState; connectionId: string; reload: number }) {
  const [rows, setRows] = useState<BackupHistoryEntry[]>([]);
  useEffect(() => {
    props.state.api.backupHistory(props.connectionId, 10).then(setRows, (e) => props.state.notify(errorText(e), true));
  }, [props.reload]);
  if (rows.length === 0) return <p class="hint">No backups or restores of this connection yet.</p>;
  return (
    <table class="backup-history" aria-label="Backup history">
      <thead><tr><th>When</th><th>What</th><th>Status</th><th>File</th><th>Size</th></tr></thead>
      <tbody>
        {rows.map((r) => (
          <tr key={r.id} data-status={r.status} title={r.errorMessage ?? ''}>
            <td>{new Date(r.createdAt).toLocaleString()}</td><td>{r.operation}</td><td>{r.status}</td>
            <td>{r.filePath}</td><td>{formatBytes(r.fileSize)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/// The engine's command-line tools: where the main one was found and its version
/// against the server's, a path of the user's own, and a download (or how to
/// install them by hand) when they are missing or too old.
function ToolsSection(props: { state: AppState; connection: Connection }) {
  const { state, connection } = props;
  const redraw = useRedraw();
  const [download] = useState(() => new ToolDownload(state.api, redraw));
  const [offer, setOffer] = useState<ToolDownloadStatus | null>(null);
  const [status, setStatus] = useState<CliToolStatus | null>(null);
  const [version, setVersion] = useState<CliVersionCheck | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checked, setChecked] = useState(false);
  const [custom, setCustom] = useState('');
  const check = async () => {
    setError(null);
    setVersion(null);
    try {
      const live = state.stateOf(connection.id) === 'connected';
      const serverVersion = live ? (await state.api.serverVersion(connection.id)) ?? undefined : undefined;
      const major = majorOf(serverVersion);
      const s = await state.api.cliCheckInstalled(connection.type, major);
      setStatus(s);
      // An unreachable download service answers the manual way, never an error.
      if (s) state.api.cliDownloadStatus(connection.type, major).then(setOffer, () => setOffer(null));
      if (s && s.status === 'found') {
        try { setVersion(await state.api.cliCheckVersion(connection.type, serverVersion, major)); } catch (e) { setError(errorText(e)); }
      }
    } catch (e) { setError(errorText(e)); }
    setChecked(true);
  };
  useEffect(() => { void check(); }, []);
  const useCustom = async () => {
    try {
      await state.api.cliUpdateConfig({ databaseType: connection.type, pathMode: 'custom_path', customPath: custom.trim() });
      await check();
    } catch (e) { setError(errorText(e)); }
  };
  const fetchTools = async (major?: number) => {
    const s = await download.run(connection.type, major);
    if (s.phase === 'done') await check();
  };
  if (!checked) return <p class="hint" role="status">Looking for the command-line tools…</p>;
  const view = toolView(status, version, error);
  const getting = download.state;
  const offered = downloadOffer(offer, view.ready && getting.phase !== 'running');
  return (
    <fieldset class="backup-tools">
      <legend>Command-line tools</legend>
      <p class={view.tone === 'ok' ? 'ok' : view.tone === 'warn' ? 'hint' : 'field-error'} data-ready={String(view.ready)}>{view.text}</p>
      <div class="file-row">
        <input name="toolPath" value={custom} placeholder={`Path of ${status?.toolName ?? 'the tool'}`} onInput={(e) => setCustom((e.target as HTMLInputElement).value)} />
        <button type="button" disabled={!custom.trim()} onClick={() => void useCustom()}>Use this tool</button>
      </div>
      {offered.kind === 'download' && (
        <div class="tool-download">
          <button type="button" name="downloadTools" disabled={getting.phase === 'running'} onClick={() => void fetchTools(offered.major)}>{offered.label}</button>
          {getting.phase === 'running' && (
            <div class="transfer-progress" role="status" aria-label="Download progress">
              <progress max={100} value={getting.percent} /><span class="hint">{getting.message}</span>
            </div>
          )}
        </div>
      )}
      {offered.kind === 'manual' && <pre class="hint tool-install">{offered.instructions}</pre>}
      {getting.phase === 'done' && <p class="ok" role="status">{getting.message}</p>}
      {getting.phase === 'error' && <p class="field-error" role="alert">{getting.error}</p>}
    </fieldset>
  );
}

export function BackupDialog(props: { state: AppState; connection: Connection; onClose: () => void }) {
  const { state, connection } = props;
  const redraw = useRedraw();
  const [job] = useState(() => new BackupJob(state.api, redraw));
  const [formats, setFormats] = useState<string[]>([]);
  const [format, setFormat] = useState('');
  const [outputPath, setOutputPath] = useState('');
  const [reload, setReload] = useState(0);
  const [needsTools, setNeedsTools] = useState(false);
  useEffect(() => {
    state.api.backupCapabilities().then((caps) => {
      const f = formatsFor(caps, connection.type);
      setNeedsTools(!!caps.find((c) => c.databaseType === connection.type)?.capabilities.requiresCliTools);
      setFormats(f);
      setFormat((x) => x || f[0] || '');
    }, (e) => state.notify(errorText(e), true));
  }, []);
  const running = job.state.phase === 'running';
  const choose = async () => {
    try {
      const path = await state.api.chooseSavePath('Back up to', suggestedBackupName(connection, format));
      if (path) setOutputPath(path);
    } catch (e) { state.notify(errorText(e), true); }
  };
  const start = async () => {
    await job.run('backup', backupRequest(connection, { outputPath, format }));
    setReload((n) => n + 1);
  };
  return (
    <Dialog title={`Back up ${connection.name}`} onClose={() => { if (!running) props.onClose(); }} wide>
      <form class="form" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        <Field label="Format">
          <select name="backupFormat" value={format} disabled={running} onChange={(e) => setFormat((e.target as HTMLSelectElement).value)}>
            {formats.map((f) => <option key={f} value={f}>{formatLabel(f)}</option>)}
          </select>
        </Field>
        <Field label="File">
          <div class="file-row">
            <input name="backupPath" value={outputPath} disabled={running} placeholder="Choose where to write"
              onInput={(e) => setOutputPath((e.target as HTMLInputElement).value)} />
            <button type="button" disabled={running} onClick={() => void choose()}>Choose…</button>
          </div>
        </Field>
        {needsTools && <ToolsSection state={state} connection={connection} />}
        <JobStatus job={job} kind="backup" />
        <div class="buttons"><span class="spacer" />
          {running ? <button type="button" onClick={() => void job.cancel()}>Cancel</button> : <button type="button" onClick={props.onClose}>Close</button>}
          <button class="primary" type="submit" disabled={running || !format}>Back up</button>
        </div>
      </form>
      <h3>History</h3>
      <History state={state} connectionId={connection.id} reload={reload} />
    </Dialog>
  );
}

export function RestoreDialog(props: { state: AppState; connection: Connection; onClose: () => void }) {
  const { state, connection } = props;
  const redraw = useRedraw();
  const [job] = useState(() => new BackupJob(state.api, redraw));
  const [inputPath, setInputPath] = useState('');
  const [replaceDatabase, setReplace] = useState(true);
  const [verifyIntegrity, setVerify] = useState(true);
  const [reload, setReload] = useState(0);
  const running = job.state.phase === 'running';
  const sqlite = connection.type === 'sqlite';
  const choose = async () => {
    try {
      const path = await state.api.chooseOpenPath('Restore from');
      if (path) {
        setInputPath(path);
        if (sqlite) setReplace(!/\.sql$/.test(path));
      }
    } catch (e) { state.notify(errorText(e), true); }
  };
  const start = async () => {
    if (!confirm(`Restore into "${connection.name}"? Its current contents ${replaceDatabase && sqlite ? 'will be replaced' : 'will be changed'}.`)) return;
    await job.run('restore', restoreRequest(connection, { inputPath, replaceDatabase, verifyIntegrity }));
    setReload((n) => n + 1);
    void state.reloadTree();
  };
  return (
    <Dialog title={`Restore ${connection.name}`} onClose={() => { if (!running) props.onClose(); }} wide>
      <form class="form" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        <Field label="Backup file">
          <div class="file-row">
            <input name="restorePath" value={inputPath} disabled={running} placeholder="Choose the backup to read"
              onInput={(e) => setInputPath((e.target as HTMLInputElement).value)} />
            <button type="button" disabled={running} onClick={() => void choose()}>Choose…</button>
          </div>
        </Field>
        {sqlite && (
          <fieldset disabled={running}>
            <legend>Mode</legend>
            <label class="check"><input type="radio" name="restoreMode" value="replace" checked={replaceDatabase} onChange={() => setReplace(true)} /> Replace the database file</label>
            <label class="check"><input type="radio" name="restoreMode" value="sql" checked={!replaceDatabase} onChange={() => setReplace(false)} /> Run a SQL script</label>
            <label class="check"><input type="checkbox" name="verifyIntegrity" checked={verifyIntegrity} onChange={(e) => setVerify((e.target as HTMLInputElement).checked)} /> Check integrity afterwards</label>
          </fieldset>
        )}
        <JobStatus job={job} kind="restore" />
        <div class="buttons"><span class="spacer" />
          {running ? <button type="button" onClick={() => void job.cancel()}>Cancel</button> : <button type="button" onClick={props.onClose}>Close</button>}
          <button class="primary" type="submit" disabled={running}>Restore</button>
        </div>
      </form>
      <h3>History</h3>
      <History state={state} connectionId={connection.id} reload={reload} />
    </Dialog>
  );
}
