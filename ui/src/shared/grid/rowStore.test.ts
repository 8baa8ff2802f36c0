import { describe, expect, it } from 'vitest';
import type { Cell } from '../../client/api';
import { isStringArray, RowStore } from './rowStore';

describe('RowStore', () => {
  it('gives back every kind of cell exactly as it arrived', () => {
    const values: Cell[] = [
      null, '', 'text', 'NULL', 'ünïcödé ☃ 😀', 'a\u0000b', '\ud800 lone surrogate', '0', '-0',
      0, -0, 1.5, -2, 1e300, 5e-324, Number.MAX_SAFE_INTEGER, true, false,
      { nested: [1, 'two', null] }, [1, 2],
    ];
    const store = new RowStore();
    store.append([values, ['only one']], ['k1', 'k2']);
    const back = store.get(0)!;
    expect(back).toHaveLength(values.length);
    back.forEach((v, i) => expect(Object.is(v, values[i]) || JSON.stringify(v) === JSON.stringify(values[i]), `cell ${i}: ${String(v)}`).toBe(true));
    expect(typeof back[7]).toBe('string');  // text that looks like a number stays text
    expect(Object.is(back[10], -0)).toBe(true);
    expect(store.get(1)).toEqual(['only one']);
    expect([store.key(0), store.key(1)]).toEqual(['k1', 'k2']);
  });

  it('finds rows across many pages of uneven sizes, in any order', () => {
    const store = new RowStore();
    const sizes = [1, 7, 0, 250, 3, 1000, 2];
    let n = 0;
    for (const size of sizes) {
      store.append(Array.from({ length: size }, (_, i) => [n + i, `row ${n + i}`]), Array.from({ length: size }, (_, i) => `#${n + i}`));
      n += size;
    }
    expect(store.length).toBe(n);
    for (const i of [n - 1, 0, 500, 1, 8, 7, 258, 261, 1262, 3]) {
      expect(store.get(i)).toEqual([i, `row ${i}`]);
      expect(store.key(i)).toBe(`#${i}`);
    }
  });

  it('keeps rows of different widths apart, and pages without keys', () => {
    const store = new RowStore();
    store.append([[], ['a'], ['b', 'c', null], [undefined as unknown as Cell, 'd']]);
    expect([store.get(0), store.get(1), store.get(2)]).toEqual([[], ['a'], ['b', 'c', null]]);
    expect(store.get(3)).toHaveLength(2);
    expect(store.get(3)![0]).toBeUndefined();
    expect(store.key(2)).toBe('');
  });

  it.each([-1, 4, 1.5, Number.NaN])('has no row at %s', (index) => {
    const store = new RowStore();
    store.append([['a'], ['b'], ['c'], ['d']]);
    expect(store.get(index)).toBeUndefined();
    expect(store.key(index)).toBeUndefined();
    expect(store.set(index, 0, 'x')).toBe(false);
  });

  it('an edited cell is what later reads see, and a read-out row cannot change the store', () => {
    const store = new RowStore();
    store.append([[1, 'a'], [2, 'b']]);
    expect(store.set(1, 1, null)).toBe(true);
    expect(store.set(1, 5, 'x')).toBe(false);
    store.get(0)![1] = 'scribbled';
    store.get(1)![0] = 99;
    expect(store.get(0)).toEqual([1, 'a']);
    expect(store.get(1)).toEqual([2, null]);
    store.append([[3, 'c']]);
    expect(store.get(2)).toEqual([3, 'c']);
  });
});

describe('RowStore pages kept as JSON text', () => {
  // Rows whose text trips a scanner that does not track strings, escapes and nesting.
  const tricky: Cell[][] = [
    [1, 'plain', null, true, false],
    ['[', ']', '{', '}', ',', '"', '\\', '\\"', '"]', '\\\\'],
    [{ a: [1, { b: ']' }], rowKeys: ['x'] }, [[], [[]]], '],"rowKeys":['],
    ['ünïcödé ☃ 😀', '\u2028\u2029', '\u0000', '\t\n\r'],
    [-0, 1e300, 5e-324, 12345678901234567890, -1.5],
    [],
  ];

  it('gives back each row exactly as JSON.parse of the whole page would', () => {
    // Spaces between tokens (and inside strings, which is only more text), and a -0 the way the core writes it.
    const text = ' ' + JSON.stringify(tricky).replace('[0,1e+300', '[-0,1e+300').replace(/,/g, ', ') + '\n';
    const store = new RowStore();
    expect(store.appendJson(text, tricky.map((_, i) => `k${i}`))).toBe(true);
    expect(store.length).toBe(tricky.length);
    const whole = JSON.parse(text) as Cell[][];
    whole.forEach((row, i) => {
      expect(store.get(i)).toEqual(row);
      expect(store.key(i)).toBe(`k${i}`);
    });
    expect(Object.is(store.get(4)![0], -0)).toBe(true);
  });

  it('reads keys kept as the JSON text of their array, escapes and all, across pages', () => {
    const keys = [['a:"1"', 'b\\2', '\u2028', ''], ['x', 'y']];
    const store = new RowStore();
    expect(store.appendJson('[[1],[2],[3],[4]]', JSON.stringify(keys[0]))).toBe(true);
    expect(store.appendJson('[[5],[6]]', JSON.stringify(keys[1]))).toBe(true);
    expect(store.appendJson('[[7]]', '[]')).toBe(true);
    // Back and forth between pages, so a key never comes from the wrong page's text.
    for (const i of [0, 4, 1, 5, 3, 6, 2]) expect(store.key(i)).toBe(keys.flat()[i] ?? '');
    expect(store.key(7)).toBeUndefined();
  });

  it('takes pages too big for the kept bounds buffer, between ordinary ones', () => {
    const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => [from + i, `r${from + i}`]);
    const store = new RowStore();
    for (const [from, n] of [[0, 3], [3, 70000], [70003, 2]]) expect(store.appendJson(JSON.stringify(rows(from, n)))).toBe(true);
    expect(store.length).toBe(70005);
    for (const i of [0, 2, 3, 40000, 70002, 70003, 70004]) expect(store.get(i)).toEqual([i, `r${i}`]);
  });

  it('mixes with pages of values, and an edited cell wins over the text', () => {
    const store = new RowStore();
    store.append([[0, 'a'], [1, 'b']], ['0', '1']);
    expect(store.appendJson('[[2,"c"],[3,"d"]]', ['2', '3'])).toBe(true);
    store.append([[4, 'e']], ['4']);
    expect([0, 1, 2, 3, 4].map((i) => store.get(i))).toEqual([[0, 'a'], [1, 'b'], [2, 'c'], [3, 'd'], [4, 'e']]);
    expect(store.set(3, 1, 'edited')).toBe(true);
    expect(store.get(3)).toEqual([3, 'edited']);
    expect(store.get(2)).toEqual([2, 'c']);
    expect(store.get(5)).toBeUndefined();
  });

  it.each([
    ['not an array', '{"a":1}'],
    ['a scalar row', '[[1],2]'],
    ['an object row', '[[1],{"a":1}]'],
    ['text after the array', '[[1]] x'],
    ['an unclosed array', '[[1],[2'],
    ['an unclosed string', '[["abc]]'],
    ['a trailing comma', '[[1],]'],
    ['a leading comma', '[,[1]]'],
    ['two rows with no comma', '[[1][2]]'],
    ['two commas', '[[1],,[2]]'],
    ['empty text', ''],
  ])('refuses %s and adds nothing', (_, text) => {
    const store = new RowStore();
    expect(store.appendJson(text)).toBe(false);
    expect(store.length).toBe(0);
  });

  it('adds nothing for an empty page', () => {
    const store = new RowStore();
    expect(store.appendJson('[]')).toBe(true);
    expect(store.length).toBe(0);
  });
});

describe('isStringArray', () => {
  // What JSON.parse says is the answer; the scanner must agree without making the strings.
  const parsesAsStrings = (text: string) => {
    try {
      const v: unknown = JSON.parse(text);
      return Array.isArray(v) && v.every((k) => typeof k === 'string');
    } catch {
      return false;
    }
  };
  it.each([
    '[]', ' [ ] ', '["a"]', '["a","b"]', ' [ "a" , "b" ] \n', '["\\"", "\\\\", "\\/", "\\b\\f\\n\\r\\t"]',
    '["\\u00e9\\u2028"]', '["ünï ☃ 😀"]', '["],\\"rowKeys\\":["]', '[""]',
    '', '[', ']', '["a"', '["a",]', '[,"a"]', '["a" "b"]', '["a"]]', '[["a"]]', '[1]', '[null]', '["a",1]', '{"a":"b"}',
    '["\\x"]', '["\\u12"]', '["\\u12G4"]', '["a\tb"]', '["a\nb"]', '["abc]', '["a"] x', '"a"',
  ])('%j', (text) => {
    expect(isStringArray(text)).toBe(parsesAsStrings(text));
  });
});
