import { describe, expect, it } from 'vitest';
import type { Cell, ResultColumn } from '../../client/api';
import { rowsAsText } from './copy';
import { cellRange, CellRange, copySpan, extendTo, moveFocus, rowRange, selectionText } from './selection';

const col = (name: string): ResultColumn => ({ name, type: '', nullable: true, primaryKey: false });
const columns = [col('id'), col('name'), col('note'), col('score')];
const data: Cell[][] = [
  [1, 'Ada', null, 9.5],
  [2, 'Brook', 'two\tparts', 7],
  [3, 'Cy', 'line\nbreak', null],
];
const row = (i: number) => data[i];
const from = (r: number, c: number, to: [number, number]) => extendTo(cellRange(r, c), to[0], to[1]);

describe('copying the picked cells', () => {
  it.each<[string, CellRange, boolean, string]>([
    ['one cell: its value as it stands', cellRange(1, 2), false, 'two\tparts'],
    ['one NULL cell: nothing, like a NULL in a copied row', cellRange(0, 2), false, ''],
    ['one number cell', cellRange(0, 3), false, '9.5'],
    ['a rectangle dragged down and right', from(0, 1, [1, 2]), false, 'Ada\t\nBrook\ttwo parts'],
    ['the same rectangle picked from its far corner', from(1, 2, [0, 1]), false, 'Ada\t\nBrook\ttwo parts'],
    ['a column of cells', from(2, 0, [0, 0]), false, '1\n2\n3'],
    ['with the picked columns\' names first', from(1, 1, [2, 3]), true, 'name\tnote\tscore\nBrook\ttwo parts\t7\nCy\tline break\t'],
    ['one cell with its header', cellRange(2, 1), true, 'name\nCy'],
  ])('%s', (_, range, header, text) => {
    expect(selectionText(range, columns, row, header)).toBe(text);
  });

  it('whole rows copy exactly as the row copy does', () => {
    const rows = extendTo(rowRange(0, columns.length), 2, 0);
    expect(selectionText(rows, columns, row)).toBe(rowsAsText('tsv', columns, data));
    expect(selectionText(rowRange(1, columns.length), columns, row, true)).toBe(rowsAsText('tsv-header', columns, [data[1]]));
  });

  it('skips rows that are not at hand instead of writing empty lines', () => {
    expect(selectionText(from(0, 0, [2, 1]), columns, (i) => (i === 1 ? undefined : data[i]))).toBe('1\tAda\n3\tCy');
  });
});

describe('moving and growing the picked cells with the keys', () => {
  const n = { rows: 3, cols: 4 };
  it.each<[string, CellRange, [number, number], boolean, CellRange]>([
    ['an arrow moves the one cell', cellRange(1, 1), [0, 1], false, cellRange(1, 2)],
    ['Shift+arrow grows from the anchor', cellRange(1, 1), [1, 0], true, from(1, 1, [2, 1])],
    ['Shift+arrows grow both ways', from(1, 1, [2, 1]), [0, -1], true, from(1, 1, [2, 0])],
    ['an arrow without Shift drops the rectangle at the focus', from(0, 0, [2, 2]), [-1, 0], false, cellRange(1, 2)],
    ['the grid\'s edges hold the focus', cellRange(2, 3), [1, 1], true, cellRange(2, 3)],
    ['Page Up stops at the first row', cellRange(2, 0), [-20, 0], false, cellRange(0, 0)],
    ['whole rows move as rows', rowRange(0, 4), [1, 0], false, rowRange(1, 4)],
    ['Shift+Down grows whole rows', rowRange(0, 4), [1, 0], true, extendTo(rowRange(0, 4), 1, 3)],
    ['left and right leave whole rows as they are', rowRange(1, 4), [0, -1], true, rowRange(1, 4)],
  ])('%s', (_, start, [dr, dc], extend, expected) => {
    expect(moveFocus(start, dr, dc, n.rows, n.cols, extend)).toEqual(expected);
  });
});

describe('what a row copy takes', () => {
  it.each<[string, CellRange | null, number, { top: number; bottom: number; left: number; right: number }]>([
    ['nothing selected: the clicked row', null, 3, { top: 3, bottom: 3, left: 0, right: 4 }],
    ['one cell selected: the clicked row', cellRange(3, 2), 3, { top: 3, bottom: 3, left: 0, right: 4 }],
    ['rows picked by their numbers, clicked inside', { ...rowRange(5, 5), anchor: { row: 2, col: 0 } }, 4, { top: 2, bottom: 5, left: 0, right: 4 }],
    ['cells picked, clicked inside: their columns', { anchor: { row: 1, col: 1 }, focus: { row: 3, col: 2 }, wholeRows: false }, 2, { top: 1, bottom: 3, left: 1, right: 2 }],
    ['a click outside the selection: that row', { anchor: { row: 1, col: 1 }, focus: { row: 3, col: 2 }, wholeRows: false }, 7, { top: 7, bottom: 7, left: 0, right: 4 }],
  ])('%s', (_what, picked, at, want) => {
    expect(copySpan(picked, at, 5)).toEqual(want);
  });
});
