// Identifier quoting for the few statements the page writes itself (opening a
// table, the structure editor's preview). Values never go into SQL text here.
import type { EngineType } from '../client/api';

const BACKTICK: EngineType[] = ['mysql', 'mariadb', 'clickhouse'];

export function quoteIdent(engine: EngineType, name: string): string {
  if (BACKTICK.includes(engine)) return '`' + name.replace(/`/g, '``') + '`';
  return '"' + name.replace(/"/g, '""') + '"';
}

/// The one text a command takes for a table in a schema: "schema.table" as the core
/// has always read it (and saved filters are keyed by), or, when either name holds a
/// dot, both names in the engine's quotes, so that the core never splits a name
/// inside itself.
export function tableText(engine: EngineType, table: string, schema?: string | null): string {
  if (!schema) return table;
  if (!schema.includes('.') && !table.includes('.')) return `${schema}.${table}`;
  return qualified(engine, table, schema);
}

export function qualified(engine: EngineType, table: string, schema?: string | null): string {
  return schema ? `${quoteIdent(engine, schema)}.${quoteIdent(engine, table)}` : quoteIdent(engine, table);
}

export function selectAll(engine: EngineType, table: string, schema?: string | null): string {
  return `SELECT * FROM ${qualified(engine, table, schema)}`;
}

/// Most rows an opened table loads into the page.
export const OPEN_TABLE_ROW_LIMIT = 1_000_000;

const LIMIT_CLAUSE: Partial<Record<EngineType, (n: number) => string>> = {
  sqlite: (n) => ` LIMIT ${n}`, postgresql: (n) => ` LIMIT ${n}`, cockroachdb: (n) => ` LIMIT ${n}`,
  redshift: (n) => ` LIMIT ${n}`, mysql: (n) => ` LIMIT ${n}`, mariadb: (n) => ` LIMIT ${n}`,
  clickhouse: (n) => ` LIMIT ${n}`, oracle: (n) => ` FETCH FIRST ${n} ROWS ONLY`,
};

/// The statement that opens a table. The core streams a table's rows page by page
/// only when the statement bounds its own rows; unbounded, it reads the whole table
/// before the page sees the first row.
export function openTableStatement(engine: EngineType, table: string, schema?: string | null,
  limit = OPEN_TABLE_ROW_LIMIT): string {
  const n = Math.max(1, Math.floor(limit));
  if (engine === 'mssql') return `SELECT TOP ${n} * FROM ${qualified(engine, table, schema)}`;
  const clause = LIMIT_CLAUSE[engine];
  return selectAll(engine, table, schema) + (clause ? clause(n) : '');
}

export interface NewColumn {
  name: string;
  type: string;
  nullable: boolean;
  defaultValue: string;
}

/// The statements of the structure editor, shown to the user before anything runs.
/// The table is named with its schema when it has one.
export function addColumnStatement(engine: EngineType, table: string, c: NewColumn, schema?: string | null): string {
  let sql = `ALTER TABLE ${qualified(engine, table, schema)} ADD COLUMN ${quoteIdent(engine, c.name)} ${c.type.trim()}`;
  if (!c.nullable) sql += ' NOT NULL';
  if (c.defaultValue.trim()) sql += ` DEFAULT ${c.defaultValue.trim()}`;
  return sql;
}

export function dropColumnStatement(engine: EngineType, table: string, column: string, schema?: string | null): string {
  return `ALTER TABLE ${qualified(engine, table, schema)} DROP COLUMN ${quoteIdent(engine, column)}`;
}

export function renameColumnStatement(engine: EngineType, table: string, from: string, to: string,
  schema?: string | null): string {
  return `ALTER TABLE ${qualified(engine, table, schema)} RENAME COLUMN ${quoteIdent(engine, from)} TO ${quoteIdent(engine, to)}`;
}
