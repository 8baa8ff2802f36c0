import { describe, expect, it } from 'vitest';
import type { Cell, ResultColumn } from '../../client/api';
import { editable, editedCell, editorText } from './cellEdit';

// Cells as the engines send them, marked storage classes included.
const cells: Cell[] = [
  null, '', 'NULL', 'text', '42', 42, 2.5, -0, true, false,
  { $blob: 'AP8Q' }, { $blob: '' }, { $text: 'plain' }, { $text: 'ca\ufffd', $bytes: 'Y2H/' }, { $real: '1e999' },
  { a: 1, b: [1, 2] }, [1, 2], { $type: 'String', $value: 'inf' }, { $type: 'Array(Int64)', $value: '[1,2]' },
];

describe('a cell editor', () => {
  it.each(cells.map((c) => [JSON.stringify(c), c]))('closed on the text it opened with, writes nothing for %s', (_, cell) => {
    expect(editedCell(cell, editorText(cell))).toBeUndefined();
    expect(editedCell(cell, editorText(cell), true)).toBeUndefined();
  });

  it('opens a marked value on its content', () => {
    expect(editorText({ $blob: 'AP8Q' })).toBe('AP8Q');
    expect(editorText({ $text: 'plain' })).toBe('plain');
    expect(editorText({ $real: '-1e999' })).toBe('-1e999');
    expect(editorText({ $type: 'String', $value: '1.5' })).toBe('1.5');
    expect(editorText(null)).toBe('');
  });

  it.each<[string, Cell, string, boolean, Cell]>([
    ['a blob stays a blob', { $blob: 'AP8Q' }, 'AAEC', false, { $blob: 'AAEC' }],
    ['a marked text stays text', { $text: 'plain' }, 'QQ==', false, { $text: 'QQ==' }],
    ['a text not UTF-8 is replaced by what was typed', { $text: 'ca\ufffd', $bytes: 'Y2H/' }, 'café', false, 'café'],
    ['a text typed over a typed cell is read anew', { $type: 'String', $value: '1.5' }, '2.5', false, '2.5'],
    ['NULL alone is SQL NULL', 'x', 'NULL', false, null],
    ['null in lower case is text', 'x', 'null', false, 'null'],
    ['a number kept where cells keep their class', 42, '43', true, 43],
    ['a fraction too', 2.5, '-0.125', true, -0.125],
    ['text typed over a number is text', 42, 'forty', true, 'forty'],
    ['digits past 2^53 go as typed', 42, '9007199254740993', true, '9007199254740993'],
    ['elsewhere the typed text goes to the engine', 42, '43', false, '43'],
  ])('%s', (_, original, text, keepNumbers, written) => {
    expect(editedCell(original, text, keepNumbers)).toEqual(written);
  });

  it('an empty editor over NULL writes nothing, Set NULL over NULL neither', () => {
    expect(editedCell(null, '')).toBeUndefined();
    expect(editedCell(null, 'NULL')).toBeUndefined();
  });

  it('is offered for every column but one the core marks read-only', () => {
    const column = (editability?: string): ResultColumn => ({ name: 'c', type: 't', nullable: true, primaryKey: false, editability });
    expect(editable(column('native'))).toBe(true);
    expect(editable(column('degraded'))).toBe(true);
    expect(editable(column(undefined))).toBe(true);
    expect(editable(column('readonly'))).toBe(false);
    expect(editable(undefined)).toBe(false);
  });
});
