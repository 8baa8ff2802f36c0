import { describe, expect, it } from 'vitest';
import { contentWidth, initialWidth, MAX_GUESS } from './columns';

// One pixel per character keeps the figures readable.
const measure = (t: string) => t.length * 8;

describe('the first width of a column', () => {
  it.each([
    ['a short name over long values widens to show them', 'id', ['2026-12-28 10:00:00.123456'], 26 * 8 + 20],
    ['values narrower than the name keep the name\'s guess', 'customer_reference', ['7', '42'], initialWidth('customer_reference')],
    ['no rows keep the name\'s guess', 'id', [], initialWidth('id')],
    ['a very long value stops at the guess limit', 'note', ['x'.repeat(500)], MAX_GUESS],
  ])('%s', (_what, name, values, width) => {
    expect(contentWidth(name, values, measure)).toBe(width);
  });

  it('the widest of the values decides, wherever it stands', () => {
    expect(contentWidth('n', ['1', '123456789012', '12'], measure)).toBe(12 * 8 + 20);
  });
});
