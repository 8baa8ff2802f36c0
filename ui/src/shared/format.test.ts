import { describe, expect, it } from 'vitest';
import { formatBytes } from './format';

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
