// Creating, renaming and dropping databases from the tree: what each engine offers,
// the creation options its provider reads, and the checks made before a call.
import type { Connection, EngineType } from '../../client/api';

export interface CreateOption {
  key: string;
  label: string;
  hint?: string;
}

const POSTGRES_FAMILY: EngineType[] = ['postgresql', 'cockroachdb', 'redshift'];
const MYSQL_FAMILY: EngineType[] = ['mysql', 'mariadb'];

/// The options `databases_create` passes to each engine's provider, by the names it reads.
export function createOptions(type: EngineType): CreateOption[] {
  if (POSTGRES_FAMILY.includes(type)) {
    return [
      { key: 'owner', label: 'Owner' },
      { key: 'encoding', label: 'Encoding', hint: 'e.g. UTF8' },
      { key: 'lc_collate', label: 'Collation (LC_COLLATE)', hint: 'e.g. C or en_US.UTF-8' },
      { key: 'lc_ctype', label: 'Character type (LC_CTYPE)' },
      { key: 'template', label: 'Template', hint: 'e.g. template0' },
    ];
  }
  if (MYSQL_FAMILY.includes(type)) {
    return [
      { key: 'charset', label: 'Character set', hint: 'e.g. utf8mb4' },
      { key: 'collation', label: 'Collation', hint: 'e.g. utf8mb4_unicode_ci' },
    ];
  }
  if (type === 'sqlite') return [{ key: 'path', label: 'File', hint: 'the new database file; attached under the name above' }];
  return [];
}

export interface DatabaseActions {
  create: boolean;
  rename: boolean;
  drop: boolean;
}

/// What the tree offers; a read-only connection changes nothing.
export function databaseActions(connection: Connection): DatabaseActions {
  if (connection.readOnly) return { create: false, rename: false, drop: false };
  const t = connection.type;
  const server = POSTGRES_FAMILY.includes(t) || MYSQL_FAMILY.includes(t);
  return { create: server || t === 'sqlite', rename: t === 'postgresql' || MYSQL_FAMILY.includes(t), drop: server };
}

/// Why the database cannot be dropped or renamed from here, or null.
export function ownDatabaseProblem(connection: Connection, database: string): string | null {
  const own = connection.config.database ?? '';
  if (POSTGRES_FAMILY.includes(connection.type) && own !== '' && database === own) {
    return `${database} is the connection's own database; change it from a connection to another database`;
  }
  return null;
}

/// The options as the command takes them: only filled fields, trimmed, or null for none.
export function optionsOf(type: EngineType, values: Record<string, string>): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (const o of createOptions(type)) {
    const v = (values[o.key] ?? '').trim();
    if (v !== '') out[o.key] = v;
  }
  return Object.keys(out).length ? out : null;
}

export function nameProblem(name: string, existing: string[]): string | null {
  const n = name.trim();
  if (n === '') return 'Enter a name';
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(n)) return 'A name cannot hold control characters';
  if (existing.includes(n)) return `${n} exists already`;
  return null;
}
