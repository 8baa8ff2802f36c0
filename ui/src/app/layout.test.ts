import { describe, expect, it } from 'vitest';
import { DEFAULT_LAYOUT, editorShare, readLayout, sidebarWidth } from './layout';
import { draggedWidth, fitWidth, MAX_FIT, MIN_COLUMN } from '../shared/grid/columns';

describe('the kept layout', () => {
  it.each([
    ['nothing kept', null, DEFAULT_LAYOUT],
    ['not JSON', '{sidebar', DEFAULT_LAYOUT],
    ['a number', '42', DEFAULT_LAYOUT],
    ['both kept', '{"sidebar":333,"editor":0.6}', { sidebar: 333, editor: 0.6 }],
    ['out of range both ways', '{"sidebar":5000,"editor":0.01}', { sidebar: 640, editor: 0.15 }],
    ['wrong types', '{"sidebar":"wide","editor":null}', DEFAULT_LAYOUT],
  ])('%s', (_, text, expected) => {
    expect(readLayout(text)).toEqual(expected);
  });

  it.each([
    [150, 1400, 200],
    [300.4, 1400, 300],
    [900, 1400, 640],
    // A narrow window keeps 360 px for the tabs.
    [600, 900, 540],
    [600, 400, 200],
  ])('a sidebar dragged to %d px in a %d px window is %d px', (px, win, expected) => {
    expect(sidebarWidth(px, win)).toBe(expected);
  });

  it.each([
    [300, 600, 0.5],
    [10, 600, 0.15],
    [590, 600, 0.85],
    [100, 0, DEFAULT_LAYOUT.editor],
  ])('the split at %d of %d px gives the editor %d', (y, h, expected) => {
    expect(editorShare(y, h)).toBe(expected);
  });
});

describe('column widths', () => {
  const measure = (s: string) => s.length * 8;
  it('a drag never makes a column narrower than the minimum', () => {
    expect([draggedWidth(120, 35.6), draggedWidth(120, -500)]).toEqual([156, MIN_COLUMN]);
  });
  it.each([
    ['the widest value', 'id', ['1', '123456789012'], 12 * 8 + 20],
    ['the header when the values are short', 'a_long_column_name', ['x'], 18 * 8 + 40],
    ['capped for huge values', 'body', ['x'.repeat(500)], MAX_FIT],
    ['the minimum for nothing', '', [], MIN_COLUMN],
  ])('fits %s', (_, header, values, expected) => {
    expect(fitWidth(header, values, measure)).toBe(expected);
  });
});
