// Every command the page sends, with its argument shape, in one place.
import { Bridge, ChannelHandle, CommandError } from './bridge';

export type EngineType =
  | 'sqlite' | 'postgresql' | 'cockroachdb' | 'redshift' | 'mysql' | 'mariadb' | 'clickhouse' | 'redis'
  | 'mssql' | 'oracle' | 'mongodb';

export interface AuthConfig {
  type: 'password' | 'api-key' | 'iam' | 'oauth' | 'certificate' | 'none';
  username?: string;
  password?: string;
  region?: string;
  profile?: string;
  accessKeyId?: string;
  secretAccessKey?: string;
  hasPassword?: boolean;
  hasSecretAccessKey?: boolean;
}
export interface SslConfig {
  mode: 'disable' | 'prefer' | 'require' | 'verify-ca' | 'verify-full';
  caCert?: string;
  clientCert?: string;
  clientKey?: string;
  clientKeyPassword?: string;
  hasClientKeyPassword?: boolean;
}
export interface SshTunnelConfig {
  enabled: boolean;
  host: string;
  port: number;
  username: string;
  authMethod: 'agent' | 'password' | 'privateKey';
  password?: string;
  privateKeyPath?: string;
  passphrase?: string;
  hasPassword?: boolean;
  hasPassphrase?: boolean;
}
export interface ConnectionConfig {
  type: EngineType;
  host?: string;
  port?: number;
  database?: string;
  filePath?: string;
  connectionString?: string;
  auth?: AuthConfig;
  ssl?: SslConfig;
  sshTunnel?: SshTunnelConfig;
  readonly?: boolean;
  queryTimeout?: number;
  connectionTimeout?: number;
  applicationName?: string;
  credentialsNeedReentry?: boolean;
  /// Free-form engine settings (the Oracle client's major, folder and legacy sign-in).
  options?: Record<string, unknown>;
  /// Whether outside agents reach this connection through the local MCP server.
  mcpExposed?: boolean;
}
export interface Connection {
  id: string;
  name: string;
  type: EngineType;
  config: ConnectionConfig;
  groupId?: string;
  color?: string;
  icon?: string;
  favorite: boolean;
  readOnly: boolean;
  notes?: string;
  tags?: string[];
  status: string;
  orderIndex?: number;
}
export interface ConnectionFormData {
  name: string;
  type: EngineType;
  config: ConnectionConfig;
  groupId?: string;
  color?: string;
  icon?: string;
  favorite?: boolean;
  readOnly?: boolean;
  notes?: string;
  tags?: string[];
}
export interface ConnectionGroup {
  id: string;
  name: string;
  parentId?: string;
  expanded: boolean;
  color?: string;
  order?: number;
}
export interface TreeGroup extends ConnectionGroup {
  connections: Connection[];
  children?: TreeGroup[];
}
export interface ConnectionTree {
  groups: TreeGroup[];
  ungroupedConnections: Connection[];
}
export interface Tag {
  id: string;
  label: string;
  color: string;
  createdAt?: string;
  updatedAt?: string;
}

export type ConnectionState = 'idle' | 'connecting' | 'connected' | 'reconnecting' | 'error' | 'disconnected';
export interface ConnectionStatusEvent {
  connectionId: string;
  state: ConnectionState;
  stateVersion: number;
  attempt: number;
  origin: string;
  ts: string;
  errorMessage?: string;
}
export interface HostKeyPrompt {
  requestId: string;
  host: string;
  port: number;
  fingerprint: string;
  /// The offered key's type, e.g. "ssh-ed25519".
  keyType?: string;
  /// Types of other keys known_hosts already holds for this server.
  recordedKeyTypes?: string[];
}
export interface ExecutionLogEntry {
  id: string;
  connectionId: string;
  tabId: string | null;
  statement: string;
  statementType: string;
  database: string | null;
  isError: boolean;
  executionTimeMs: number | null;
  rowCount: number | null;
  rowsAffected: number | null;
  errorMessage: string | null;
  timestamp: string;
}

export interface TableSummary {
  name: string;
  schema: string | null;
  type: string;
  rowCount: number | null;
  comment: string | null;
  isSystem: boolean;
  signature: string | null;
}
/// What names one routine to the core: a qualified name where the engine keeps schemas,
/// and the argument list that tells PostgreSQL overloads apart.
export interface RoutineRef {
  routineName: string;
  routineType: 'function' | 'procedure';
  signature?: string;
}
export interface ResultColumn {
  name: string;
  type: string;
  nullable: boolean;
  primaryKey: boolean;
  editability?: string;
  /// What the core reads the column's values as ("int64", "decimal", "string", ...).
  kind?: { group: 'primitive' | 'variant'; kind?: string };
  /// The stored column a query result's column shows, present only when the result's rows are one table's rows.
  source?: { schema: string; table: string; column: string };
}
export type Cell = string | number | boolean | null | object;
/// rows_update asked for the stored row: the count, the row after the write by column name (null when unknown), the engine's warnings.
export interface StoredUpdate {
  /// Null when the engine counts no rows for the change (a ClickHouse mutation).
  rowsAffected: number | null;
  row: Record<string, Cell> | null;
  warnings: string[];
  /// "sent": the change went out as a mutation the engine applies afterwards.
  mutation?: 'sent';
}
export interface QueryResult {
  columns: ResultColumn[];
  rows: Cell[][];
  rowKeys: string[];
  totalRows: number | null;
  rowsInPage: number;
  page: number;
  pageSize: number;
  warnings: unknown[];
  kind: string;
  isReadOnly: boolean;
  /// MongoDB: per row the columns its document holds, in its own field order, or null
  /// for a row holding every column in column order; absent when every row does.
  rowFields?: Array<number[] | null>;
}
export type FilterOperator =
  | '=' | '!=' | '>' | '<' | '>=' | '<=' | 'IS NULL' | 'IS NOT NULL' | 'IN' | 'NOT IN' | 'LIKE' | 'NOT LIKE';
export interface FilterCondition {
  column: string;
  operator: FilterOperator;
  value?: string;
  values?: string[];
}
export interface SortCondition {
  column: string;
  direction: 'ASC' | 'DESC';
}
export interface TableStructure {
  type: string;
  data: {
    columns: Array<{ name: string; dataType: string; nullable: boolean; defaultValue: string | null; isPrimaryKey: boolean; isUnique: boolean; isForeignKey: boolean; comment: string | null }>;
    indexes: Array<{ name: string; columns: string[]; isUnique: boolean; isPrimary: boolean; indexType: string | null }>;
    foreignKeys: Array<{ name: string; columns: string[]; referencedTable: string; referencedColumns: string[]; referencedSchema?: string | null }>;
    triggers: Array<{ name: string }>;
    isEditable: boolean;
  };
}
export interface SchemaSnapshot {
  connectionId: string;
  databaseName: string;
  tables: Array<{ name: string; type: string; columns: Array<{ name: string; type: string; isPrimaryKey?: boolean }> }>;
  lastUpdated: string;
}
export interface ApplyChangesResult {
  success: boolean;
  statementsExecuted: number;
  statementsTotal: number;
  failedStatementIndex: number | null;
  error: string | null;
}
export interface Session {
  session_id: string;
  connection_id: string | null;
  transaction_state: string;
}
export interface PlanNode {
  label: string;
  detail?: string;
  metrics?: Array<{ key: string; value: string }>;
  children?: PlanNode[];
}
export interface ExplainResult {
  query: string;
  format: string;
  raw: string;
  tree?: PlanNode;
}
export interface AutoLimit {
  mode: 'fromPreference' | 'explicit' | 'disabled';
  value?: number;
}
export interface ExecuteOptions {
  queryId: string;
  sessionId?: string;
  tabId?: string;
  tableContext?: { database: string; table: string };
  autoLimit?: AutoLimit;
  saveToHistory?: boolean;
  userAuthored?: boolean;
  database?: string;
}
export type StreamMessage =
  | { type: 'meta'; data: { columns: ResultColumn[]; estimatedCount: number | null; autoLimitApplied: number | null } }
  | { type: 'rows'; data: { rows: Cell[][]; rowKeys: string[]; rowFields?: Array<number[] | null> } }
  | { type: 'done'; data: { totalStreamed: number; elapsedMs: number } }
  | { type: 'error'; data: { code: string; message: string } };
export type SettingsMap = Record<string, string>;
/// Whether an engine needs a native client, and where it was found.
export interface DriverStatus {
  required: boolean;
  present: boolean;
  source?: 'managedSlot' | 'userSupplied' | 'environment';
  dir?: string;
  distributable: boolean;
}
/// Payload of "driver://download-progress".
export interface DriverDownloadProgress {
  engine: string;
  major: number;
  phase: 'downloading' | 'extracting' | 'installing' | 'done';
  percent: number;
  bytesDownloaded?: number;
  bytesTotal?: number;
  message: string;
}
export const DRIVER_PROGRESS_EVENT = 'driver://download-progress';

/// An outside agent's write that waits for the user's answer.
export interface PendingApproval {
  id: string;
  connectionId: string;
  connectionName: string;
  engine: string;
  database: string | null;
  /// PostgreSQL: the schema path the write runs with.
  searchPath: string | null;
  statement: string;
  /// Its comments, literals and executable comments as the server that runs it
  /// reads them, sorted and apart; the rest is code.
  marks: StatementMark[];
  reason: string | null;
  client: string;
  requestedAt: number;
  expiresAt: number;
}
/// A span of a statement, in UTF-16 code units (as JavaScript strings count).
export interface StatementMark {
  /// comment: the server ignores it; runs: an executable comment it runs.
  kind: 'comment' | 'runs' | 'string' | 'name';
  from: number;
  to: number;
}
export const MCP_APPROVALS_EVENT = 'mcp://approvals';
/// A request withdrawn before it ran, sent just before the list it left.
export interface ApprovalWithdrawal {
  id: string;
  /// What happened, for the person: "the agent disconnected before you answered".
  reason: string;
  /// The user had approved it already.
  approved: boolean;
  connectionName: string;
  statement: string;
}
export const MCP_APPROVALS_WITHDRAWN_EVENT = 'mcp://approvals-withdrawn';
/// The local MCP server as the settings page shows it. `port` is the saved setting,
/// not necessarily the one a running server listens on.
export interface McpStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  endpoint: string | null;
  lastError: string | null;
  recentLogs: string[];
}
/// A saved statement; favourites are the ones with a position below 100.
export interface SavedQuery {
  id: string;
  name: string;
  /// The database the query ran in when saved; absent for the connection's own.
  database?: string;
  query: string;
  queryLanguage: QueryLanguage;
  description?: string;
  folderId?: string;
  position?: number;
  tags: string[];
  lastExecutedAt?: string;
  executionCount?: number;
  averageExecutionTime?: number;
  createdAt: string;
  updatedAt: string;
}
export type QueryLanguage = 'sql' | 'mongodb' | 'redis' | 'cql' | 'elasticsearch';
export interface QueryFormData {
  name: string;
  database?: string;
  query: string;
  queryLanguage?: QueryLanguage;
  description?: string;
  folderId?: string;
  tags?: string[];
}
export type QueryUpdateData = Partial<QueryFormData>;
export interface QueryFolder {
  id: string;
  name: string;
  parentId?: string;
  connectionId?: string;
  position?: number;
  expanded?: boolean;
  description?: string;
  color?: string;
  icon?: string;
  createdAt: string;
  updatedAt: string;
}
export interface SavedQueryTree {
  folders: QueryFolder[];
  queries: SavedQuery[];
}
/// Who ran a statement, when it was not the person at the window.
export interface HistoryOrigin {
  channel: string;
  client: string;
  tool: string;
  approval?: string;
}
export type HistoryStatus = 'success' | 'error' | 'cancelled' | 'timeout';
export interface HistoryEntry {
  id: string;
  connectionId: string;
  database: string;
  query: string;
  executedAt: string;
  rowCount?: number;
  executionTime: number;
  status: HistoryStatus;
  error?: string;
  origin?: HistoryOrigin;
}
export interface HistoryStatistics {
  totalQueries: number;
  successfulQueries: number;
  failedQueries: number;
  averageExecutionTime: number;
  totalExecutionTime: number;
}
/** `next` is null once nothing older is left (it may still lead to an empty page). */
export interface HistoryPage {
  entries: HistoryEntry[];
  next: string | null;
}
export const HISTORY_UPDATED_EVENT = 'history-updated';

export type ExportFormat = 'csv' | 'json' | 'sql' | 'excel';
export interface CsvExportOptions {
  delimiter?: string;
  quoteChar?: string;
  lineBreak?: string;
  includeHeaders?: boolean;
}
/// The options object of the export commands; each command reads the keys it knows.
export interface ExportOptions {
  filePath: string;
  csvOptions?: CsvExportOptions;
  sqlTableName?: string;
  includeSchema?: boolean;
  includeData?: boolean;
  selectedColumns?: string[];
  includeTables?: string[];
  excludeTables?: string[];
}
/// Payload of "export://progress".
export interface ExportProgress {
  rowsExported: number;
  /// What the export will write: a count, the engine's estimate, or null when
  /// nothing says before the read ends (a query, a database, a filtered table).
  totalRows: number | null;
  tableName: string;
  totalIsEstimate?: boolean;
}
export const EXPORT_PROGRESS_EVENT = 'export://progress';
/// An export's answer: null when the file holds every value, else what it could not carry.
export type ExportAnswer = { notes: string[] } | null;
export type ImportFormat = 'csv' | 'json' | 'sql' | 'excel';
export interface ImportOptions {
  hasHeader?: boolean;
  delimiter?: string;
  quoteChar?: string;
  escapeChar?: string;
  nullString?: string;
  encoding?: string;
  batchSize?: number;
  onConflict?: 'ignore' | 'replace' | 'update' | 'error';
  skipErrors?: boolean;
}
/// A mapping names, for each source column, its target column or "__skip__".
export interface ImportConfig {
  connectionId: string;
  tableName: string;
  filePath: string;
  format: ImportFormat;
  options: ImportOptions;
  database?: string;
  columnMapping?: Record<string, string>;
}
export interface ImportResult {
  success: boolean;
  rowsImported: number;
  rowsSkipped: number;
  errors: Array<{ row: number; column?: string; error: string }>;
  duration: number;
  wasCancelled: boolean;
  /// How the rows went in, when the caller should know (a script run without a transaction).
  note?: string;
}
/// Payload of "import://progress".
export interface ImportProgress {
  rowsImported: number;
  rowsFailed: number;
  totalRows: number | null;
  statementsExecuted?: number;
}
export const IMPORT_PROGRESS_EVENT = 'import://progress';
export interface ImportPreview {
  columns: string[];
  rows: Array<Record<string, unknown>>;
  totalRows: number;
  format: 'csv' | 'json';
}
export interface SqlPreview {
  content: string;
  truncated: boolean;
  totalBytes: number;
  statementCount: number;
}

export type RedisKeyType = 'string' | 'hash' | 'list' | 'set' | 'zset' | 'stream' | string;
export interface RedisKeyItem {
  name: string;
  keyType: RedisKeyType;
  ttlSeconds: number | null;
}
/// One page of a walk; a null cursor means the walk is over.
export interface RedisPage<T> {
  items: T[];
  nextCursor: string | null;
  total: number | null;
}
/// `partial`: the value shown is not the stored one (cut, or bytes that are not UTF-8).
export type RedisMember =
  | { field: string; value: string; size: number; fieldBytes?: string; partial?: true }
  | { member: string; memberBytes?: string }
  | { index: number; value: string; partial?: true }
  | { member: string; score: number | string; memberBytes?: string }
  | { id: string; fields: Record<string, string> };
export type RedisNewKey =
  | { kind: 'string'; value: string }
  | { kind: 'hash'; fields: Array<{ field: string; value: string }> }
  | { kind: 'list'; values: string[] }
  | { kind: 'set'; members: string[] }
  | { kind: 'zset'; entries: Array<{ score: number; member: string }> }
  | { kind: 'stream'; fields: Array<{ field: string; value: string }> };
/// One element of a "redis://pubsub" payload.
export interface PubSubMessage {
  subscriptionId: string;
  connectionId: string;
  channel: string | null;
  pattern: string | null;
  payload: string | null;
  closed: boolean;
  error: string | null;
  timestamp: string;
}
export const PUBSUB_EVENT = 'redis://pubsub';

// ---- the assistant: provider settings, conversations and chat (snake_case records) ----
export type AiProviderType = 'openai' | 'anthropic' | 'google_ai' | 'openrouter' | 'deepseek' | 'github_copilot' | 'ollama' | 'custom';
/// A saved configuration as the core shows it: never the key, only its last four characters.
export interface AiProviderConfig {
  id: string;
  provider_type: AiProviderType;
  display_name: string;
  api_key: string;
  base_url: string;
  default_model: string;
  custom_headers: Record<string, string>;
  models: string[];
  is_connected: boolean;
  created_at: string;
  updated_at: string;
  api_key_fingerprint?: string;
}
/// What a save or a test sends; a key left out keeps the stored one.
export interface AiProviderConfigFormData {
  id?: string;
  provider_type: AiProviderType;
  display_name?: string;
  api_key?: string;
  base_url?: string;
  default_model?: string;
  custom_headers?: Record<string, string>;
  models?: string[];
}
export interface ProviderTestResult {
  success: boolean;
  response_time_ms: number;
  error: string | null;
}
export interface DeviceFlowStart {
  device_code: string;
  user_code: string;
  verification_uri: string;
  expires_in: number;
  interval: number;
}
export interface ChatRequest {
  conversation_id?: string;
  stream_id: string;
  provider_type: AiProviderType;
  provider_config_id?: string;
  model: string;
  message: string;
  connection_id?: string;
  database?: string;
}
export interface ChatResponse {
  conversation_id: string;
  message_id: string;
  content: string;
  model: string;
  usage: null | { prompt_tokens: number; completion_tokens: number; total_tokens: number };
}
export interface SchemaContext {
  database: string;
  tables: Array<{ name: string; columns: Array<{ name: string; data_type: string; is_nullable: boolean; is_primary_key: boolean }> }>;
}
export interface AiConversation {
  id: string;
  provider_type: AiProviderType;
  model: string;
  title: string;
  connection_id?: string;
  database?: string;
  created_at: string;
  updated_at: string;
}
export type ToolResultContent = { kind: 'text'; text: string } | { kind: 'json'; json: unknown };
export type ContentBlock =
  | { kind: 'text'; text: string }
  | { kind: 'tool_use'; tool_use: { id: string; name: string; input: unknown } }
  | { kind: 'tool_result'; tool_result: { tool_use_id: string; content: ToolResultContent; is_error: boolean } };
export interface AiMessage {
  id: string;
  conversation_id: string;
  role: 'user' | 'assistant' | 'system';
  content: string;
  blocks?: ContentBlock[];
  created_at: string;
}
export type AssistantStreamEvent =
  | { type: 'delta'; content: string }
  | { type: 'tool_use_start'; id: string; name: string }
  | { type: 'tool_use_input_delta'; id: string; partial_json: string }
  | { type: 'tool_use_complete'; id: string; name: string; input: unknown }
  | { type: 'done'; message_id: string; usage: ChatResponse['usage']; stop_reason?: 'end_turn' | 'max_tokens' | 'tool_use' | 'stop_sequence' | 'cancelled' }
  | { type: 'error'; message: string };
/// A chat's events go to this name followed by the request's stream id.
export const ASSISTANT_STREAM_EVENT = 'assistant://stream/';
// Backups and restores (the option records of other engines are sent as the core reads them).
export type BackupConfig = {
  connectionId: string; outputPath: string; database?: string; scope?: string; compression?: string; selectedItems?: string[];
  /// The person agreed to replace what is at outputPath; without it the core refuses an existing entry.
  overwrite?: boolean;
  sqlite?: { format: 'binary_copy' | 'sql_dump' }; oracle?: OracleBackupOptions; serverMajor?: number;
  /// Seconds an engine's tool may make no progress before the core ends it (absent: its default).
  stallTimeoutSeconds?: number; [engine: string]: unknown;
};
export type OracleBackupOptions = { schemaOnly?: boolean; dataOnly?: boolean; includeSequences?: boolean; schema?: string };
export type RestoreConfig = {
  connectionId: string; inputPath: string; database?: string;
  sqlite?: { replaceDatabase?: boolean; verifyIntegrity?: boolean }; serverMajor?: number;
  stallTimeoutSeconds?: number; [engine: string]: unknown;
};
export type BackupResult = {
  success: boolean; cancelled: boolean; outputPath?: string; remoteLocation?: string; fileSize?: number; durationMs: number;
  objectsCount?: number; errorMessage?: string; cliOutput?: string; warning?: string; restoredCount?: number; failedCount?: number;
};
export type BackupProgress = {
  percent: number | null; currentObject?: string; objectsCompleted?: number; objectsTotal?: number; bytesProcessed?: number;
  elapsedMs: number; estimatedRemainingMs?: number; status: 'running' | 'success' | 'failed' | 'cancelled'; outputLine?: string;
};
export const BACKUP_PROGRESS_EVENT = 'backup://progress';
export type BackupHistoryEntry = {
  id: string; connectionId: string; connectionName: string; databaseType: string; operation: 'backup' | 'restore'; filePath: string;
  fileSize?: number; durationMs: number; status: 'success' | 'failed' | 'cancelled'; errorMessage?: string; createdAt: string;
};
export type BackupCapabilities = {
  requiresCliTools: boolean; supportsParallel: boolean; supportsSchemaOnly: boolean; supportsDataOnly: boolean;
  supportsDatabaseListing: boolean; supportedFormats: string[];
};
export type CliToolConfig = { databaseType: string; pathMode: 'auto_detect' | 'custom_path' | 'app_managed'; customPath?: string };
export type CliToolStatus = {
  databaseType: string; toolName: string; path?: string; version?: string; status: 'found' | 'not_found' | 'version_mismatch' | 'downloading';
  requiredTools: string[];
};
export type CliVersionCheck = { compatible: boolean; clientVersion?: string; serverVersion?: string; message?: string };
export type ToolDownloadStatus = {
  downloadable: boolean; databaseType: string; toolName: string; version: string; downloadSizeMb?: number;
  installInstructions?: string; serverMajor?: number;
};
export type ToolDownloadProgress = {
  phase: 'downloading' | 'extracting' | 'installing' | 'done'; percent: number; bytesDownloaded?: number; bytesTotal?: number; message: string;
};
export const TOOL_DOWNLOAD_PROGRESS_EVENT = 'backup://download-progress';

export class Api {
  constructor(readonly bridge: Bridge) {}

  async call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    try {
      return await this.bridge.invoke<T>(cmd, args ?? {});
    } catch (e) {
      throw new CommandError(cmd, e);
    }
  }

  // app
  version() { return this.call<string>('app_get_version'); }
  info() { return this.call<{ name?: string; description: string; author: string }>('app_get_info'); }
  installLocation() { return this.call<{ exePath: string }>('app_get_install_location'); }
  reveal(theme: 'light' | 'dark') { return this.call<unknown>('window_reveal', { theme }); }
  updatesBehind(current: string) { return this.call<import('../views/maker/maker').UpdatesBehind>('updates_get_behind', { current }); }
  submitFeedback(payload: unknown) { return this.call<null>('feedback_submit', { payload }); }
  promo() { return this.call<import('../views/maker/maker').ActivePromo | null>('promo_get'); }
  openUrl(url: string) { return this.call<null>('plugin:opener|open_url', { url }); }
  osInfo() { return this.call<{ platform: string; version: string; arch: string }>('plugin:os|info'); }
  checkUpdate() { return this.call<{ available: boolean; version?: string; notes?: string }>('plugin:updater|check'); }

  // the window's file choosers, files and clipboard; a picked path is the only one the
  // file calls may reach
  chooseSavePath(title: string, defaultPath: string) {
    return this.call<string | null>('plugin:dialog|save', { title, defaultPath });
  }
  chooseOpenPath(title: string) { return this.call<string | null>('plugin:dialog|open', { title, multiple: false }); }
  readTextFile(path: string) { return this.call<string>('plugin:fs|read_text_file', { path }); }
  writeTextFile(path: string, contents: string) { return this.call<null>('plugin:fs|write_text_file', { path, contents }); }
  filesExist(paths: string[]) { return this.call<string[]>('files_exist', { paths }); }
  fileSize(filePath: string) { return this.call<number>('files_get_size', { filePath }); }
  revealInFolder(filePath: string) { return this.call<null>('files_reveal_in_folder', { filePath }); }
  openFolder(path: string) { return this.call<null>('files_open_folder', { path }); }
  detectFormat(databaseType: string, filePath: string) { return this.call<unknown>('files_detect_format', { databaseType, filePath }); }
  copyText(text: string) { return this.call<null>('plugin:clipboard-manager|write_text', { text }); }
  pasteText() { return this.call<string | null>('plugin:clipboard-manager|read_text'); }

  // catalogue
  tree() { return this.call<ConnectionTree>('connections_get_tree'); }
  getConnection(id: string) { return this.call<Connection | null>('connections_get', { id }); }
  createConnection(data: ConnectionFormData) { return this.call<Connection>('connections_create', { data }); }
  updateConnection(id: string, data: ConnectionFormData) { return this.call<Connection>('connections_update', { id, data }); }
  duplicateConnection(id: string, newName?: string) {
    return this.call<Connection>('connections_duplicate', newName ? { id, newName } : { id });
  }
  deleteConnection(id: string) { return this.call<null>('connections_delete', { id }); }
  toggleFavorite(id: string) { return this.call<null>('connections_toggle_favorite', { id }); }
  /// Without a position the connection goes after the last of its new siblings.
  moveConnection(connectionId: string, targetGroupId: string | null, position?: number) {
    const args: Record<string, unknown> = { connectionId };
    if (targetGroupId) args.targetGroupId = targetGroupId;
    if (position !== undefined) args.position = position;
    return this.call<null>('connections_move_to_group', args);
  }
  createGroup(name: string, parentId?: string) {
    return this.call<ConnectionGroup>('connections_groups_create', { data: parentId ? { name, parentId } : { name } });
  }
  renameGroup(id: string, name: string, parentId?: string | null) {
    return this.call<ConnectionGroup>('connections_groups_update', { id, data: parentId ? { name, parentId } : { name } });
  }
  deleteGroup(id: string) { return this.call<null>('connections_groups_delete', { id }); }
  setGroupExpanded(id: string, expanded: boolean) {
    return this.call<null>('connections_groups_toggle_expanded', { id, expanded });
  }
  moveGroup(groupId: string, targetParentId: string | null, targetIndex?: number) {
    const args: Record<string, unknown> = { groupId };
    if (targetParentId) args.targetParentId = targetParentId;
    if (targetIndex !== undefined) args.targetIndex = targetIndex;
    return this.call<null>('connections_groups_move', args);
  }
  tags() { return this.call<Tag[]>('connections_tags_list'); }
  getTag(id: string) { return this.call<Tag | null>('connections_tags_get', { id }); }
  // The core needs both: a tag always has a colour.
  createTag(label: string, color: string) { return this.call<Tag>('connections_tags_create', { data: { label, color } }); }
  updateTag(id: string, label: string, color: string) {
    return this.call<Tag>('connections_tags_update', { id, data: { label, color } });
  }
  deleteTag(id: string) { return this.call<null>('connections_tags_delete', { id }); }
  exportConnections(password: string, scope: unknown) { return this.call<string>('connections_export', { password, scope }); }
  importConnections(envelopeJson: string, password: string, strategy: string) {
    return this.call<unknown>('connections_import', { envelopeJson, password, strategy });
  }
  ensureSampleDb() { return this.call<string>('connections_ensure_sample_db'); }
  /// Tests the form's settings; with the id of the connection being edited, secrets
  /// the form leaves empty are taken from the store.
  testConfig(data: ConnectionFormData, testId: string, connectionId?: string) {
    return this.call<unknown>('connections_test_config', {
      data: { name: data.name, type: data.type, config: data.config }, testId, ...(connectionId ? { connectionId } : {}),
    });
  }
  cancelTest(testId: string) { return this.call<null>('connections_cancel_test', { testId }); }
  /// Tests a saved connection as stored, its secrets taken from the store.
  testSaved(c: Connection, testId: string) {
    return this.call<unknown>('connections_test_config', { data: { name: c.name, type: c.type, config: c.config }, testId, connectionId: c.id });
  }
  connectionUrl(id: string) { return this.call<string>('connections_url', { id }); }
  currentDatabase(connectionId: string) { return this.call<string | null>('connections_current_database', { connectionId }); }
  currentSchema(connectionId: string) { return this.call<string | null>('connections_current_schema', { connectionId }); }
  switchDatabase(connectionId: string, databaseName: string) {
    return this.call<null>('connections_switch_database', { connectionId, databaseName });
  }

  // runtime
  connect(id: string, password?: string) {
    return this.call<null>('connections_connect', password === undefined ? { id } : { id, password });
  }
  disconnect(id: string) { return this.call<null>('connections_disconnect', { id }); }
  setRuntimePassword(id: string, password: string) { return this.call<null>('connections_set_runtime_password', { id, password }); }
  answerHostKey(requestId: string, trusted: boolean) { return this.call<null>('ssh_host_key_respond', { requestId, trusted }); }
  runtimeInfo() { return this.call<unknown[]>('connections_list_runtime_info'); }

  // browse
  databases(connectionId: string) { return this.call<string[]>('databases_list', { connectionId }); }
  createDatabase(connectionId: string, databaseName: string, options: Record<string, string> | null) {
    return this.call<null>('databases_create', { connectionId, databaseName, options });
  }
  renameDatabase(connectionId: string, oldName: string, newName: string) {
    return this.call<null>('databases_rename', { connectionId, oldName, newName });
  }
  dropDatabase(connectionId: string, databaseName: string) { return this.call<null>('databases_drop', { connectionId, databaseName }); }
  databaseInfo(connectionId: string, databaseName: string) { return this.call<unknown>('databases_get_info', { connectionId, databaseName }); }
  databaseOverview(connectionId: string) { return this.call<unknown>('databases_get_overview', { connectionId }); }
  tables(connectionId: string, database: string) { return this.call<TableSummary[]>('tables_list', { connectionId, database }); }
  schema(connectionId: string, database: string) { return this.call<SchemaSnapshot>('schemas_get', { connectionId, database }); }
  refreshSchema(connectionId: string, database: string) {
    return this.call<SchemaSnapshot>('schemas_refresh', { connectionId, database });
  }
  structure(connectionId: string, databaseName: string, table: string) {
    return this.call<TableStructure>('structures_get_table', { connectionId, databaseName, table });
  }
  ddl(connectionId: string, databaseName: string, table: string) {
    return this.call<string>('structures_get_ddl', { connectionId, databaseName, table });
  }
  routineDdl(connectionId: string, databaseName: string, routine: RoutineRef) {
    return this.call<string>('structures_get_routine_ddl', { connectionId, databaseName, ...routine });
  }
  applyStructure(connectionId: string, databaseName: string, table: string, statements: string[]) {
    return this.call<ApplyChangesResult>('structures_apply_changes', { connectionId, databaseName, table, statements });
  }
  renameTable(connectionId: string, databaseName: string, oldName: string, newName: string) {
    return this.call<null>('tables_rename', { connectionId, databaseName, oldName, newName });
  }
  truncateTable(connectionId: string, databaseName: string, table: string) {
    return this.call<null>('tables_truncate', { connectionId, databaseName, table });
  }
  dropTable(connectionId: string, databaseName: string, table: string) {
    return this.call<null>('tables_drop', { connectionId, databaseName, table, tableType: 'table' });
  }
  tableStatistics(connectionId: string, databaseName: string, table: string) {
    return this.call<unknown>('tables_get_statistics', { connectionId, databaseName, table });
  }
  tableInfo(connectionId: string, table: string, schema?: string) {
    return this.call<TableSummary>('tables_get_info', schema ? { connectionId, table, schema } : { connectionId, table });
  }

  // rows
  rows(args: { connectionId: string; databaseName: string; table: string; page: number; pageSize: number; filters: FilterCondition[]; sorts: SortCondition[] }) {
    return this.call<QueryResult>('rows_list', args as unknown as Record<string, unknown>);
  }
  /// The engine's row count of a table (statistics on most engines); null when it keeps none.
  estimatedCount(connectionId: string, table: string, schema?: string, databaseName?: string) {
    return this.call<number | null>('tables_get_estimated_count', { connectionId, table, ...(schema ? { schema } : {}), ...(databaseName ? { databaseName } : {}) });
  }
  insertRow(connectionId: string, databaseName: string, table: string, data: Record<string, Cell>) {
    return this.call<{ rowsAffected: number }>('rows_insert', { connectionId, databaseName, table, data });
  }
  updateRow(connectionId: string, databaseName: string, table: string, primaryKey: Record<string, Cell>, data: Record<string, Cell>) {
    return this.call<number>('rows_update', { connectionId, databaseName, table, primaryKey, data });
  }
  /// The update answering the row as stored and the engine's warnings.
  updateRowStored(connectionId: string, databaseName: string, table: string, primaryKey: Record<string, Cell>, data: Record<string, Cell>) {
    return this.call<StoredUpdate>('rows_update', { connectionId, databaseName, table, primaryKey, data, returnRow: true });
  }
  deleteRow(connectionId: string, databaseName: string, table: string, primaryKey: Record<string, Cell>) {
    // A ClickHouse delete still to be applied answers as a mutation sent.
    return this.call<number | StoredUpdate>('rows_delete', { connectionId, databaseName, table, primaryKey });
  }
  savedFilters(connectionId: string, databaseName: string, tableName: string) {
    return this.call<{ filters: unknown; show_filters: boolean } | null>('table_filters_get', { connectionId, databaseName, tableName });
  }
  saveFilters(connectionId: string, databaseName: string, tableName: string, filters: string, showFilters: boolean) {
    return this.call<unknown>('table_filters_save', { connectionId, databaseName, tableName, filters, showFilters });
  }
  clearFilters(connectionId: string, databaseName: string, tableName: string) {
    return this.call<unknown>('table_filters_clear', { connectionId, databaseName, tableName });
  }

  // queries
  stream(connectionId: string, query: string, options: ExecuteOptions, onEvent: ChannelHandle) {
    return this.call<null>('db_queries_execute_stream', { connectionId, query, options, onEvent });
  }
  execute(connectionId: string, query: string, options?: Partial<ExecuteOptions>) {
    return this.call<QueryResult>('db_queries_execute', { connectionId, query, options: options ?? {} });
  }
  classify(connectionId: string, query: string) {
    return this.call<{ kind: string; isReadOnly: boolean }>('db_queries_classify', { connectionId, query });
  }
  cancel(queryId: string) { return this.call<unknown>('db_queries_cancel', { queryId }); }
  // sessionId: the tab, so that a plan is taken inside its own transaction only.
  explain(connectionId: string, query: string, sessionId?: string) {
    return this.call<ExplainResult>('db_queries_explain', { connectionId, query, ...(sessionId ? { sessionId } : {}) });
  }
  explainAnalyze(connectionId: string, query: string, sessionId?: string) {
    return this.call<ExplainResult>('db_queries_explain_analyze', { connectionId, query, ...(sessionId ? { sessionId } : {}) });
  }

  // sessions
  createSession(sessionId: string) { return this.call<Session>('sessions_create', { sessionId }); }
  closeSession(sessionId: string) { return this.call<unknown>('sessions_close', { sessionId }); }
  bindSession(sessionId: string, connectionId: string) {
    return this.call<unknown>('sessions_set_connection', { sessionId, connectionId });
  }
  begin(sessionId: string) { return this.call<unknown>('sessions_begin_transaction', { sessionId }); }
  commit(sessionId: string) { return this.call<unknown>('sessions_commit_transaction', { sessionId }); }
  rollback(sessionId: string) { return this.call<unknown>('sessions_rollback_transaction', { sessionId }); }
  inTransaction(sessionId: string) { return this.call<boolean>('sessions_is_in_transaction', { sessionId }); }

  // native client drivers; a variant of null means the engine's default
  driverStatus(databaseType: EngineType, variant: number | null, driverDir?: string) {
    const args: Record<string, unknown> = { databaseType, variant };
    if (driverDir !== undefined) args.driverDir = driverDir;
    return this.call<DriverStatus>('driver_status', args);
  }
  downloadDriver(databaseType: EngineType, variant: number | null) {
    return this.call<DriverStatus>('download_driver', { databaseType, variant });
  }
  cancelDriverDownload(databaseType: EngineType, variant: number | null) {
    return this.call<null>('cancel_driver_download', { databaseType, variant });
  }

  // outside agents' write requests
  mcpApprovalsList() { return this.call<PendingApproval[]>('mcp_approvals_list'); }
  // the local MCP server
  mcpGetStatus() { return this.call<McpStatus>('mcp_get_status'); }
  mcpSetEnabled(enabled: boolean) { return this.call<McpStatus>('mcp_set_enabled', { enabled }); }
  mcpSetPort(port: number) { return this.call<McpStatus>('mcp_set_port', { port }); }
  /// The bearer token agents present; made and stored on first use.
  mcpGetToken() { return this.call<string>('mcp_get_token'); }
  mcpRotateToken() { return this.call<McpStatus>('mcp_rotate_token'); }
  mcpApprovalsAnswer(id: string, decision: 'approve' | 'deny') {
    return this.call<null>('mcp_approvals_answer', { id, decision });
  }
  // saved queries and their folders
  queryTree(connectionId?: string) {
    return this.call<SavedQueryTree>('queries_get_tree', connectionId ? { connectionId } : {});
  }
  getQuery(id: string) { return this.call<SavedQuery | null>('queries_get', { id }); }
  createQuery(data: QueryFormData) { return this.call<SavedQuery>('queries_create', { data }); }
  updateQuery(id: string, data: QueryUpdateData) { return this.call<SavedQuery>('queries_update', { id, data }); }
  duplicateQuery(id: string, newName?: string, targetFolderId?: string) {
    const args: Record<string, unknown> = { id };
    if (newName !== undefined) args.newName = newName;
    if (targetFolderId !== undefined) args.targetFolderId = targetFolderId;
    return this.call<SavedQuery>('queries_duplicate', args);
  }
  /// Without a folder the query leaves every folder.
  moveQuery(queryId: string, targetFolderId: string | null) {
    return this.call<null>('queries_move', targetFolderId ? { queryId, targetFolderId } : { queryId });
  }
  deleteQuery(id: string) { return this.call<null>('queries_delete', { id }); }
  toggleQueryFavorite(id: string) { return this.call<null>('queries_toggle_favorite', { id }); }
  favoriteQueries() { return this.call<SavedQuery[]>('queries_list_favorites'); }
  recentQueries(limit: number) { return this.call<SavedQuery[]>('queries_list_recent', { limit }); }
  searchQueries(searchTerm: string) { return this.call<SavedQuery[]>('queries_search', { searchTerm }); }
  createQueryFolder(name: string, parentId?: string) {
    // A folder made here is shown open, so what goes into it is seen.
    return this.call<QueryFolder>('queries_folders_create', { data: parentId ? { name, parentId, expanded: true } : { name, expanded: true } });
  }
  renameQueryFolder(id: string, name: string) { return this.call<QueryFolder>('queries_folders_update', { id, data: { name } }); }
  /// Without a parent the folder goes to the top level.
  moveQueryFolder(folderId: string, targetParentId: string | null) {
    return this.call<null>('queries_folders_move', targetParentId ? { folderId, targetParentId } : { folderId });
  }
  setQueryFolderExpanded(id: string, expanded: boolean) {
    return this.call<null>('queries_folders_toggle_expanded', { id, expanded });
  }
  deleteQueryFolder(id: string) { return this.call<null>('queries_folders_delete', { id }); }

  // history
  /** A page of one connection's history, newest first: `after` is '' for the newest
   *  page or the `next` of the page before; by keyset, so a deep page costs a page. */
  historyPage(connectionId: string, limit: number, after = '') {
    return this.call<HistoryPage>('history_list', { connectionId, limit, after });
  }
  recentHistory(limit: number) { return this.call<HistoryEntry[]>('history_list_recent', { limit }); }
  /** A page of every connection's history, by keyset as historyPage. */
  recentHistoryPage(limit: number, after = '') {
    return this.call<HistoryPage>('history_list_recent', { limit, after });
  }
  searchHistory(connectionId: string, searchTerm: string, limit: number) {
    return this.call<HistoryEntry[]>('history_search', { connectionId, searchTerm, limit });
  }
  /** A page of the entries holding `searchTerm`, of one connection or (null) of
   *  every one, by keyset as historyPage: the core reads on until the page is full. */
  searchHistoryPage(connectionId: string | null, searchTerm: string, limit: number, after = '') {
    return this.call<HistoryPage>('history_search', { ...(connectionId ? { connectionId } : {}), searchTerm, limit, after });
  }
  deleteHistoryEntry(id: string) { return this.call<null>('history_delete', { id }); }
  clearHistory(connectionId: string) { return this.call<null>('history_clear', { connectionId }); }
  historyStatistics(connectionId: string) { return this.call<HistoryStatistics>('history_get_statistics', { connectionId }); }

  // export and import; each call returns when its file is written or read
  exportQuery(connectionId: string, query: string, databaseName: string, format: ExportFormat, options: ExportOptions) {
    return this.call<ExportAnswer>('exports_query', { connectionId, query, databaseName, format, options });
  }
  exportTable(connectionId: string, databaseName: string, table: string, format: ExportFormat, options: ExportOptions) {
    return this.call<ExportAnswer>('exports_table', { connectionId, databaseName, table, format, options });
  }
  /// Each table goes to its own file; the shared options apply to all.
  exportTables(connectionId: string, databaseName: string, tables: Array<{ table: string; filePath: string }>, format: ExportFormat, options: Omit<ExportOptions, 'filePath'>) {
    return this.call<ExportAnswer>('exports_tables', { connectionId, databaseName, tables, format, options });
  }
  exportDatabase(connectionId: string, databaseName: string, options: ExportOptions) {
    return this.call<null>('exports_database', { connectionId, databaseName, options });
  }
  cancelExport() { return this.call<unknown>('exports_cancel'); }
  importPreview(filePath: string, format: 'csv' | 'json', limit: number, csv: { delimiter?: string; quoteChar?: string; encoding?: string } = {}) {
    return this.call<ImportPreview>('imports_preview', { filePath, format, limit, ...csv });
  }
  importPreviewSql(filePath: string, maxBytes?: number) {
    return this.call<SqlPreview>('imports_preview_sql', maxBytes === undefined ? { filePath } : { filePath, maxBytes });
  }
  importFile(config: ImportConfig) {
    const cmd = config.format === 'csv' ? 'imports_from_csv' : config.format === 'json' ? 'imports_from_json' : 'imports_from_excel';
    return this.call<ImportResult>(cmd, { config });
  }
  importSql(connectionId: string, filePath: string, database?: string, skipErrors = false) {
    return this.call<ImportResult>('imports_from_sql', { connectionId, filePath, ...(database ? { database } : {}), options: { skipErrors } });
  }
  cancelImport() { return this.call<unknown>('imports_cancel'); }

  // the Redis key browser; `database` is the name databases_list gives ("db0")
  redisScanKeys(connectionId: string, database: string, pattern: string, count: number, cursor?: string, queryId?: string) {
    return this.call<RedisPage<RedisKeyItem>>('redis_scan_keys_paged', {
      connectionId, database, pattern, count, ...(cursor !== undefined ? { cursor } : {}), ...(queryId ? { queryId } : {}),
    });
  }
  redisMembers(type: 'hash' | 'set' | 'list' | 'zset' | 'stream', connectionId: string, database: string, key: string, count: number, cursor?: string) {
    const cmd = { hash: 'redis_hscan_paged', set: 'redis_sscan_paged', list: 'redis_lrange_paged', zset: 'redis_zrange_paged', stream: 'redis_xrevrange_paged' }[type];
    return this.call<RedisPage<RedisMember>>(cmd, { connectionId, database, key, count, ...(cursor !== undefined ? { cursor } : {}) });
  }
  redisEdit(cmd: 'redis_hset_field' | 'redis_hdel_field' | 'redis_sadd' | 'redis_srem' | 'redis_zadd' | 'redis_zrem' | 'redis_lset_at' | 'redis_lpush'
    | 'redis_rpush' | 'redis_lpop' | 'redis_rpop' | 'redis_set_string' | 'redis_xadd' | 'redis_xdel' | 'redis_delete_key',
  connectionId: string, database: string, key: string, extra: Record<string, unknown> = {}) {
    return this.call<unknown>(cmd, { connectionId, database, key, ...extra });
  }
  redisCreateKey(connectionId: string, database: string, key: string, payload: RedisNewKey, ttlSeconds?: number) {
    return this.call<null>('redis_create_key', { connectionId, database, key, payload, ...(ttlSeconds !== undefined ? { ttlSeconds } : {}) });
  }
  /// Without seconds the key no longer expires.
  redisSetTtl(connectionId: string, database: string, key: string, ttlSeconds?: number) {
    return this.call<null>('redis_set_ttl', { connectionId, database, key, ...(ttlSeconds !== undefined ? { ttlSeconds } : {}) });
  }
  redisRenameKey(connectionId: string, database: string, oldKey: string, newKey: string) {
    return this.call<null>('redis_rename_key', { connectionId, database, oldKey, newKey });
  }
  redisFlushDatabase(connectionId: string, database: string) { return this.call<null>('redis_flush_database', { connectionId, database }); }
  redisPublish(connectionId: string, channel: string, message: string) { return this.call<number>('redis_publish', { connectionId, channel, message }); }
  redisSubscribe(connectionId: string, channels: string[], patterns: string[]) {
    return this.call<string>('redis_subscribe', { connectionId, channels, patterns });
  }
  redisUnsubscribe(subscriptionId: string) { return this.call<null>('redis_unsubscribe', { subscriptionId }); }


  // the assistant's provider settings
  providerConfigs() { return this.call<AiProviderConfig[]>('assistant_provider_configs_list'); }
  saveProviderConfig(data: AiProviderConfigFormData) {
    return this.call<{ config: AiProviderConfig; test_result: ProviderTestResult | null }>('assistant_provider_configs_create', { data });
  }
  deleteProviderConfig(configId: string) { return this.call<null>('assistant_provider_configs_delete', { configId }); }
  testProvider(data: AiProviderConfigFormData) { return this.call<ProviderTestResult>('assistant_provider_test_connection', { data }); }
  providerModels(providerType: AiProviderType, providerConfigId?: string) {
    return this.call<string[]>('assistant_provider_models_list', providerConfigId ? { providerType, providerConfigId } : { providerType });
  }
  copilotStartDeviceFlow() { return this.call<DeviceFlowStart>('assistant_copilot_start_device_flow'); }
  copilotPoll(deviceCode: string, intervalSecs: number) {
    return this.call<string>('assistant_copilot_poll_authorization', { deviceCode, intervalSecs });
  }
  // the assistant's conversations and chat; filter keys are left out when nothing is selected
  conversations(connectionId?: string | null, database?: string | null) {
    const args: Record<string, unknown> = {};
    if (connectionId) args.connectionId = connectionId;
    if (connectionId && database) args.database = database;
    return this.call<AiConversation[]>('assistant_conversations_list', args);
  }
  conversationMessages(conversationId: string) { return this.call<AiMessage[]>('assistant_conversations_messages_list', { conversationId }); }
  deleteConversation(conversationId: string) { return this.call<null>('assistant_conversations_delete', { conversationId }); }
  chatSend(request: ChatRequest) { return this.call<ChatResponse>('assistant_chat_send', { request }); }
  cancelChat(streamId: string) { return this.call<boolean>('assistant_streams_cancel', { streamId }); }
  schemaContext(connectionId: string, databaseName: string, tableNames: string[]) {
    return this.call<SchemaContext>('assistant_schema_context_get', { connectionId, databaseName, tableNames });
  }
  // backups and restores, and the engines' command-line tools
  startBackup(config: BackupConfig) { return this.call<BackupResult>('backups_start', { config }); }
  startRestore(config: RestoreConfig) { return this.call<BackupResult>('restores_start', { config }); }
  cancelBackup() { return this.call<null>('backups_cancel'); }
  backupHistory(connectionId?: string, limit?: number) {
    return this.call<BackupHistoryEntry[]>('backups_history_list', { ...(connectionId ? { connectionId } : {}), ...(limit !== undefined ? { limit } : {}) });
  }
  backupSupport(connectionId: string) { return this.call<{ supported: boolean; reason: string | null }>('backup_support', { connectionId }); }
  backupCapabilities() { return this.call<Array<{ databaseType: string; capabilities: BackupCapabilities }>>('backup_capabilities_list'); }
  cliDatabases(connectionId: string) { return this.call<string[]>('cli_databases_list', { connectionId }); }
  cliCreateDatabase(connectionId: string, databaseName: string) { return this.call<null>('cli_databases_create', { connectionId, databaseName }); }
  serverVersion(connectionId: string) { return this.call<string | null>('connections_server_version', { connectionId }); }
  cliConfigs() { return this.call<CliToolConfig[]>('cli_configs_list'); }
  cliUpdateConfig(config: CliToolConfig) { return this.call<null>('cli_configs_update', { config }); }
  cliCheckInstalled(databaseType: string, serverMajor?: number) {
    return this.call<CliToolStatus | null>('cli_tools_check_installed', { databaseType, ...(serverMajor !== undefined ? { serverMajor } : {}) });
  }
  cliCheckVersion(databaseType: string, serverVersion?: string, serverMajor?: number) {
    return this.call<CliVersionCheck>('cli_tools_check_version', {
      databaseType, ...(serverVersion !== undefined ? { serverVersion } : {}), ...(serverMajor !== undefined ? { serverMajor } : {}),
    });
  }
  cliDownloadStatus(databaseType: string, serverMajor?: number) {
    return this.call<ToolDownloadStatus>('cli_tools_download_status', { databaseType, ...(serverMajor !== undefined ? { serverMajor } : {}) });
  }
  // the download names the major "major", unlike the checks
  cliDownload(databaseType: string, major?: number) {
    return this.call<null>('cli_tools_download', { databaseType, ...(major !== undefined ? { major } : {}) });
  }

  // settings
  settings() { return this.call<SettingsMap>('settings_list'); }
  getSetting(key: string) { return this.call<{ key: string; value: string } | null>('settings_get', { key }); }
  exit() { return this.call<null>('plugin:process|exit', { code: 0 }); }
  setSetting(key: string, value: string) { return this.call<unknown>('settings_set', { key, value }); }
  resetSettings() { return this.call<SettingsMap>('settings_reset'); }
}
