// Which rows a virtualised list draws: those in view plus a small margin, never more.

export interface VisibleRange {
  first: number;
  last: number;  // exclusive
  offset: number;  // pixel top of `first`
}

export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 8): VisibleRange {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0, offset: 0 };
  const top = Math.max(0, scrollTop);
  const shown = Math.ceil(Math.max(0, viewport) / rowHeight) + 2 * overscan + 1;
  // Scrolled past the end (the rows shrank under the view): draw the last rows, not an empty gap.
  const first = Math.max(0, Math.min(count - shown, Math.floor(top / rowHeight) - overscan));
  const last = Math.min(count, first + shown);
  return { first, last, offset: first * rowHeight };
}

/// A cell's text as the grid shows it.
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}
