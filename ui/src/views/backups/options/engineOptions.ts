// The engine option records of a backup or restore request, as the core reads
// them: a record sent only when the dialog shows the engine's options, and then
// with every switch it shows (an absent record and an empty one differ).

export type PgBackupChoices = { noOwner: boolean; noPrivileges: boolean; useInserts: boolean; parallelJobs: number | null };
export type PgRestoreChoices = {
  dropExisting: boolean; createDatabase: boolean; singleTransaction: boolean; noOwner: boolean; noPrivileges: boolean;
  parallelJobs: number | null;
};
export type MysqlBackupChoices = {
  singleTransaction: boolean; includeRoutines: boolean; includeTriggers: boolean; includeEvents: boolean; addDropDatabase: boolean;
};
export type CommonBackupChoices = { scope: 'full_database' | 'schema_only' | 'data_only'; compression: 'none' | 'gzip' };

export const PG_BACKUP_DEFAULTS: PgBackupChoices = { noOwner: false, noPrivileges: false, useInserts: false, parallelJobs: null };
// The restore without a record runs as one transaction: the form starts there too.
export const PG_RESTORE_DEFAULTS: PgRestoreChoices = {
  dropExisting: false, createDatabase: false, singleTransaction: true, noOwner: false, noPrivileges: false, parallelJobs: null,
};
// The same switches a backup without a record uses.
export const MYSQL_BACKUP_DEFAULTS: MysqlBackupChoices = {
  singleTransaction: true, includeRoutines: true, includeTriggers: true, includeEvents: false, addDropDatabase: false,
};
export const COMMON_DEFAULTS: CommonBackupChoices = { scope: 'full_database', compression: 'none' };

/// A whole number of parallel jobs from 1 to 64, or none for anything else.
export function jobsOf(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n >= 1 && n <= 64 ? n : null;
}

export function pgBackupRecord(format: string, c: PgBackupChoices) {
  const record: Record<string, unknown> = { format, noOwner: c.noOwner, noPrivileges: c.noPrivileges, useInserts: c.useInserts };
  // Only a directory archive is written by several jobs.
  if (format === 'directory' && c.parallelJobs !== null) record.parallelJobs = c.parallelJobs;
  return record;
}

/// pg_restore refuses one transaction together with creating the database or with several jobs.
export function singleTransactionOffered(c: PgRestoreChoices) {
  return !c.createDatabase && !(c.parallelJobs !== null && c.parallelJobs > 1);
}

/// The compressions pg_dump 15 writes for a format: gzip, except into a tar archive.
export function compressionsFor(format: string): CommonBackupChoices['compression'][] {
  return format === 'tar' ? ['none'] : ['none', 'gzip'];
}

export function pgRestoreRecord(c: PgRestoreChoices) {
  const record: Record<string, unknown> = {
    dropExisting: c.dropExisting, createDatabase: c.createDatabase, singleTransaction: c.singleTransaction && singleTransactionOffered(c),
    noOwner: c.noOwner, noPrivileges: c.noPrivileges,
  };
  if (c.parallelJobs !== null) record.parallelJobs = c.parallelJobs;
  return record;
}

export function mysqlBackupRecord(c: MysqlBackupChoices) {
  return { ...c };
}

/// Scope and compression as the request carries them: defaults are left out.
export function commonFields(c: CommonBackupChoices, engine: string, format = '') {
  const out: { scope?: string; compression?: string } = {};
  if (c.scope !== 'full_database') out.scope = c.scope;
  // MySQL and MariaDB dumps are always plain SQL.
  if (c.compression !== 'none' && engine === 'postgresql' && compressionsFor(format).includes(c.compression)) out.compression = c.compression;
  return out;
}

export const isPostgres = (type: string) => type === 'postgresql';
export const isMysqlFamily = (type: string) => type === 'mysql' || type === 'mariadb';

/// What the restore dialog warns of before the user starts.
export function restoreWarning(type: string, inputPath: string): string | null {
  if (isPostgres(type) && /\.sql$/.test(inputPath)) {
    return 'A plain SQL file runs through psql as your own user, its meta-commands included: restore only files you trust.';
  }
  if (isMysqlFamily(type)) return 'The restore is not transactional: if it fails, the target database may be left partly changed.';
  return null;
}
