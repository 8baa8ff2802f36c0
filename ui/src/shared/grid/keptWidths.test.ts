import { describe, expect, it } from 'vitest';
import { KEPT_TABLES, keepWidths, readKeptWidths, tableWidthKey } from './keptWidths';

describe('column widths kept per table', () => {
  it('tells apart tables whose parts would run together as plain text', () => {
    const keys = [
      tableWidthKey('c1', 'db', 'a.b', 'c'),
      tableWidthKey('c1', 'db', 'a', 'b.c'),
      tableWidthKey('c1', 'db', null, 'a.b.c'),
      tableWidthKey('c1', 'db/x', null, 't'),
      tableWidthKey('c1/db', 'x', null, 't'),
    ];
    expect(new Set(keys).size).toBe(keys.length);
  });

  it.each([
    ['nothing stored', null, {}],
    ['not JSON', '{oops', {}],
    ['a list instead of a map', '[1,2]', {}],
    ['bad widths are dropped, good ones kept', '{"t":{"a":120.4,"b":"wide","c":-3,"d":null},"u":"x","v":{}}', { t: { a: 120 } }],
  ])('reads back %s', (_what, text, expected) => {
    expect(readKeptWidths(text)).toEqual(expected);
  });

  it('keeps the newest tables only, the one just sized among them', () => {
    let kept = {};
    for (let i = 0; i < KEPT_TABLES; i++) kept = keepWidths(kept, `t${i}`, { a: 100 + i });
    kept = keepWidths(kept, 't0', { a: 99 });
    kept = keepWidths(kept, 'new', { b: 50 });
    const keys = Object.keys(kept);
    expect(keys.length).toBe(KEPT_TABLES);
    expect(keys).not.toContain('t1');
    expect(keys.slice(-2)).toEqual(['t0', 'new']);
    expect(kept).toMatchObject({ t0: { a: 99 }, new: { b: 50 } });
  });

  it('an empty set of widths forgets the table and survives a round trip', () => {
    const kept = keepWidths(keepWidths({}, 'a', { x: 80 }), 'b', { y: 90 });
    expect(keepWidths(kept, 'a', {})).toEqual({ b: { y: 90 } });
    expect(readKeptWidths(JSON.stringify(kept))).toEqual(kept);
  });
});
