// "Open the referenced row": the foreign key a cell belongs to, and the filter that
// shows the row it points at in the referenced table.
import type { Cell, ResultColumn, TableStructure } from '../../client/api';
import { FilterRow, filterRowFor } from './filters';

export type ForeignKey = TableStructure['data']['foreignKeys'][number];

export interface Reference {
  table: string;
  schema: string | null;
  /// The referenced columns in the key's order; empty names stand for the referenced
  /// table's primary key (SQLite's `REFERENCES t` without columns).
  columns: string[];
  values: Cell[];
}

/// The reference of a cell, or null when its column is in no foreign key or a part
/// of the key is NULL (a NULL references nothing) or not in the rows.
export function referenceAt(keys: ForeignKey[], columns: ResultColumn[], row: Cell[] | undefined, col: number, ownSchema: string | null): Reference | null {
  const name = columns[col]?.name;
  if (!row || name === undefined) return null;
  const key = keys.find((k) => k.columns.includes(name));
  if (!key) return null;
  const values: Cell[] = [];
  for (const c of key.columns) {
    const at = columns.findIndex((x) => x.name === c);
    const v = at < 0 ? undefined : row[at];
    if (v === null || v === undefined) return null;
    values.push(v);
  }
  return {
    table: key.referencedTable,
    schema: key.referencedSchema ?? ownSchema,
    columns: key.columns.map((_, i) => key.referencedColumns?.[i] ?? ''),
    values,
  };
}

/// The filter rows that pick the referenced row; `primaryKey` fills referenced columns
/// the key left unnamed. Null when a column stays unknown.
export function referenceFilters(ref: Reference, primaryKey: string[] = []): FilterRow[] | null {
  const named = ref.columns.map((c, i) => c || primaryKey[i] || '');
  if (named.some((c) => !c)) return null;
  return named.map((c, i) => filterRowFor(c, ref.values[i]));
}
