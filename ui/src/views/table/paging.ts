// A paged table's row total and its last page. The total is the engine's count (exact
// where the engine counts, an estimate elsewhere) until the rows themselves tell: a page
// that comes back short ends the table, so the total is exact from then on. The last
// page is always found among the real rows, whatever the estimate said.
import type { EngineType } from '../../client/api';
import { formatCount } from '../../shared/format';

export interface RowTotal {
  count: number;
  exact: boolean;
}

/// Engines whose table count is a COUNT(*), not statistics.
const COUNTING_ENGINES: EngineType[] = ['sqlite'];

export function countIsExact(engine: EngineType): boolean {
  return COUNTING_ENGINES.includes(engine);
}

/// "100,000 rows", or "≈ 100,000 rows" for an estimate; "1 row" alone.
export function totalText(total: RowTotal): string {
  return `${total.exact ? '' : '≈ '}${formatCount(total.count)} ${total.count === 1 ? 'row' : 'rows'}`;
}

/// Pages a total fills: an empty table still shows one (empty) page.
export function pageCount(count: number, size: number): number {
  return Math.max(1, Math.ceil(count / size));
}

/// What the rows of page `page` (from 0) say about the total, given what was known: a
/// short (or empty) page ends the table; a full one proves at least that many rows, so a
/// count below it is dropped rather than shown wrong (PostgreSQL estimates 0 rows for a
/// table never analysed).
export function totalAfterPage(known: RowTotal | null, page: number, size: number, rows: number): RowTotal | null {
  const seen = page * size + rows;
  if (rows < size) return { count: seen, exact: true };
  return known && known.count >= seen ? known : null;
}

/// Where the user's Last lands first: the last page by the total, when one is known.
export function guessLastPage(total: RowTotal | null, size: number): number {
  return total ? pageCount(total.count, size) - 1 : 0;
}

/// Finds the last page holding rows (from 0) by asking for pages: from the guess up in
/// growing steps while pages come back full, down while they come back empty, then
/// halving between a page with rows and an empty one. An empty table's last page is 0.
/// `rowsOf` reads how many rows a fetched page holds; the pages fetched are returned with
/// the last, so the caller shows it without asking again.
export async function findLastPage<T>(fetch: (page: number) => Promise<T>, rowsOf: (page: T) => number, size: number, guess: number)
  : Promise<{ page: number; result: T }> {
  const seen = new Map<number, T>();
  const get = async (p: number) => {
    let r = seen.get(p);
    if (r === undefined) { r = await fetch(p); seen.set(p, r); }
    return rowsOf(r);
  };
  const done = (p: number) => ({ page: p, result: seen.get(p)! });
  let lo: number;  // a page known to hold rows
  let hi: number;  // a page known to be empty, above lo
  const start = Math.max(0, Math.floor(guess));
  const n = await get(start);
  if (n > 0 && n < size) return done(start);
  if (n === size) {
    lo = start;
    for (let step = 1; ; step *= 2) {
      const q = lo + step;
      const m = await get(q);
      if (m === 0) { hi = q; break; }
      if (m < size) return done(q);
      lo = q;
    }
  } else {
    if (start === 0) return done(0);
    hi = start;
    for (let step = 1; ; step *= 2) {
      const q = Math.max(0, hi - step);
      const m = await get(q);
      if (m > 0) {
        if (m < size) return done(q);
        lo = q;
        break;
      }
      hi = q;
      if (q === 0) return done(0);
    }
  }
  while (hi - lo > 1) {
    const mid = Math.floor((lo + hi) / 2);
    const m = await get(mid);
    if (m === 0) hi = mid;
    else if (m < size) return done(mid);
    else lo = mid;
  }
  return done(lo);
}
