// What the details dialog asks the core about a listed table or view.
import type { Api, TableSummary } from '../../client/api';

/// The table as the core looks it up. The schema goes into the name: a bare name is
/// looked up in the session's current schema (the Oracle login's own, SQL Server's
/// default, PostgreSQL's search path), which need not be the one the table is listed in.
export function tableRef(t: Pick<TableSummary, 'name' | 'schema'>): string {
  return t.schema ? `${t.schema}.${t.name}` : t.name;
}

/// The structure of a listed table or view, asked for by its qualified name.
export function loadTableStructure(api: Api, connectionId: string, database: string, t: Pick<TableSummary, 'name' | 'schema'>) {
  return api.structure(connectionId, database, tableRef(t));
}

export function loadTableDetails(api: Api, connectionId: string, database: string, t: TableSummary) {
  return { structure: loadTableStructure(api, connectionId, database, t), ddl: api.ddl(connectionId, database, tableRef(t)) };
}
