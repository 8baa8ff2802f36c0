// What the connection form shows for each engine, and how its values become the
// catalogue's record. Only the fields an engine has are offered.
import type { AuthConfig, ConnectionConfig, ConnectionFormData, Connection, EngineType, SslConfig } from '../../client/api';

export interface EngineSpec {
  type: EngineType;
  label: string;
  /// File-based engines have a path instead of a server address.
  file: boolean;
  defaultPort?: number;
  database: boolean;
  auth: boolean;
  ssl: boolean;
  ssh: boolean;
  iam: boolean;
  /// The editor's SQL dialect, or none for engines whose console is not SQL.
  dialect: 'sqlite' | 'postgresql' | 'mysql' | 'mariadb' | 'standard' | null;
}

export const ENGINES: EngineSpec[] = [
  { type: 'sqlite', label: 'SQLite', file: true, database: false, auth: false, ssl: false, ssh: false, iam: false, dialect: 'sqlite' },
  { type: 'postgresql', label: 'PostgreSQL', file: false, defaultPort: 5432, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: 'postgresql' },
  { type: 'cockroachdb', label: 'CockroachDB', file: false, defaultPort: 26257, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: 'postgresql' },
  { type: 'redshift', label: 'Redshift', file: false, defaultPort: 5439, database: true, auth: true, ssl: true, ssh: true, iam: true, dialect: 'postgresql' },
  { type: 'mysql', label: 'MySQL', file: false, defaultPort: 3306, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: 'mysql' },
  { type: 'mariadb', label: 'MariaDB', file: false, defaultPort: 3306, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: 'mariadb' },
  { type: 'clickhouse', label: 'ClickHouse', file: false, defaultPort: 8123, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: 'standard' },
  { type: 'redis', label: 'Redis', file: false, defaultPort: 6379, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: null },
  { type: 'mongodb', label: 'MongoDB', file: false, defaultPort: 27017, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: null },
  { type: 'mssql', label: 'SQL Server', file: false, defaultPort: 1433, database: true, auth: true, ssl: true, ssh: true, iam: false, dialect: 'standard' },
  { type: 'oracle', label: 'Oracle', file: false, defaultPort: 1521, database: true, auth: true, ssl: false, ssh: true, iam: false, dialect: 'standard' },
];

export function engineSpec(type: EngineType): EngineSpec {
  return ENGINES.find((e) => e.type === type) ?? ENGINES[0];
}

/// The form's flat values; every field is text or a flag, as the inputs hold them.
export interface FormValues {
  name: string;
  type: EngineType;
  filePath: string;
  host: string;
  port: string;
  database: string;
  username: string;
  password: string;
  /// A password is stored and the user left the field empty: keep it.
  keepPassword: boolean;
  authType: 'password' | 'iam' | 'none';
  region: string;
  profile: string;
  /// 'default' saves no TLS block, so the engine's own default applies.
  sslMode: SslConfig['mode'] | 'default';
  caCert: string;
  clientCert: string;
  clientKey: string;
  sshEnabled: boolean;
  sshHost: string;
  sshPort: string;
  sshUser: string;
  sshAuth: 'agent' | 'password' | 'privateKey';
  sshPassword: string;
  sshKeyPath: string;
  sshPassphrase: string;
  readOnly: boolean;
  favorite: boolean;
  color: string;
  notes: string;
  // Tag ids, and free text kept from older connections until the form saves it as tags.
  tags: string[];
  groupId: string;
  // What an edited connection holds that this form shows no field for; an update
  // replaces the whole record, so it goes back as it came.
  kept?: { config: Record<string, unknown>; auth: Record<string, unknown>; authType?: string; icon?: string };
}

// Settings the form builds itself, or that the core keeps when they are left out (the
// connection string); everything else in a stored config is sent back unchanged.
const FORM_CONFIG_KEYS = new Set(['type', 'host', 'port', 'database', 'filePath', 'auth', 'ssl', 'sshTunnel', 'readonly', 'credentialsNeedReentry', 'connectionString']);
const FORM_AUTH_KEYS = new Set(['type', 'username', 'password', 'hasPassword', 'region', 'profile']);

export function emptyValues(type: EngineType = 'sqlite'): FormValues {
  const spec = engineSpec(type);
  return {
    name: '', type, filePath: '', host: spec.file ? '' : '127.0.0.1', port: spec.defaultPort ? String(spec.defaultPort) : '',
    database: '', username: '', password: '', keepPassword: false, authType: spec.auth ? 'password' : 'none', region: '', profile: '',
    sslMode: 'default', caCert: '', clientCert: '', clientKey: '',
    sshEnabled: false, sshHost: '', sshPort: '22', sshUser: '', sshAuth: 'agent', sshPassword: '', sshKeyPath: '', sshPassphrase: '',
    readOnly: false, favorite: false, color: '', notes: '', tags: [], groupId: '',
  };
}

/// Changing the engine keeps what still applies and resets the port to the new default.
export function switchEngine(values: FormValues, type: EngineType): FormValues {
  const before = engineSpec(values.type);
  const spec = engineSpec(type);
  const next = { ...values, type };
  if (!values.port || values.port === String(before.defaultPort ?? '')) next.port = spec.defaultPort ? String(spec.defaultPort) : '';
  if (!spec.auth) next.authType = 'none';
  else if (!before.auth || (next.authType === 'iam' && !spec.iam)) next.authType = 'password';
  if (!spec.ssh) next.sshEnabled = false;
  if (!spec.ssl) next.sslMode = 'default';
  if (!spec.file && !next.host) next.host = '127.0.0.1';
  return next;
}

export function valuesFromConnection(c: Connection): FormValues {
  const v = emptyValues(c.type);
  const cfg = c.config;
  const rest = (o: object | undefined, known: Set<string>) =>
    Object.fromEntries(Object.entries(o ?? {}).filter(([k, val]) => !known.has(k) && val !== undefined && val !== null));
  v.kept = { config: rest(cfg, FORM_CONFIG_KEYS), auth: rest(cfg.auth, FORM_AUTH_KEYS), authType: cfg.auth?.type, icon: c.icon };
  v.name = c.name;
  v.filePath = cfg.filePath ?? '';
  v.host = cfg.host ?? '';
  v.port = cfg.port !== undefined ? String(cfg.port) : '';
  v.database = cfg.database ?? '';
  if (cfg.auth) {
    v.authType = cfg.auth.type === 'iam' ? 'iam' : cfg.auth.type === 'none' ? 'none' : 'password';
    v.username = cfg.auth.username ?? '';
    v.keepPassword = !!cfg.auth.hasPassword;
    v.region = cfg.auth.region ?? '';
    v.profile = cfg.auth.profile ?? '';
  }
  if (cfg.ssl) {
    v.sslMode = cfg.ssl.mode;
    v.caCert = cfg.ssl.caCert ?? '';
    v.clientCert = cfg.ssl.clientCert ?? '';
    v.clientKey = cfg.ssl.clientKey ?? '';
  }
  if (cfg.sshTunnel) {
    const t = cfg.sshTunnel;
    v.sshEnabled = t.enabled;
    v.sshHost = t.host;
    v.sshPort = String(t.port);
    v.sshUser = t.username;
    v.sshAuth = t.authMethod;
    v.sshKeyPath = t.privateKeyPath ?? '';
  }
  v.readOnly = c.readOnly || !!cfg.readonly;
  v.favorite = c.favorite;
  v.color = c.color ?? '';
  v.notes = c.notes ?? '';
  v.tags = [...(c.tags ?? [])];
  v.groupId = c.groupId ?? '';
  return v;
}

function port(text: string, label: string, errors: Record<string, string>, key: string): number | undefined {
  const trimmed = text.trim();
  if (!trimmed) return undefined;
  if (!/^\d+$/.test(trimmed) || Number(trimmed) < 1 || Number(trimmed) > 65535) {
    errors[key] = `${label} must be a whole number from 1 to 65535`;
    return undefined;
  }
  return Number(trimmed);
}

export type BuildResult = { ok: true; data: ConnectionFormData } | { ok: false; errors: Record<string, string> };

/// The catalogue record of the form, or the fields that keep it from being one.
export function buildFormData(v: FormValues): BuildResult {
  const spec = engineSpec(v.type);
  const errors: Record<string, string> = {};
  if (!v.name.trim()) errors.name = 'A name is needed';
  const config: ConnectionConfig = { type: v.type };
  if (spec.file) {
    if (!v.filePath.trim()) errors.filePath = 'The database file is needed';
    else config.filePath = v.filePath.trim();
  } else {
    if (!v.host.trim()) errors.host = 'A host is needed';
    else config.host = v.host.trim();
    const p = port(v.port, 'The port', errors, 'port');
    if (p !== undefined) config.port = p;
    if (spec.database && v.database.trim()) config.database = v.database.trim();
  }
  if (spec.auth) {
    if (v.authType === 'none') {
      config.auth = { type: 'none' };
    } else if (v.authType === 'iam' && spec.iam) {
      config.auth = { type: 'iam' };
      if (v.username.trim()) config.auth.username = v.username.trim();
      if (v.region.trim()) config.auth.region = v.region.trim();
      if (v.profile.trim()) config.auth.profile = v.profile.trim();
    } else {
      config.auth = { type: 'password' };
      if (v.username.trim()) config.auth.username = v.username.trim();
      if (v.password) config.auth.password = v.password;
      else if (v.keepPassword) config.auth.hasPassword = true;
    }
  }
  if (spec.ssl && v.sslMode === 'disable') {
    // Said outright: without a block some engines still ask for TLS.
    config.ssl = { mode: 'disable' };
  } else if (spec.ssl && v.sslMode !== 'default') {
    config.ssl = { mode: v.sslMode };
    if (v.caCert.trim()) config.ssl.caCert = v.caCert.trim();
    if (v.clientCert.trim()) config.ssl.clientCert = v.clientCert.trim();
    if (v.clientKey.trim()) config.ssl.clientKey = v.clientKey.trim();
    if ((v.sslMode === 'verify-ca' || v.sslMode === 'verify-full') && !config.ssl.caCert)
      errors.caCert = 'Verifying the server needs a CA certificate file';
    if (!!config.ssl.clientCert !== !!config.ssl.clientKey) errors.clientKey = 'A client certificate and its key go together';
  }
  if (spec.ssh && v.sshEnabled) {
    const sshPort = port(v.sshPort, 'The SSH port', errors, 'sshPort');
    if (!v.sshHost.trim()) errors.sshHost = 'The SSH host is needed';
    if (!v.sshUser.trim()) errors.sshUser = 'The SSH user is needed';
    config.sshTunnel = { enabled: true, host: v.sshHost.trim(), port: sshPort ?? 22, username: v.sshUser.trim(), authMethod: v.sshAuth };
    if (v.sshAuth === 'password' && v.sshPassword) config.sshTunnel.password = v.sshPassword;
    if (v.sshAuth === 'privateKey') {
      if (!v.sshKeyPath.trim()) errors.sshKeyPath = 'The private key file is needed';
      else config.sshTunnel.privateKeyPath = v.sshKeyPath.trim();
      if (v.sshPassphrase) config.sshTunnel.passphrase = v.sshPassphrase;
    }
  }
  if (v.readOnly) config.readonly = true;
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  if (v.kept) {
    Object.assign(config, { ...v.kept.config, ...config });
    if (config.auth && config.auth.type === v.kept.authType) config.auth = { ...v.kept.auth, ...config.auth } as AuthConfig;
  }
  const data: ConnectionFormData = { name: v.name.trim(), type: v.type, config, readOnly: v.readOnly, favorite: v.favorite };
  if (v.kept?.icon) data.icon = v.kept.icon;
  if (v.color) data.color = v.color;
  if (v.notes.trim()) data.notes = v.notes.trim();
  const tags = v.tags.map((t) => t.trim()).filter((t) => t.length > 0);
  if (tags.length > 0) data.tags = Array.from(new Set(tags));
  if (v.groupId) data.groupId = v.groupId;
  return { ok: true, data };
}
