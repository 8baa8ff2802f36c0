// Functions and procedures come in the same listing as tables; they open their
// definition instead of a grid.
import type { EngineType, RoutineRef, TableSummary } from '../../client/api';
import { tableText } from '../../shared/sql';

export function isRoutine(t: TableSummary): boolean {
  const kind = t.type.toLowerCase();
  return kind === 'function' || kind === 'procedure';
}

/// The routine as the core looks it up. The schema goes into the name: without it
/// SQL Server would look in the database's name as a schema, and PostgreSQL in "public".
/// A name holding a dot goes in the engine's quotes, as a table's does.
export function routineRef(t: TableSummary, engine: EngineType): RoutineRef {
  const routineType = t.type.toLowerCase() === 'procedure' ? 'procedure' : 'function';
  const routineName = tableText(engine, t.name, t.schema);
  return t.signature !== null && t.signature !== undefined ? { routineName, routineType, signature: t.signature } : { routineName, routineType };
}

/// How the tree shows it: overloads differ only by their arguments.
export function routineLabel(t: TableSummary): string {
  return t.signature !== null && t.signature !== undefined ? `${t.name}(${t.signature})` : t.name;
}
