// What the details dialog asks the core about a listed table or view.
import type { Api, EngineType, TableSummary } from '../../client/api';
import { tableText } from '../../shared/sql';

/// The table as the core looks it up. The schema goes into the name: a bare name is
/// looked up in the session's current schema (the Oracle login's own, SQL Server's
/// default, PostgreSQL's search path), which need not be the one the table is listed in.
/// A name holding a dot goes in the engine's quotes, so that the core reads it as one name.
export function tableRef(t: Pick<TableSummary, 'name' | 'schema'>, engine: EngineType): string {
  return tableText(engine, t.name, t.schema);
}

/// The structure of a listed table or view, asked for by its qualified name.
export function loadTableStructure(api: Api, connectionId: string, database: string, t: Pick<TableSummary, 'name' | 'schema'>, engine: EngineType) {
  return api.structure(connectionId, database, tableRef(t, engine));
}

export function loadTableDetails(api: Api, connectionId: string, database: string, t: TableSummary, engine: EngineType) {
  return { structure: loadTableStructure(api, connectionId, database, t, engine), ddl: api.ddl(connectionId, database, tableRef(t, engine)) };
}
