// Which rows a virtualised list draws: those in view plus a small margin, never more.

export interface VisibleRange {
  first: number;
  last: number;  // exclusive
  offset: number;  // pixel top of `first`
}

/// How many rows a viewport of this height can show at once, margins included.
export function poolSize(viewport: number, rowHeight: number, overscan = 8): number {
  if (rowHeight <= 0) return 0;
  return Math.ceil(Math.max(0, viewport) / rowHeight) + 2 * overscan + 1;
}

export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 8): VisibleRange {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0, offset: 0 };
  const top = Math.max(0, scrollTop);
  const shown = poolSize(viewport, rowHeight, overscan);
  // Scrolled past the end (the rows shrank under the view): draw the last rows, not an empty gap.
  const first = Math.max(0, Math.min(count - shown, Math.floor(top / rowHeight) - overscan));
  const last = Math.min(count, first + shown);
  return { first, last, offset: first * rowHeight };
}

/// The rows of `range` laid out over a fixed pool of `size` slots: entry s is the row
/// slot s shows, or -1. A row keeps its slot for as long as it stays in range, so a
/// scroll only refills the slots whose rows left the view, and the slots' order never
/// changes (their elements are reused in place, never moved).
export function rowSlots(range: VisibleRange, size: number): number[] {
  const slots = new Array<number>(Math.max(0, size)).fill(-1);
  if (size <= 0) return slots;
  const last = Math.min(range.last, range.first + size);
  for (let i = range.first; i < last; i++) slots[i % size] = i;
  return slots;
}

/// A cell's text as the grid shows it (a cell marked with its active type as its value).
export function cellText(value: unknown): string {
  if (value === null || value === undefined) return 'NULL';
  if (typeof value === 'string') return value;
  if (typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 2 && '$value' in value &&
      typeof (value as { $type?: unknown }).$type === 'string') {
    return cellText((value as { $value: unknown }).$value);
  }
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return JSON.stringify(value);
}
