// Column widths of the grid: the first guess from the name, a drag of the header's
// edge, and the fit to the content on a double-click.

export const MIN_COLUMN = 40;
export const MAX_FIT = 600;
// The header's padding, and room for a sort arrow and the key badge.
const HEAD_EXTRA = 40;
// Padding, the border and a pixel for rounding.
const CELL_PADDING = 20;

export function initialWidth(name: string): number {
  return Math.min(320, Math.max(90, name.length * 9 + 40));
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
