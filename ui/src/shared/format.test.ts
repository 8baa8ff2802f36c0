import { describe, expect, it } from 'vitest';
import { countText, formatBytes } from './format';
import { summary } from '../views/mongodb/documents';

describe('file sizes', () => {
  it.each([
    [0, '0 bytes'],
    [1023, '1023 bytes'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [5 * 1024 * 1024, '5.0 MiB'],
    [1024 ** 4 * 3, '3.0 TiB'],
    [1024 ** 5, '1024.0 TiB'],
    [-1, ''],
    [Number.NaN, ''],
    // A size the core did not send.
    [undefined, ''],
    [null, ''],
  ])('%s', (n, want) => {
    expect(formatBytes(n)).toBe(want);
  });
});

describe('counts with their noun', () => {
  it.each<[number, string, string | undefined, string]>([
    [1, 'key', undefined, '1 key'],
    [0, 'key', undefined, '0 keys'],
    [2, 'field', undefined, '2 fields'],
    [1234567, 'row', undefined, '1,234,567 rows'],
    [1, 'entry', 'entries', '1 entry'],
    [3, 'entry', 'entries', '3 entries'],
  ])('%s %s', (n, one, many, want) => {
    expect(countText(n, one, many)).toBe(want);
  });

  it('names a document\'s object by its fields, one as one', () => {
    expect(summary({ a: 1 })).toBe('Object (1 field)');
    expect(summary({ a: 1, b: 2 })).toBe('Object (2 fields)');
    expect(summary([1, 2])).toBe('Array (2)');
  });
});
