import { describe, expect, it } from 'vitest';
import { corePage, deletePrompt, hasNextPage } from './TableView';

describe('paging a sorted or filtered table', () => {
  // The core skips (page - 1) * size rows for page >= 1, and treats 0 as 1.
  const offsetInCore = (page: number, size: number) => (page > 0 ? (page - 1) * size : 0);

  it('asks the core for each page once, in order, down to the last one', () => {
    const size = 3;
    const offsets = [0, 1, 2].map((i) => offsetInCore(corePage(i), size));
    expect(offsets).toEqual([0, 3, 6]);
  });

  it.each([
    ['a full page with more after it', 3, 3, false, true],
    ['a short page is the last', 3, 1, false, false],
    ['an empty page is the last', 3, 0, false, false],
    ['a full page once the next came back empty', 3, 3, true, false],
  ])('%s', (_, size, rows, endSeen, next) => expect(hasNextPage(size, rows, endSeen)).toBe(next));
});

describe('the delete prompt', () => {
  it('names the row by its whole key', () => {
    expect(deletePrompt('public.orders', { customer_id: 7, line: 'a' })).toBe('Delete the row of public.orders where customer_id = 7 and line = a?');
    expect(deletePrompt('t', { id: null })).toBe('Delete the row of t where id = NULL?');
  });
});
