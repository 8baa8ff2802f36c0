import { describe, expect, it } from 'vitest';
import { findLastPage, guessLastPage, totalAfterPage, totalText } from './paging';

/// A table of `rows` rows paged by `size`: each fetch answers how many rows that page holds.
function table(rows: number, size: number) {
  const asked: number[] = [];
  const fetch = async (page: number) => {
    asked.push(page);
    if (page < 0) throw new Error(`page ${page} asked`);
    return { rows: Math.max(0, Math.min(size, rows - page * size)), page };
  };
  return { fetch, asked };
}

describe('the last page', () => {
  it.each([
    // rows in the table, page size, the total the guess came from (null: none), the last page, its rows
    { rows: 0, size: 100, total: null, last: 0, inLast: 0 },
    { rows: 0, size: 100, total: 5000, last: 0, inLast: 0 },
    { rows: 1, size: 100, total: null, last: 0, inLast: 1 },
    { rows: 100, size: 100, total: null, last: 0, inLast: 100 },
    { rows: 101, size: 100, total: null, last: 1, inLast: 1 },
    { rows: 100_000, size: 500, total: 100_000, last: 199, inLast: 500 },
    { rows: 100_000, size: 500, total: null, last: 199, inLast: 500 },
    // An estimate too low (rows added since the statistics), too high (rows deleted), or PostgreSQL's 0.
    { rows: 100_037, size: 100, total: 100_000, last: 1000, inLast: 37 },
    { rows: 99_950, size: 100, total: 100_000, last: 999, inLast: 50 },
    { rows: 250, size: 100, total: 1_000_000, last: 2, inLast: 50 },
    { rows: 100_000, size: 100, total: 0, last: 999, inLast: 100 },
    { rows: 12_345, size: 1000, total: 3, last: 12, inLast: 345 },
  ])('$rows rows by $size, guessed from $total: page $last with $inLast rows', async ({ rows, size, total, last, inLast }) => {
    const t = table(rows, size);
    const guess = guessLastPage(total === null ? null : { count: total, exact: false }, size);
    const found = await findLastPage(t.fetch, (r) => r.rows, size, guess);
    expect([found.page, found.result.rows, found.result.page]).toEqual([last, inLast, last]);
    // Each page is asked once, and the search grows with the log of the pages, real or guessed.
    expect(new Set(t.asked).size).toBe(t.asked.length);
    expect(t.asked.length).toBeLessThanOrEqual(2 + 2 * Math.ceil(Math.log2(Math.max(rows, total ?? 0) / size + 2)));
  });

  it('with a right count asks at most the page it names and the one after', async () => {
    for (const [rows, size] of [[100_000, 500], [99_999, 500], [7, 100]]) {
      const t = table(rows, size);
      await findLastPage(t.fetch, (r) => r.rows, size, guessLastPage({ count: rows, exact: true }, size));
      expect(t.asked.length).toBeLessThanOrEqual(2);
    }
  });

  it('passes a failed fetch on', async () => {
    const fail = async (p: number) => { if (p > 3) throw new Error('connection lost'); return { rows: 100 }; };
    await expect(findLastPage(fail, (r) => r.rows, 100, 0)).rejects.toThrow('connection lost');
  });
});

describe('the row total', () => {
  it.each([
    // what was known, the page shown (from 0), its size and rows, what is known after
    { known: null, page: 0, size: 100, rows: 42, after: { count: 42, exact: true } },
    { known: { count: 5000, exact: false }, page: 2, size: 100, rows: 7, after: { count: 207, exact: true } },
    { known: { count: 5000, exact: false }, page: 2, size: 100, rows: 100, after: { count: 5000, exact: false } },
    // A count the rows shown prove wrong is dropped, not shown.
    { known: { count: 0, exact: false }, page: 0, size: 100, rows: 100, after: null },
    { known: { count: 150, exact: true }, page: 3, size: 100, rows: 100, after: null },
    { known: null, page: 4, size: 100, rows: 0, after: { count: 400, exact: true } },
    { known: null, page: 0, size: 100, rows: 0, after: { count: 0, exact: true } },
  ])('page $page with $rows rows after $known', ({ known, page, size, rows, after }) => {
    expect(totalAfterPage(known, page, size, rows)).toEqual(after);
  });

  it.each([
    [{ count: 100_000, exact: true }, '100,000 rows'],
    [{ count: 100_000, exact: false }, '≈ 100,000 rows'],
    [{ count: 1, exact: true }, '1 row'],
    [{ count: 0, exact: true }, '0 rows'],
  ])('%j reads "%s"', (total, text) => {
    expect(totalText(total)).toBe(text);
  });
});
