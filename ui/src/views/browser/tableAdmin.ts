// Renaming, emptying and dropping a table from the tree: which name the core's table
// commands take on each engine, and where they cannot reach the table at all.
import type { Connection, TableSummary } from '../../client/api';
import { tableText } from '../../shared/sql';

export type TableAction = 'rename' | 'truncate' | 'drop';

/// What the table commands are given as `databaseName` and as the table's name, or why
/// the tree offers no action.
export type AdminTarget = { databaseName: string; table: string } | { unavailable: string };

const POSTGRES_FAMILY = new Set(['postgresql', 'cockroachdb', 'redshift']);
const BY_DATABASE = new Set(['mysql', 'mariadb', 'clickhouse']);

export function adminTarget(connection: Connection, database: string, table: TableSummary): AdminTarget {
  const kind = table.type.toLowerCase();
  if (kind !== 'table') return { unavailable: 'Only tables can be renamed, emptied or dropped here' };
  if (connection.readOnly) return { unavailable: 'The connection is read-only' };
  const type = connection.type;
  if (type === 'sqlite') return { databaseName: database || 'main', table: table.name };
  // The database qualifies the bare name.
  if (BY_DATABASE.has(type)) return { databaseName: database, table: table.name };
  if (POSTGRES_FAMILY.has(type)) {
    // These commands run in the connection's own database; the schema goes into the name.
    const own = connection.config.database ?? '';
    if (own !== '' && database !== own) return { unavailable: `Tables of ${database} are changed from a connection to ${database}` };
    return { databaseName: database, table: tableText(type, table.name, table.schema) };
  }
  return { unavailable: 'Not offered for this engine' };
}

/// A new name is usable when it is not empty, differs from the old one and has no control characters.
export function renameProblem(oldName: string, newName: string): string | null {
  const name = newName.trim();
  if (name === '') return 'Enter the new name';
  if (name === oldName) return 'The new name is the old one';
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(name)) return 'A name cannot hold control characters';
  return null;
}

/// A drop or an emptying goes ahead only once the user has typed the table's exact name.
export function confirmed(table: string, typed: string): boolean {
  return typed === table;
}

export function actionTitle(action: TableAction, table: string, database: string): string {
  switch (action) {
    case 'rename': return `Rename ${table}`;
    case 'truncate': return `Empty ${table} in ${database}`;
    case 'drop': return `Drop ${table} from ${database}`;
  }
}
