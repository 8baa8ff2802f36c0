// A query result whose rows are one table's rows, as the core found from the engine
// (each plain column names its stored column, and the table's whole key is among
// them), is edited as that table is: the row named by its stored key values, the
// cell written to its stored column through the table's own calls.
import type { Api, Cell, EngineType, ResultColumn, StoredUpdate } from '../../client/api';
import { gridCalls } from '../table/gridTable';
import { editedCell } from '../../shared/grid/cellEdit';
import { cellsAfterSave, saveOutcome } from '../table/storedRow';

export interface ResultTable {
  schema: string;
  table: string;
}

/// The one table behind a result, or null when its rows are not one table's (no
/// column names a stored one, two tables are named, or no key column is shown).
export function resultTable(columns: ResultColumn[]): ResultTable | null {
  let found: ResultTable | null = null;
  for (const c of columns) {
    if (!c.source) continue;
    if (found && (found.schema !== c.source.schema || found.table !== c.source.table)) return null;
    found = { schema: c.source.schema, table: c.source.table };
  }
  return found && columns.some((c) => c.primaryKey && c.source) ? found : null;
}

/// The columns as the grid of an editable result takes them: a computed column is read-only.
export function editableColumns(columns: ResultColumn[]): ResultColumn[] {
  return columns.map((c) => (c.source ? c : { ...c, editability: 'readonly' }));
}

/// The row's key by stored column name, with the cells exactly as they came.
export function resultKey(columns: ResultColumn[], row: Cell[] | undefined): Record<string, Cell> | null {
  if (!row) return null;
  const key: Record<string, Cell> = {};
  let any = false;
  columns.forEach((c, i) => {
    if (c.primaryKey && c.source) { key[c.source.column] = row[i]; any = true; }
  });
  return any ? key : null;
}

export type ResultSave =
  | { kind: 'unchanged' }
  | { kind: 'refused'; message: string }
  | { kind: 'none' }
  | { kind: 'saved'; column: string; cells: [number, Cell][]; answer: StoredUpdate };

/// Saves the text typed into cell `col` of `row` to the stored row its key names.
export async function saveResultCell(api: Api, engine: EngineType, connectionId: string, database: string,
  columns: ResultColumn[], row: Cell[] | undefined, col: number, text: string): Promise<ResultSave> {
  const table = resultTable(columns);
  const key = resultKey(columns, row);
  const source = columns[col]?.source;
  if (!table || !key || !source) return { kind: 'refused', message: 'This column is computed by the query, so it cannot be edited here.' };
  const value = editedCell(row?.[col], text, engine === 'sqlite');
  if (value === undefined) return { kind: 'unchanged' };
  // SQLite's "schema" is the attached database the table lives in (main for the file itself).
  const calls = engine === 'sqlite'
    ? gridCalls(api, engine, connectionId, table.schema, { name: table.table, schema: null })
    : gridCalls(api, engine, connectionId, database, { name: table.table, schema: table.schema || null });
  const answer = await calls.update(key, { [source.column]: value });
  if (saveOutcome(answer) === 'none') return { kind: 'none' };
  // The stored row comes back by stored column names; the grid's columns may be aliases.
  const byStored = columns.map((c) => ({ name: c.source?.column ?? `\u0000${c.name}` }));
  return { kind: 'saved', column: source.column, cells: cellsAfterSave(byStored, col, value, answer), answer };
}
