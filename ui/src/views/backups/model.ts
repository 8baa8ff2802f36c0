// Backups and restores in the page: the requests the dialog sends, and a job that
// folds the core's progress reports into one bar until the answer comes.
import type { Api, BackupConfig, BackupProgress, BackupResult, CliToolConfig, CliToolStatus, CliVersionCheck, Connection, RestoreConfig } from '../../client/api';
import { BACKUP_PROGRESS_EVENT } from '../../client/api';
import type { AppState } from '../../app/state';
import { CommandError, errorText } from '../../client/bridge';
import { type OracleChoices, oracleRequest } from './options/OracleOptions';
import { type RedisBackupChoices, type RedisRestoreChoices, redisBackupOptions, redisRestoreOptions } from './options/RedisOptions';
import { type MssqlBackupChoices, type MssqlRestoreChoices, mssqlBackupOptions, mssqlRestoreOptions } from './options/MssqlOptions';
import { type MongoBackupChoices, type MongoRestoreChoices, mongoBackupFields, mongoRestoreFields } from './options/MongoOptions';
import { type CockroachBackupChoices, type CockroachRestoreChoices, cockroachBackupOptions, cockroachRestoreFields } from './options/CockroachOptions';

export type BackupChoices = {
  outputPath: string; format: string;
  /// The database to dump, on the engines whose backup holds one (see `backupDatabaseOffered`).
  database?: string; oracle?: OracleChoices; redis?: RedisBackupChoices; mssql?: MssqlBackupChoices;
  mongo?: MongoBackupChoices; cockroach?: CockroachBackupChoices;
  /// Minutes a tool may make no progress (empty: the core's default).
  stallMinutes?: string;
};
export type RestoreChoices = {
  inputPath: string; replaceDatabase: boolean; verifyIntegrity: boolean; redis?: RedisRestoreChoices; mssql?: MssqlRestoreChoices;
  mongo?: MongoRestoreChoices; cockroach?: CockroachRestoreChoices;
  /// The target picker's database; empty for the connection's own (or, for MongoDB, the dump's).
  database?: string;
  stallMinutes?: string;
};

/// The core ends a tool that moves no byte and prints nothing for this long, unless the job says otherwise.
export const STALL_DEFAULT_MINUTES = 15;
/// Whether the engine's jobs run a command-line tool that the stall limit watches.
export function watchesStalls(type: string): boolean {
  return ['postgresql', 'mysql', 'mariadb', 'mongodb'].includes(type);
}
/// The stall limit in seconds for the request; none when left empty. A value that is no
/// positive number of minutes is refused before anything runs.
export function stallSeconds(minutes: string | undefined): number | undefined {
  const text = (minutes ?? '').trim();
  if (!text) return undefined;
  const n = Number(text.replace(',', '.'));
  if (!Number.isFinite(n) || n <= 0) throw new Error(`The limit for a stuck tool is a number of minutes above 0, not "${text}"`);
  return Math.max(1, Math.round(n * 60));
}

/// The formats a backup of this engine offers, in the core's order.
export function formatsFor(caps: Array<{ databaseType: string; capabilities: { supportedFormats: string[] } }>, type: string) {
  return caps.find((c) => c.databaseType === type)?.capabilities.supportedFormats ?? [];
}

export function formatLabel(format: string) {
  const labels: Record<string, string> = {
    binary_copy: 'Database file copy', sql_dump: 'SQL script', custom: 'Custom archive', plain: 'Plain SQL', tar: 'Tar archive',
    directory: 'Directory', sql: 'SQL', archive: 'Archive', key_level: 'Keys (JSON)', rdb_snapshot: 'RDB snapshot', bak: 'BAK file', crdb: 'Server-side backup',
  };
  return labels[format] ?? format;
}

export function suggestedBackupName(connection: Connection, format: string, now = new Date(), database = '') {
  const stamp = now.toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
  const named = database ? `${connection.name}-${database}` : connection.name;
  const base = named.replace(/[^\p{L}\p{N}._-]+/gu, '_') || 'backup';
  const ext = format === 'sql_dump' || format === 'plain' || format === 'sql' ? 'sql' : format === 'binary_copy' ? 'db' : format === 'key_level' ? 'json' : format === 'bak' ? 'bak' : format === 'archive' ? 'archive' : 'backup';
  return `${base}-${stamp}.${ext}`;
}

/// The engines whose backup dumps one database of the server, named in the dialog.
const ONE_DATABASE_BACKUPS = ['postgresql', 'mysql', 'mariadb', 'mssql', 'cockroachdb'];

export function backupDatabaseOffered(type: string): boolean {
  return ONE_DATABASE_BACKUPS.includes(type);
}

/// The tab in front: the connection it works on and its own database, if any.
export type FrontTab = { connectionId: string | null; database: string | null } | null;

/// The tab in front of the window, read from the page's state.
export function frontTab(state: Pick<AppState, 'docs' | 'activeDoc' | 'editors'>): FrontTab {
  const doc = state.docs.find((d) => d.id === state.activeDoc);
  if (!doc) return null;
  if (doc.kind === 'editor') {
    const tab = state.editors.tabs.find((t) => t.id === doc.id);
    return tab ? { connectionId: tab.connectionId, database: tab.database } : null;
  }
  return { connectionId: doc.connectionId, database: doc.kind === 'table' ? doc.database : null };
}

/// The database the user works in on this connection: the front tab's own when the
/// tab is on it, else the connection's current one (the page's copy of a connection
/// follows "Switch database…"), else none.
export function workingDatabase(connection: Connection, front: FrontTab): string {
  if (front && front.connectionId === connection.id && front.database) return front.database;
  return connection.config.database ?? '';
}

/// The names a database select offers: the server's, with the chosen one first when
/// the server did not list it (a listing that failed or is not back yet).
export function databaseOptions(listed: string[], chosen: string): string[] {
  return chosen && !listed.includes(chosen) ? [chosen, ...listed] : listed;
}

/// The restore target the dialog starts on: the database the user works in, except
/// where an empty target means something else (MongoDB: the dump's own databases).
export function defaultRestoreTarget(connection: Connection, front: FrontTab): string {
  return connection.type === 'mongodb' ? '' : workingDatabase(connection, front);
}

export function backupRequest(connection: Connection, c: BackupChoices): BackupConfig {
  const config: BackupConfig = { connectionId: connection.id, outputPath: c.outputPath.trim() };
  if (backupDatabaseOffered(connection.type) && c.database?.trim()) config.database = c.database.trim();
  if (connection.type === 'sqlite') config.sqlite = { format: c.format === 'sql_dump' ? 'sql_dump' : 'binary_copy' };
  else if (connection.type === 'postgresql' && c.format) config.postgres = { format: c.format };
  else if (connection.type === 'mongodb' && c.mongo) Object.assign(config, mongoBackupFields(c.format, c.mongo));
  else if (connection.type === 'mongodb' && c.format) config.mongodb = { format: c.format };
  else if (connection.type === 'oracle' && c.oracle) Object.assign(config, oracleRequest(c.oracle));
  else if (connection.type === 'redis' && c.redis) config.redis = redisBackupOptions(c.format, c.redis);
  else if (connection.type === 'mssql' && c.mssql) config.mssql = mssqlBackupOptions(c.mssql);
  else if (connection.type === 'cockroachdb' && c.cockroach) config.cockroachdb = cockroachBackupOptions(c.cockroach);
  const stall = watchesStalls(connection.type) ? stallSeconds(c.stallMinutes) : undefined;
  if (stall !== undefined) config.stallTimeoutSeconds = stall;
  return config;
}

/// The request to send once the target is settled: an existing entry is replaced only
/// when `ask` agrees, and only then does the request carry the core's overwrite flag;
/// null when the person keeps the file.
export async function settleTarget(api: Api, request: BackupConfig, ask: (question: string) => boolean): Promise<BackupConfig | null> {
  const { overwrite: _, ...fresh } = request;
  if (!(await api.filesExist([request.outputPath])).includes(request.outputPath)) return fresh;
  return ask(`${request.outputPath} exists already. Replace it with this backup?`) ? { ...fresh, overwrite: true } : null;
}

export function restoreRequest(connection: Connection, c: RestoreChoices): RestoreConfig {
  const config: RestoreConfig = { connectionId: connection.id, inputPath: c.inputPath.trim() };
  if (connection.type === 'sqlite') config.sqlite = { replaceDatabase: c.replaceDatabase, verifyIntegrity: c.verifyIntegrity };
  else if (connection.type === 'redis' && c.redis) config.redis = redisRestoreOptions(c.redis);
  else if (connection.type === 'mssql' && c.mssql) config.mssql = mssqlRestoreOptions(c.mssql);
  else if (connection.type === 'mongodb' && c.mongo) Object.assign(config, mongoRestoreFields(c.mongo));
  else if (connection.type === 'cockroachdb' && c.cockroach) Object.assign(config, cockroachRestoreFields(c.cockroach));
  if (c.database?.trim()) config.database = c.database.trim();
  const stall = watchesStalls(connection.type) ? stallSeconds(c.stallMinutes) : undefined;
  if (stall !== undefined) config.stallTimeoutSeconds = stall;
  return config;
}

/// A restore, asked again with leave to overwrite when the core answers that the
/// target exists (BACKUP_012) and the user agrees; the earlier engine options kept.
export async function runRestore(job: BackupJob, config: RestoreConfig, ask: (question: string) => boolean): Promise<BackupJobState> {
  const end = await job.run('restore', config);
  if (end.errorCode !== 'BACKUP_012' || !ask(`${end.error ?? 'The target database exists.'} Overwrite it?`)) return end;
  const earlier = (config.cockroachdb ?? {}) as Record<string, unknown>;
  return job.run('restore', { ...config, cockroachdb: { ...earlier, overwrite: true } });
}

/// The warning to show beside the job's end: the core's warning of a finished
/// job, or of one that failed when it says more than the error itself.
export function jobWarning(s: BackupJobState): string | null {
  const w = s.result?.warning;
  if (!w) return null;
  if (s.phase === 'done') return w;
  if (s.phase === 'error' && w !== s.error) return w;
  return null;
}

export type JobPhase = 'idle' | 'running' | 'done' | 'cancelled' | 'error';
export type BackupJobState = {
  phase: JobPhase; percent: number | null; step: string; result: BackupResult | null; error: string | null;
  /// The core's code of a refused job (BACKUP_012 asks for a confirmation).
  errorCode?: string | null;
};

const IDLE: BackupJobState = { phase: 'idle', percent: 0, step: '', result: null, error: null };

/// One backup or restore: the bar follows the reports while the call runs; the
/// answer decides the end (a cancelled answer is not an error).
export class BackupJob {
  state: BackupJobState = IDLE;
  private cancelAsked = false;
  constructor(private readonly api: Api, private readonly changed: () => void) {}

  onProgress(p: BackupProgress) {
    if (this.state.phase !== 'running') return;
    // A NaN percentage reaches us as null: keep the last known value.
    const percent = p.percent === null ? this.state.percent : Math.max(0, Math.min(100, p.percent));
    this.state = { ...this.state, percent, step: p.currentObject ?? this.state.step };
    this.changed();
  }

  async run(kind: 'backup' | 'restore', config: BackupConfig | RestoreConfig): Promise<BackupJobState> {
    if (this.state.phase === 'running') return this.state;
    const path = kind === 'backup' ? (config as BackupConfig).outputPath : (config as RestoreConfig).inputPath;
    if (!path) {
      this.state = { ...IDLE, phase: 'error', error: kind === 'backup' ? 'Choose the file to write first.' : 'Choose the backup file first.' };
      this.changed();
      return this.state;
    }
    this.cancelAsked = false;
    this.state = { ...IDLE, phase: 'running' };
    this.changed();
    const off = this.api.bridge.listen<BackupProgress>(BACKUP_PROGRESS_EVENT, ({ payload }) => this.onProgress(payload));
    try {
      const result = kind === 'backup' ? await this.api.startBackup(config as BackupConfig) : await this.api.startRestore(config as RestoreConfig);
      if (result.cancelled) this.state = { ...this.state, phase: 'cancelled', result };
      else if (result.success) this.state = { ...this.state, phase: 'done', percent: 100, result };
      else this.state = { ...this.state, phase: 'error', result, error: result.errorMessage ?? result.warning ?? 'The job did not finish.' };
    } catch (e) {
      this.state = { ...this.state, phase: this.cancelAsked ? 'cancelled' : 'error', error: errorText(e), errorCode: e instanceof CommandError ? e.code : null };
    } finally {
      off();
    }
    this.changed();
    return this.state;
  }

  async cancel() {
    if (this.state.phase !== 'running') return;
    this.cancelAsked = true;
    try { await this.api.cancelBackup(); } catch (e) { this.state = { ...this.state, error: errorText(e) }; this.changed(); }
  }
}


/// The server's major version as the tool look-up wants it ("PostgreSQL 15.3 on ..." 15).
export function majorOf(version: string | null | undefined): number | undefined {
  const m = /(\d+)(?:\.\d+)?/.exec(version ?? '');
  if (!m) return undefined;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) && n <= 0xffffffff ? n : undefined;
}

export type ToolView = { ready: boolean; tone: 'ok' | 'warn' | 'error'; text: string };

export type DetectedFileFormat = { format: string; size: number; extension: string };

/// What a chosen backup file is for this engine, as the core classifies it.
export function restoreFileKind(d: DetectedFileFormat): { text: string; known: boolean } {
  const names: Record<string, string> = {
    plain: 'Plain SQL script (run with psql)', tar: 'pg_dump tar archive', custom: 'pg_dump custom archive',
    crdb: 'CockroachDB backup', sql: 'SQL script', binary: 'SQLite database file (replaces the database)',
    bak: 'SQL Server backup (.bak)', rdb: 'Redis RDB snapshot', json: 'Redis JSON key dump',
    directory: 'mongodump folder', archive: 'mongodump archive',
  };
  const name = names[d.format];
  if (name) return { text: name, known: true };
  return { text: `Not a backup format this connection restores${d.extension ? ` (.${d.extension})` : ' (no extension)'}`, known: false };
}

/// The tool path the user set for an engine, as the core lists the configurations.
export function savedToolPath(configs: CliToolConfig[], databaseType: string): string | null {
  const mine = configs.find((c) => c.databaseType === databaseType && c.pathMode === 'custom_path' && c.customPath);
  return mine?.customPath ?? null;
}

/// What the dialog says about the engine's tools: found and new enough, too old,
/// or missing (with what to install).
export function toolView(status: CliToolStatus | null, version: CliVersionCheck | null, checkError: string | null): ToolView {
  if (!status) return { ready: true, tone: 'ok', text: 'No command-line tools needed.' };
  if (status.status !== 'found') {
    return { ready: false, tone: 'error', text: `${status.toolName} was not found. Install it (${status.requiredTools.join(', ')}) or give its path below.` };
  }
  if (checkError) return { ready: false, tone: 'error', text: checkError };
  const where = `${status.toolName}${status.version ? ' ' + status.version : ''} at ${status.path}`;
  if (version && !version.compatible) return { ready: false, tone: 'warn', text: version.message ?? `${where} is older than the server.` };
  return { ready: true, tone: 'ok', text: `Using ${where}.` };
}

/// What the dialog says after a cancel: a restore that had already changed the
/// database says so (the core's warning follows the plain "cancelled" text).
export function cancelledText(kind: 'backup' | 'restore', result: BackupResult | null): string {
  const extra = (result?.errorMessage ?? '').replace(/^Backup cancelled\s*/, '');
  if (kind === 'backup') return 'Cancelled; nothing was kept.';
  return extra ? `Cancelled. ${extra}` : 'Cancelled.';
}
