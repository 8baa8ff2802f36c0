// A rectangle of selected cells: where the selection started (the anchor) and the cell
// it was extended to (the focus). A selection made from the row numbers spans whole rows.
import type { Cell, ResultColumn } from '../../client/api';
import { tsvCell } from './copy';
import { cellText } from './virtual';

export interface CellPos {
  row: number;
  col: number;
}

export interface CellRange {
  anchor: CellPos;
  focus: CellPos;
  /// Picked by the row numbers: keeps covering every column.
  wholeRows: boolean;
}

export interface Bounds {
  top: number;
  bottom: number;  // inclusive
  left: number;
  right: number;  // inclusive
}

export const cellRange = (row: number, col: number): CellRange => ({ anchor: { row, col }, focus: { row, col }, wholeRows: false });

export const rowRange = (row: number, columns: number): CellRange =>
  ({ anchor: { row, col: 0 }, focus: { row, col: Math.max(0, columns - 1) }, wholeRows: true });

export function bounds(r: CellRange): Bounds {
  return {
    top: Math.min(r.anchor.row, r.focus.row), bottom: Math.max(r.anchor.row, r.focus.row),
    left: Math.min(r.anchor.col, r.focus.col), right: Math.max(r.anchor.col, r.focus.col),
  };
}

export function contains(r: CellRange, row: number, col: number): boolean {
  const b = bounds(r);
  return row >= b.top && row <= b.bottom && col >= b.left && col <= b.right;
}

export const isSingleCell = (r: CellRange) => !r.wholeRows && r.anchor.row === r.focus.row && r.anchor.col === r.focus.col;

/// Shift+click: the anchor stays, the focus moves to the cell clicked.
export function extendTo(r: CellRange, row: number, col: number): CellRange {
  return r.wholeRows ? { ...r, focus: { row, col: r.focus.col } } : { ...r, focus: { row, col } };
}

/// An arrow key (or Page Up/Down) from the focus, kept inside the grid; with Shift the
/// selection grows from its anchor, without it one cell (or row) is left selected.
export function moveFocus(r: CellRange, dRow: number, dCol: number, rows: number, columns: number, extend: boolean): CellRange {
  const clamp = (v: number, n: number) => Math.max(0, Math.min(n - 1, v));
  const row = clamp(r.focus.row + dRow, rows);
  if (r.wholeRows) {
    if (dRow === 0) return r;
    return extend ? { ...r, focus: { ...r.focus, row } } : rowRange(row, columns);
  }
  const col = clamp(r.focus.col + dCol, columns);
  return extend ? { ...r, focus: { row, col } } : cellRange(row, col);
}

/// What a whole-row copy (row, CSV, JSON, INSERT) takes for a click on row `at`: the
/// selection when it holds that row (its columns, all of them when whole rows were
/// picked), else that one row.
export function copySpan(r: CellRange | null, at: number, columns: number): Bounds {
  const all = { top: at, bottom: at, left: 0, right: Math.max(0, columns - 1) };
  if (!r || isSingleCell(r)) return all;
  const b = bounds(r);
  if (at < b.top || at > b.bottom) return all;
  return r.wholeRows ? { ...b, left: 0, right: all.right } : { ...b, right: Math.min(b.right, all.right) };
}

/// The selection as the clipboard takes it: one cell is its value as it stands (NULL
/// copies as nothing), several are tab-separated rows like a whole-row copy, with the
/// selected columns' names first when asked. Rows not at hand are skipped.
export function selectionText(r: CellRange, columns: ResultColumn[], row: (index: number) => Cell[] | undefined, header = false): string {
  const b = bounds(r);
  const right = Math.min(b.right, columns.length - 1);
  if (isSingleCell(r) && !header) {
    const v = row(b.top)?.[b.left];
    return v === null || v === undefined ? '' : cellText(v);
  }
  const lines: string[] = [];
  if (header) lines.push(columns.slice(b.left, right + 1).map((c) => tsvCell(c.name)).join('\t'));
  for (let i = b.top; i <= b.bottom; i++) {
    const cells = row(i);
    if (!cells) continue;
    lines.push(cells.slice(b.left, right + 1).map(tsvCell).join('\t'));
  }
  return lines.join('\n');
}

/// Every row (Ctrl+A), with the focus on the first so the view stays where it is.
export const allRows = (rows: number, columns: number): CellRange =>
  ({ anchor: { row: Math.max(0, rows - 1), col: 0 }, focus: { row: 0, col: Math.max(0, columns - 1) }, wholeRows: true });
