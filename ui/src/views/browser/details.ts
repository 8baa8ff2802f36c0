// What the details dialog asks the core about a listed table or view.
import type { Api, TableSummary } from '../../client/api';

/// The table as the core looks it up. The schema goes into the name: a bare name is
/// looked up in the session's current schema (the Oracle login's own, SQL Server's
/// default, PostgreSQL's search path), which need not be the one the table is listed in.
export function tableRef(t: TableSummary): string {
  return t.schema ? `${t.schema}.${t.name}` : t.name;
}

export function loadTableDetails(api: Api, connectionId: string, database: string, t: TableSummary) {
  const name = tableRef(t);
  return { structure: api.structure(connectionId, database, name), ddl: api.ddl(connectionId, database, name) };
}
