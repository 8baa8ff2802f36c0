// The backup and restore dialogs of a connection: the formats its engine offers,
// the file from the chooser, a progress bar with Cancel, the result with its
// warning, and the connection's history.
import { useEffect, useState } from 'preact/hooks';
import type { BackupConfig, BackupHistoryEntry, CliToolStatus, CliVersionCheck, Connection, ToolDownloadStatus } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import type { AppState } from '../../app/state';
import { ToolDownload, downloadOffer } from './download';
import { FileFactsLine, useFileFacts } from '../../shared/FileFacts';
import { formatBytes } from '../../shared/format';
import {
  type DetectedFileFormat, BackupJob, STALL_DEFAULT_MINUTES, backupDatabaseOffered, watchesStalls, backupRequest, cancelledText, databaseOptions, defaultRestoreTarget, formatLabel, formatsFor,
  frontTab, jobWarning, majorOf, restoreFileKind, restoreRequest, runRestore, savedToolPath, settleTarget, suggestedBackupName, toolView, workingDatabase,
} from './model';
import type { CommonBackupChoices } from './options/engineOptions';
import {
  COMMON_DEFAULTS, MYSQL_BACKUP_DEFAULTS, PG_BACKUP_DEFAULTS, PG_RESTORE_DEFAULTS, commonFields, compressionsFor, isMysqlFamily, isPostgres,
  mysqlBackupRecord, pgBackupRecord, pgRestoreRecord, restoreWarning,
} from './options/engineOptions';
import { MysqlBackupOptions } from './options/MysqlOptions';
import { OracleOptions, OracleRestoreNote, defaultOracleChoices, oracleProblem } from './options/OracleOptions';
import { PostgresBackupOptions, PostgresRestoreOptions } from './options/PostgresOptions';
import { RestoreTarget, type TargetPicker, targetPicker } from './options/RestoreTarget';
import { RedisBackupFields, RedisRestoreFields, defaultRedisBackup, defaultRedisRestore } from './options/RedisOptions';
import { MssqlBackupFields, MssqlRestoreFields, defaultMssqlBackup, defaultMssqlRestore } from './options/MssqlOptions';
import { MongoBackupFields, MongoRestoreFields, defaultMongoBackup, defaultMongoRestore } from './options/MongoOptions';
import { CockroachBackupFields, CockroachRestoreFields, defaultCockroachBackup, defaultCockroachRestore } from './options/CockroachOptions';
import { ShowInFolder } from '../../shared/ShowInFolder';

// How long a stuck tool may sit before the core ends it; empty keeps the default.
function StallField(props: { value: string; disabled: boolean; onChange: (v: string) => void }) {
  return (
    <Field label="Stop a stuck tool after">
      <input name="stallMinutes" inputMode="decimal" value={props.value} disabled={props.disabled} placeholder={String(STALL_DEFAULT_MINUTES)}
        onInput={(e) => props.onChange((e.target as HTMLInputElement).value)} />
      <span class="hint"> minutes with no byte read or written and no output</span>
    </Field>
  );
}

function useRedraw() {
  const [, set] = useState(0);
  return () => set((n) => n + 1);
}

function JobStatus(props: { state: AppState; job: BackupJob; kind: 'backup' | 'restore' }) {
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
          {props.kind === 'backup' ? 'Backed up' : 'Restored'}
          {/* A server-side restore names no file. */}
          {(s.result.outputPath ?? s.result.remoteLocation) ? `${props.kind === 'backup' ? ' to ' : ' from '}${s.result.outputPath ?? s.result.remoteLocation}` : ''}
          {s.result.fileSize !== undefined ? ` (${formatBytes(s.result.fileSize)})` : ''} in {s.result.durationMs} ms.
          {props.kind === 'backup' && s.result.outputPath && <>{' '}<ShowInFolder state={props.state} path={s.result.outputPath} folder={false} /></>}
        </div>
      )}
      {jobWarning(s) && <div class="hint backup-warning">{jobWarning(s)}</div>}
      {s.phase === 'cancelled' && <div class="error" role="alert">{cancelledText(props.kind, s.result)}</div>}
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
  useEffect(() => {
    void check();
    // A path the user set before is shown again; what they typed meanwhile is kept.
    state.api.cliConfigs().then((configs) => {
      const path = savedToolPath(configs, connection.type);
      if (path) setCustom((typed) => typed || path);
    }, () => {});
  }, []);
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
  const [common, setCommon] = useState<CommonBackupChoices>(COMMON_DEFAULTS);
  const [pg, setPg] = useState(PG_BACKUP_DEFAULTS);
  const [my, setMy] = useState(MYSQL_BACKUP_DEFAULTS);
  const engineOptions = isPostgres(connection.type) || isMysqlFamily(connection.type);
  const [oracle, setOracle] = useState(defaultOracleChoices);
  const isOracle = connection.type === 'oracle';
  const [redis, setRedis] = useState(defaultRedisBackup);
  const [mssql, setMssql] = useState(defaultMssqlBackup);
  const [mongo, setMongo] = useState(defaultMongoBackup);
  const [cockroach, setCockroach] = useState(defaultCockroachBackup);
  const [stallMinutes, setStallMinutes] = useState('');
  // The database dumped: the one the user works in, changeable to any the server lists.
  const offersDatabase = backupDatabaseOffered(connection.type);
  const [database, setDatabase] = useState(() => workingDatabase(connection, frontTab(state)));
  const [listed, setListed] = useState<string[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  useEffect(() => {
    if (offersDatabase) state.api.cliDatabases(connection.id).then(setListed, (e) => setListError(errorText(e)));
  }, []);
  useEffect(() => {
    state.api.backupCapabilities().then((caps) => {
      const f = formatsFor(caps, connection.type);
      setNeedsTools(!!caps.find((c) => c.databaseType === connection.type)?.capabilities.requiresCliTools);
      setFormats(f);
      // Redis starts on the key-level file: it restores here, a server snapshot does not.
      setFormat((x) => x || (f.includes('key_level') ? 'key_level' : f[0]) || '');
    }, (e) => state.notify(errorText(e), true));
  }, []);
  const running = job.state.phase === 'running';
  const choose = async () => {
    try {
      const path = await state.api.chooseSavePath('Back up to', suggestedBackupName(connection, format, new Date(), offersDatabase ? database : ''));
      if (path) setOutputPath(path);
    } catch (e) { state.notify(errorText(e), true); }
  };
  const start = async () => {
    let request: BackupConfig;
    try {
      request = {
        ...backupRequest(connection, { outputPath, format, database, ...(isOracle ? { oracle } : {}), redis, mssql, mongo, cockroach, stallMinutes }),
        ...commonFields(common, connection.type, format),
      };
    } catch (e) { state.notify(errorText(e), true); return; }
    if (isPostgres(connection.type)) request.postgres = pgBackupRecord(format, pg);
    if (isMysqlFamily(connection.type)) request.mysql = mysqlBackupRecord(my);
    // A file already there is replaced only when the person says so, and the core is told.
    try {
      const settled = await settleTarget(state.api, request, (q) => confirm(q));
      if (!settled) return;
      request = settled;
    } catch (e) { state.notify(errorText(e), true); return; }
    await job.run('backup', request);
    setReload((n) => n + 1);
  };
  return (
    <Dialog title={`Back up ${connection.name}`} onClose={() => { if (!running) props.onClose(); }} done={job.state.phase === 'done'} wide>
      <form class="form" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        {offersDatabase && (
          <Field label="Database">
            <select name="backupDatabase" aria-label="Database to back up" value={database} disabled={running} onChange={(e) => setDatabase((e.target as HTMLSelectElement).value)}>
              {!database && <option value="">Choose the database</option>}
              {databaseOptions(listed, database).map((n) => <option key={n} value={n}>{n}</option>)}
            </select>
            {listError && <span class="field-error" role="alert">{listError}</span>}
          </Field>
        )}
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
        {engineOptions && (
          <Field label="Contents">
            <select name="backupScope" value={common.scope} disabled={running} onChange={(e) => setCommon({ ...common, scope: (e.target as HTMLSelectElement).value as CommonBackupChoices['scope'] })}>
              <option value="full_database">Schema and data</option>
              <option value="schema_only">Schema only</option>
              <option value="data_only">Data only</option>
            </select>
          </Field>
        )}
        {isPostgres(connection.type) && (
          <Field label="Compression">
            <select name="backupCompression" value={common.compression} disabled={running} onChange={(e) => setCommon({ ...common, compression: (e.target as HTMLSelectElement).value as CommonBackupChoices['compression'] })}>
              {compressionsFor(format).map((c) => <option key={c} value={c}>{c === 'none' ? 'None' : c}</option>)}
            </select>
          </Field>
        )}
        {isPostgres(connection.type) && <PostgresBackupOptions format={format} value={pg} disabled={running} onChange={setPg} />}
        {isMysqlFamily(connection.type) && <MysqlBackupOptions value={my} disabled={running} onChange={setMy} />}
        {connection.type === 'redis' && <RedisBackupFields format={format} value={redis} disabled={running} onChange={setRedis} />}
        {connection.type === 'mssql' && <MssqlBackupFields value={mssql} disabled={running} onChange={setMssql} />}
        {connection.type === 'mongodb' && <MongoBackupFields value={mongo} disabled={running} onChange={setMongo} />}
        {connection.type === 'cockroachdb' && <CockroachBackupFields value={cockroach} disabled={running} onChange={setCockroach} />}
        {needsTools && <ToolsSection state={state} connection={connection} />}
        {isOracle && <OracleOptions value={oracle} onChange={setOracle} disabled={running} />}
        {watchesStalls(connection.type) && <StallField value={stallMinutes} disabled={running} onChange={setStallMinutes} />}
        <JobStatus state={state} job={job} kind="backup" />
        <div class="buttons"><span class="spacer" />
          {running ? <button type="button" onClick={() => void job.cancel()}>Cancel</button> : <button type="button" onClick={props.onClose}>Close</button>}
          <button class="primary" type="submit" disabled={running || !format || (offersDatabase && !database) || (isOracle && !!oracleProblem(oracle))}>Back up</button>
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
  const [redis, setRedis] = useState(defaultRedisRestore);
  const [mssql, setMssql] = useState(defaultMssqlRestore);
  const [mongo, setMongo] = useState(defaultMongoRestore);
  const [cockroach, setCockroach] = useState(defaultCockroachRestore);
  const [stallMinutes, setStallMinutes] = useState('');
  const [reload, setReload] = useState(0);
  const [target, setTarget] = useState(() => defaultRestoreTarget(connection, frontTab(state)));
  const [pgRestore, setPgRestore] = useState(PG_RESTORE_DEFAULTS);
  const [picker, setPicker] = useState<TargetPicker | null>(null);
  useEffect(() => {
    state.api.backupCapabilities().then((caps) => setPicker(targetPicker(connection.type, caps)), (e) => state.notify(errorText(e), true));
  }, []);
  const running = job.state.phase === 'running';
  const sqlite = connection.type === 'sqlite';
  // What the chosen file is, before anything reads it: found, its size, and the
  // kind of backup the core takes it for (only the file's status and name are looked at).
  const facts = useFileFacts(state.api, inputPath.trim());
  const [kind, setKind] = useState<{ text: string; known: boolean } | null>(null);
  useEffect(() => {
    let live = true;
    setKind(null);
    if (!facts || !('exists' in facts) || !facts.exists) return;
    state.api.detectFormat(connection.type, inputPath.trim()).then(
      (d) => { if (live) setKind(restoreFileKind(d as DetectedFileFormat)); },
      (e) => { if (live) setKind({ text: errorText(e), known: false }); });
    return () => { live = false; };
  }, [facts]);
  const warning = restoreWarning(connection.type, inputPath);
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
    let config;
    const database = picker ? target : '';
    try { config = restoreRequest(connection, { inputPath, replaceDatabase, verifyIntegrity, redis, mssql, mongo, cockroach, database, stallMinutes }); } catch (e) { state.notify(errorText(e), true); return; }
    if (!confirm(`Restore into "${database || connection.name}"? Its current contents ${replaceDatabase && sqlite ? 'will be replaced' : 'will be changed'}.`)) return;
    if (isPostgres(connection.type)) config.postgres = pgRestoreRecord(pgRestore);
    await runRestore(job, config, (question) => confirm(question));
    setReload((n) => n + 1);
    void state.reloadTree();
  };
  return (
    <Dialog title={`Restore ${connection.name}`} onClose={() => { if (!running) props.onClose(); }} done={job.state.phase === 'done'} wide>
      <form class="form" onSubmit={(e) => { e.preventDefault(); void start(); }}>
        {connection.type !== 'cockroachdb' && <Field label="Backup file">
          <div class="file-row">
            <input name="restorePath" value={inputPath} disabled={running} placeholder="Choose the backup to read"
              onInput={(e) => setInputPath((e.target as HTMLInputElement).value)} />
            <button type="button" disabled={running} onClick={() => void choose()}>Choose…</button>
          </div>
          {kind && !kind.known && facts && 'exists' in facts && facts.exists
            ? <div class="file-facts error" role="alert">{kind.text}, {formatBytes(facts.size)}</div>
            : <FileFactsLine facts={facts} kind={kind?.text ?? null} />}
        </Field>}
        {sqlite && (
          <fieldset disabled={running}>
            <legend>Mode</legend>
            <label class="check"><input type="radio" name="restoreMode" value="replace" checked={replaceDatabase} onChange={() => setReplace(true)} /> Replace the database file</label>
            <label class="check"><input type="radio" name="restoreMode" value="sql" checked={!replaceDatabase} onChange={() => setReplace(false)} /> Run a SQL script</label>
            <label class="check"><input type="checkbox" name="verifyIntegrity" checked={verifyIntegrity} onChange={(e) => setVerify((e.target as HTMLInputElement).checked)} /> Check integrity afterwards</label>
          </fieldset>
        )}
        {picker && <RestoreTarget api={state.api} connectionId={connection.id} value={target} disabled={running} onChange={setTarget} picker={picker} />}
        {isPostgres(connection.type) && <PostgresRestoreOptions value={pgRestore} disabled={running} onChange={setPgRestore} />}
        {warning && <p class="hint restore-warning">{warning}</p>}
        {connection.type === 'oracle' && <OracleRestoreNote />}
        {connection.type === 'redis' && <RedisRestoreFields value={redis} disabled={running} onChange={setRedis} />}
        {connection.type === 'mssql' && <MssqlRestoreFields value={mssql} disabled={running} onChange={setMssql} />}
        {connection.type === 'mongodb' && <MongoRestoreFields value={mongo} disabled={running} onChange={setMongo} />}
        {connection.type === 'cockroachdb' && <CockroachRestoreFields value={cockroach} disabled={running} withTarget={!picker} onChange={setCockroach} />}
        {watchesStalls(connection.type) && <StallField value={stallMinutes} disabled={running} onChange={setStallMinutes} />}
        <JobStatus state={state} job={job} kind="restore" />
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
