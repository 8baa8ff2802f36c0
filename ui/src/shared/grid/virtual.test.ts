import { describe, expect, it } from 'vitest';
import type { ResultColumn } from '../../client/api';
import { rowChanged, RowProps } from './Grid';
import { cellText, poolSize, rowSlots, visibleRange } from './virtual';

describe('rowSlots', () => {
  const view = 900, h = 26, count = 100_000;
  const size = poolSize(view, h);
  const slotsAt = (top: number) => rowSlots(visibleRange(top, view, h, count), size);

  it.each([0, 26, 1300, 123_456, count * h - view, count * h + 5000])('at scrollTop %i every row in range has exactly one slot', (top) => {
    const range = visibleRange(top, view, h, count);
    const slots = rowSlots(range, size);
    expect(slots).toHaveLength(size);
    const shown = slots.filter((i) => i >= 0).sort((a, b) => a - b);
    expect(shown).toEqual(Array.from({ length: range.last - range.first }, (_, k) => range.first + k));
  });

  it.each([1, 3, 10, size - 1, size, 5000])('a scroll of %i rows keeps every row that stays in view in its slot', (rows) => {
    const before = slotsAt(2600);
    const after = slotsAt(2600 + rows * h);
    let kept = 0;
    before.forEach((i, slot) => {
      if (after.includes(i)) { expect(after[slot]).toBe(i); kept++; }
    });
    expect(kept).toBe(Math.max(0, size - rows));
  });

  it('a result shorter than the view fills the first slots in row order', () => {
    expect(rowSlots(visibleRange(0, view, h, 4), size).slice(0, 5)).toEqual([0, 1, 2, 3, -1]);
    expect(rowSlots(visibleRange(0, view, h, 0), size).every((i) => i === -1)).toBe(true);
    expect(rowSlots(visibleRange(0, view, h, 10), 0)).toEqual([]);
  });
});

describe('rowChanged', () => {
  const columns: ResultColumn[] = [{ name: 'id', type: 'INTEGER', nullable: false, primaryKey: true }];
  const base: RowProps = {
    index: 5, cells: [1, 'a', null, { k: [1] }], columns, widths: [90], indexWidth: 48, totalWidth: 138, selected: false, picked: null,
    editing: null, actions: { pick: () => {}, drag: () => {}, edit: () => {} }, onEditInput: () => {}, onEditDone: () => {},
  };

  it.each<[string, Partial<RowProps>, boolean]>([
    ['the same row read afresh', { cells: [1, 'a', null, { k: [1] }], onEditInput: () => {}, onEditDone: () => {} }, false],
    ['another row in the slot', { index: 6 }, true],
    ['cells of the row picked', { picked: '0:1' }, true],
    ['an edited cell', { cells: [1, 'b', null, { k: [1] }] }, true],
    ['a cell turned NULL', { cells: [1, 'a', 'x', { k: [1] }] }, true],
    ['an object cell with other content', { cells: [1, 'a', null, { k: [2] }] }, true],
    ['a number turned text', { cells: ['1', 'a', null, { k: [1] }] }, true],
    ['a shorter row', { cells: [1, 'a', null] }, true],
    ['a row not loaded', { cells: undefined }, true],
    ['selection', { selected: true }, true],
    ['an edit opened on it', { editing: { row: 5, col: 0, value: '1', opened: '1' } }, true],
    ['new columns', { columns: [...columns] }, true],
    ['wider columns', { widths: [120] }, true],
    ['a wider number column', { indexWidth: 60 }, true],
  ])('%s: redrawn %s', (_, change, redrawn) => {
    expect(rowChanged(base, { ...base, ...change })).toBe(redrawn);
  });
});

describe('a cell shown in the grid', () => {
  it.each<[unknown, string]>([
    [null, 'NULL'],
    ['inf', 'inf'],
    [{ $type: 'String', $value: 'inf' }, 'inf'],
    [{ $type: 'Date', $value: null }, 'NULL'],
    [{ $type: 'Int64' }, '{"$type":"Int64"}'],
    [{ a: 1 }, '{"a":1}'],
  ])('%j reads %s', (cell, text) => {
    expect(cellText(cell)).toBe(text);
  });
});
