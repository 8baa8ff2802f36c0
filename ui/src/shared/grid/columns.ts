// Column widths of the grid: the first guess from the name and the first rows, a drag
// of the header's edge, and the fit to the content on a double-click.

export const MIN_COLUMN = 40;
export const MAX_FIT = 600;
// The header's padding, and room for a sort arrow and the key badge.
const HEAD_EXTRA = 40;
// Padding, the border and a pixel for rounding.
const CELL_PADDING = 20;

// The widest a first guess makes a column: longer values are for a drag or a fit.
export const MAX_GUESS = 320;

/// The first guess before any row is at hand, from the header alone.
export function initialWidth(name: string): number {
  return Math.min(MAX_GUESS, Math.max(90, name.length * 9 + 40));
}

/// The first width once rows are at hand: the header's guess, widened to show the
/// first rows' values whole, up to MAX_GUESS.
export function contentWidth(header: string, values: Iterable<string>, measure: (text: string) => number): number {
  let widest = initialWidth(header);
  for (const v of values) widest = Math.max(widest, measure(v) + CELL_PADDING);
  return Math.min(MAX_GUESS, Math.ceil(widest));
}

/// The width after dragging the edge `dx` pixels from where it was.
export function draggedWidth(start: number, dx: number): number {
  return Math.max(MIN_COLUMN, Math.round(start + dx));
}

/// The width that shows the header and every given value whole, up to MAX_FIT.
export function fitWidth(header: string, values: Iterable<string>, measure: (text: string) => number): number {
  let widest = measure(header) + HEAD_EXTRA;
  for (const v of values) widest = Math.max(widest, measure(v) + CELL_PADDING);
  return Math.min(MAX_FIT, Math.max(MIN_COLUMN, Math.ceil(widest)));
}
