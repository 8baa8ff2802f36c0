// The table's filter rows as the user edits them, and the conditions rows_list accepts.
import type { Cell, FilterCondition, FilterOperator, SortCondition } from '../../client/api';

export const OPERATORS: FilterOperator[] = ['=', '!=', '>', '<', '>=', '<=', 'LIKE', 'NOT LIKE', 'IN', 'NOT IN', 'IS NULL', 'IS NOT NULL'];

export interface FilterRow {
  column: string;
  operator: FilterOperator;
  value: string;
  enabled: boolean;
}

/// The filter that keeps the rows holding this value: NULL is matched by IS NULL.
export function filterRowFor(column: string, value: Cell): FilterRow {
  return value === null ? { column, operator: 'IS NULL', value: '', enabled: true }
    : { column, operator: '=', value: typeof value === 'object' ? JSON.stringify(value) : String(value), enabled: true };
}

export function needsValue(op: FilterOperator): boolean {
  return op !== 'IS NULL' && op !== 'IS NOT NULL';
}

export function isListOperator(op: FilterOperator): boolean {
  return op === 'IN' || op === 'NOT IN';
}

/// Splits "a, b, 'c, d'" into its items; quotes keep commas inside an item.
export function splitList(text: string): string[] {
  const items: string[] = [];
  let current = '';
  let quote: string | null = null;
  let quoted = false;
  for (const ch of text) {
    if (quote) {
      if (ch === quote) quote = null;
      else current += ch;
    } else if (ch === "'" || ch === '"') {
      if (!current.trim()) current = '';  // blanks before the opening quote are not part of the item
      quote = ch;
      quoted = true;
    } else if (quoted && /\s/.test(ch)) {
      // blanks after the closing quote are not either
    } else if (ch === ',') {
      if (quoted || current.trim()) items.push(quoted ? current : current.trim());
      current = '';
      quoted = false;
    } else {
      current += ch;
    }
  }
  if (quoted || current.trim()) items.push(quoted ? current : current.trim());
  return items;
}

export type FilterBuild = { ok: true; conditions: FilterCondition[] } | { ok: false; error: string; index: number };

/// Conditions of the enabled rows, or the first row that cannot be sent.
export function buildConditions(rows: FilterRow[], columns: string[]): FilterBuild {
  const out: FilterCondition[] = [];
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (!r.enabled) continue;
    if (!columns.includes(r.column)) return { ok: false, error: `Unknown column "${r.column}"`, index: i };
    if (!OPERATORS.includes(r.operator)) return { ok: false, error: `Unknown operator "${r.operator}"`, index: i };
    if (!needsValue(r.operator)) {
      out.push({ column: r.column, operator: r.operator });
    } else if (isListOperator(r.operator)) {
      const values = splitList(r.value);
      if (values.length === 0) return { ok: false, error: `${r.operator} needs at least one value`, index: i };
      out.push({ column: r.column, operator: r.operator, values });
    } else {
      out.push({ column: r.column, operator: r.operator, value: r.value });
    }
  }
  return { ok: true, conditions: out };
}

/// Clicking a column header: none, then ascending, then descending, then none again.
export function toggleSort(sorts: SortCondition[], column: string, additive: boolean): SortCondition[] {
  const current = sorts.find((s) => s.column === column);
  const rest = additive ? sorts.filter((s) => s.column !== column) : [];
  if (!current) return [...rest, { column, direction: 'ASC' }];
  if (current.direction === 'ASC') {
    return additive ? sorts.map((s) => (s.column === column ? { column, direction: 'DESC' } : s)) : [{ column, direction: 'DESC' }];
  }
  return rest;
}

/// Operators the saved-filter store keeps; the negated LIKE and IN are not among them.
const SAVABLE: FilterOperator[] = ['=', '!=', '>', '<', '>=', '<=', 'LIKE', 'IN', 'IS NULL', 'IS NOT NULL'];

/// The rows as the store takes them: {"filters": [{id, column, operator, value, enabled}]}.
/// A row the store cannot keep refuses the whole save, so nothing is dropped unseen.
export function serializeFilters(rows: FilterRow[]): { ok: true; text: string } | { ok: false; error: string } {
  const bad = rows.find((r) => !SAVABLE.includes(r.operator));
  if (bad) return { ok: false, error: `A ${bad.operator} filter cannot be saved; remove it or change its operator first.` };
  const filters = rows.map(({ column, operator, value, enabled }, i) => ({ id: `f${i + 1}`, column, operator, value, enabled }));
  return { ok: true, text: JSON.stringify({ filters }) };
}

/// The store's answer (its `filters` object, or that object as JSON text) as rows;
/// anything unreadable is ignored, not fatal.
export function parseSavedFilters(saved: unknown): FilterRow[] {
  try {
    const config = typeof saved === 'string' ? (saved ? JSON.parse(saved) : null) : saved;
    const list = config && typeof config === 'object' ? (config as { filters?: unknown }).filters : null;
    if (!Array.isArray(list)) return [];
    return list
      .filter((r) => r && typeof r.column === 'string' && OPERATORS.includes(r.operator))
      .map((r) => ({ column: r.column, operator: r.operator, value: typeof r.value === 'string' ? r.value : '', enabled: r.enabled !== false }));
  } catch {
    return [];
  }
}
