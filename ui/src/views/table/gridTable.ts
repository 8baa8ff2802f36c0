// Every call the table grid makes, bound to one listed table. A table is named to
// the core with the schema the listing gave it, so reads, edits and structure
// changes reach the table the user opened and not a same-named one elsewhere.
import type { Api, Cell, EngineType, ExecuteOptions, FilterCondition, SortCondition } from '../../client/api';
import { addColumnStatement, dropColumnStatement, NewColumn, openTableStatement, tableText } from '../../shared/sql';

export interface ListedTable {
  name: string;
  schema: string | null;
}

/// Engines whose row commands qualify a table by the database argument (the MySQL
/// family, ClickHouse, Oracle's owner): the listed schema takes that place.
const QUALIFIED_BY_DATABASE: EngineType[] = ['mysql', 'mariadb', 'clickhouse', 'oracle'];
/// Engines whose statements reach another database by naming it before the table.
const NAMED_BY_DATABASE: EngineType[] = ['mysql', 'mariadb', 'clickhouse'];
/// Engines whose count is asked on the connection's own database only.
const OWN_DATABASE_ONLY: EngineType[] = ['mssql'];
/// Engines whose row commands split a dotted table text into schema and name.
const QUALIFIED_BY_NAME: EngineType[] = ['postgresql', 'cockroachdb', 'redshift', 'mssql'];

/// The `databaseName` and `table` the row commands take for a listed table.
export function rowTarget(engine: EngineType, database: string, t: ListedTable): { databaseName: string; table: string } {
  if (!t.schema) return { databaseName: database, table: t.name };
  if (QUALIFIED_BY_DATABASE.includes(engine)) return { databaseName: t.schema, table: t.name };
  if (QUALIFIED_BY_NAME.includes(engine)) return { databaseName: database, table: tableText(engine, t.name, t.schema) };
  return { databaseName: database, table: t.name };
}

/// The table context the core looks the table's keys and column types up by. Oracle
/// finds its owner only in a dotted name, whatever database is given.
function contextOf(engine: EngineType, database: string, t: ListedTable): { database: string; table: string } {
  const target = rowTarget(engine, database, t);
  if (engine === 'oracle' && t.schema) return { database: target.databaseName, table: tableText(engine, t.name, t.schema) };
  return { database: target.databaseName, table: target.table };
}

export function gridCalls(api: Api, engine: EngineType, connectionId: string, database: string, t: ListedTable) {
  const target = rowTarget(engine, database, t);
  // Where the engine keeps schemas apart from databases, the page's statements name
  // the schema; the MySQL family and ClickHouse list the database itself there, and a
  // table listed without one belongs to the database it was listed in, not to
  // whichever database the session happens to be in.
  const schema = t.schema ?? (NAMED_BY_DATABASE.includes(engine) && database ? database : null);
  return {
    /// The statement and options that stream the table in.
    open(): { query: string; options: Omit<ExecuteOptions, 'queryId'> } {
      return {
        query: openTableStatement(engine, t.name, schema),
        options: { tableContext: contextOf(engine, database, t), autoLimit: { mode: 'disabled' }, database },
      };
    },
    rows(page: number, pageSize: number, filters: FilterCondition[], sorts: SortCondition[]) {
      return api.rows({ connectionId, ...target, page, pageSize, filters, sorts });
    },
    /// The table's row count as the engine keeps it (a COUNT(*) on SQLite, statistics
    /// elsewhere), null when unknown. The core counts in the named database where the
    /// engine keeps a session per database (PostgreSQL); SQL Server's count stays on the
    /// connection's own, so a table listed in another of its databases gets none.
    async estimatedCount(ownDatabase: string | null): Promise<number | null> {
      if (OWN_DATABASE_ONLY.includes(engine) && database !== (ownDatabase ?? database)) return null;
      // SQLite counts the table of that name in its main database, whichever one is attached.
      if (engine === 'sqlite' && database && database !== 'main') return null;
      const container = NAMED_BY_DATABASE.includes(engine) ? t.schema ?? database : t.schema ?? undefined;
      return api.estimatedCount(connectionId, t.name, container ?? undefined, database || undefined);
    },
    insert(data: Record<string, Cell>) { return api.insertRow(connectionId, target.databaseName, target.table, data); },
    update(key: Record<string, Cell>, data: Record<string, Cell>) {
      return api.updateRowStored(connectionId, target.databaseName, target.table, key, data);
    },
    remove(key: Record<string, Cell>) { return api.deleteRow(connectionId, target.databaseName, target.table, key); },
    // Saved filters belong to the qualified table: a same-named table elsewhere has
    // its own columns.
    savedFilters() { return api.savedFilters(connectionId, target.databaseName, target.table); },
    saveFilters(filters: string, show: boolean) {
      return api.saveFilters(connectionId, target.databaseName, target.table, filters, show);
    },
    clearFilters() { return api.clearFilters(connectionId, target.databaseName, target.table); },
    addColumn(c: NewColumn) { return addColumnStatement(engine, t.name, c, schema); },
    dropColumn(column: string) { return dropColumnStatement(engine, t.name, column, schema); },
    // The statements name their own table; the table argument is only a label.
    applyStructure(statements: string[]) {
      return api.applyStructure(connectionId, database, tableText(engine, t.name, t.schema), statements);
    },
  };
}

export type GridCalls = ReturnType<typeof gridCalls>;
