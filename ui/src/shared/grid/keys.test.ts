import { describe, expect, it } from 'vitest';
import type { ResultColumn } from '../../client/api';
import { editorKey, gridKey, KeyLike, offersSetNull } from './keys';
import { allRows, bounds, selectionText } from './selection';

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });

describe('keys on a grid', () => {
  it.each<[string, KeyLike, ReturnType<typeof gridKey>]>([
    ['Enter opens the editor on the cell as it is', key('Enter'), { kind: 'edit' }],
    ['F2 too', key('F2'), { kind: 'edit' }],
    ['a letter opens it with that letter', key('x'), { kind: 'edit', seed: 'x' }],
    ['a shifted character is the character typed', key('Q', { shiftKey: true }), { kind: 'edit', seed: 'Q' }],
    ['a digit', key('7'), { kind: 'edit', seed: '7' }],
    ['a character beyond the basic plane is one character', key('😀'), { kind: 'edit', seed: '😀' }],
    ['Delete offers Set NULL', key('Delete'), { kind: 'menu', at: 'Set NULL' }],
    ['Shift+F10 opens the menu', key('F10', { shiftKey: true }), { kind: 'menu' }],
    ['the Menu key opens it', key('ContextMenu'), { kind: 'menu' }],
    ['Ctrl+A selects the rows', key('a', { ctrlKey: true }), { kind: 'select-all' }],
    ['Ctrl+A with Caps Lock', key('A', { ctrlKey: true }), { kind: 'select-all' }],
    ['a shortcut is not typing', key('t', { ctrlKey: true }), null],
    ['nor is Alt with a letter (the menus)', key('e', { altKey: true }), null],
    ['named keys are not typing', key('Tab'), null],
    ['F10 alone is the window\'s', key('F10'), null],
    ['Shift+Enter is left alone', key('Enter', { shiftKey: true }), null],
    ['Escape is left to the view', key('Escape'), null],
    ['a space does not open the editor', key(' '), null],
  ])('%s', (_, e, action) => {
    expect(gridKey(e)).toEqual(action);
  });
});

describe('keys in a cell editor', () => {
  it.each<[string, KeyLike, ReturnType<typeof editorKey>]>([
    ['Enter stores and moves down', key('Enter'), { kind: 'store', move: [1, 0] }],
    ['Tab stores and moves right', key('Tab'), { kind: 'store', move: [0, 1] }],
    ['Shift+Tab stores and moves left', key('Tab', { shiftKey: true }), { kind: 'store', move: [0, -1] }],
    ['Escape leaves the cell as it was', key('Escape'), { kind: 'cancel' }],
    ['a letter is typed into the text', key('a'), null],
    ['Ctrl+Tab belongs to the window', key('Tab', { ctrlKey: true }), null],
  ])('%s', (_, e, action) => {
    expect(editorKey(e)).toEqual(action);
  });
});

describe('where Set NULL is offered', () => {
  const col = (nullable: boolean, editability?: string): ResultColumn => ({ name: 'c', type: 'TEXT', nullable, primaryKey: false, editability });
  it.each<[string, ResultColumn | undefined, Parameters<typeof offersSetNull>[1], boolean]>([
    ['a value in a column that takes NULL', col(true), 'Ada', true],
    ['a field the document lacks', col(true), undefined, true],
    ['a column declared NOT NULL', col(false), 'Ada', false],
    ['a cell already NULL', col(true), null, false],
    ['a column the engine computes', col(true, 'readonly'), 'Ada', false],
    ['the row number', undefined, 1, false],
  ])('%s', (_, column, value, offered) => {
    expect(offersSetNull(column, value)).toBe(offered);
  });
});

describe('Ctrl+A', () => {
  it('takes every row and every column, with the focus on the first row', () => {
    const r = allRows(3, 2);
    expect(bounds(r)).toEqual({ top: 0, bottom: 2, left: 0, right: 1 });
    expect(r.focus.row).toBe(0);
    const cols = ['id', 'name'].map((name): ResultColumn => ({ name, type: '', nullable: true, primaryKey: false }));
    const data = [[1, 'Ada'], [2, 'Brook'], [3, null]];
    expect(selectionText(r, cols, (i) => data[i])).toBe('1\tAda\n2\tBrook\n3\t');
  });
});
