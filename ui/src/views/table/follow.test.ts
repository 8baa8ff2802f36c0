import { describe, expect, it } from 'vitest';
import type { ResultColumn } from '../../client/api';
import { countText } from '../../shared/format';
import { indexOfKey } from './TableView';

const col = (name: string, primaryKey = false): ResultColumn => ({ name, type: 'INTEGER', nullable: !primaryKey, primaryKey });

describe('the row a selection follows after the rows load again', () => {
  // Rows as they came back after an insert of id 15 before the selected id 20.
  const rows = [[10, 'a'], [15, 'new'], [20, 'b'], [30, 'c']];
  const at = (i: number) => rows[i];
  const single = [col('id', true), col('name')];

  it.each([
    { name: 'moved down by the new row', key: { id: 20 }, from: 0, found: 2 },
    { name: 'not among the rows (deleted elsewhere)', key: { id: 25 }, from: 0, found: -1 },
    { name: 'looked for past the rows already scanned', key: { id: 10 }, from: 1, found: -1 },
    { name: 'a key as text matches no number', key: { id: '20' }, from: 0, found: -1 },
  ])('$name', ({ key, from, found }) => {
    expect(indexOfKey(single, key, rows.length, at, from)).toBe(found);
  });

  it('matches every column of a composite key, and finds nothing in a table without one', () => {
    const lines = [[1, 'a', 5], [1, 'b', 6], [2, 'a', 7]];
    const composite = [col('order', true), col('line', true), col('qty')];
    expect(indexOfKey(composite, { order: 1, line: 'b' }, 3, (i) => lines[i])).toBe(1);
    expect(indexOfKey(composite, { order: 2, line: 'b' }, 3, (i) => lines[i])).toBe(-1);
    expect(indexOfKey([col('id'), col('name')], { id: 20 }, rows.length, at)).toBe(-1);
  });

  it('skips rows not loaded yet, and a NULL key cell matches only NULL', () => {
    const gaps = [undefined, [null, 'x'], [3, 'y']];
    expect(indexOfKey(single, { id: null }, 3, (i) => gaps[i] as never)).toBe(1);
    expect(indexOfKey(single, { id: 3 }, 3, (i) => gaps[i] as never)).toBe(2);
  });
});

describe('counts read as words', () => {
  it.each([
    [0, '0 rows'], [1, '1 row'], [2, '2 rows'], [1000, '1,000 rows'], [1001, '1,001 rows'],
  ])('%d', (n, text) => {
    expect(countText(n, 'row')).toBe(text);
  });
});
