import { describe, expect, it } from 'vitest';
import { buildConditions, FilterRow, parseSavedFilters, serializeFilters, splitList, toggleSort } from './filters';

const row = (column: string, operator: FilterRow['operator'], value = '', enabled = true): FilterRow => ({ column, operator, value, enabled });

describe('buildConditions', () => {
  it('sends value, values or neither by operator, and skips disabled rows', () => {
    const r = buildConditions([row('id', '>', '5'), row('name', 'IS NULL', 'x'), row('c', 'IN', "IE, 'a, b', JP"), row('id', '=', '1', false)], ['id', 'name', 'c']);
    expect(r).toEqual({ ok: true, conditions: [
      { column: 'id', operator: '>', value: '5' },
      { column: 'name', operator: 'IS NULL' },
      { column: 'c', operator: 'IN', values: ['IE', 'a, b', 'JP'] },
    ] });
  });
  it('keeps an empty text value for = (matching empty strings)', () => {
    expect(buildConditions([row('name', '=', '')], ['name'])).toEqual({ ok: true, conditions: [{ column: 'name', operator: '=', value: '' }] });
  });
  it.each([
    [[row('gone', '=', '1')], 'Unknown column "gone"'],
    [[row('id', 'NOT IN', ' , ')], 'NOT IN needs at least one value'],
    [[row('id', 'gt' as FilterRow['operator'], '1')], 'Unknown operator "gt"'],
  ])('refuses a row it cannot send (%#)', (rows, error) => {
    expect(buildConditions(rows, ['id'])).toEqual({ ok: false, error, index: 0 });
  });
});

describe('splitList', () => {
  it.each([
    ['a,b', ['a', 'b']],
    [" 'x,y' , z ", ['x,y', 'z']],
    ["'',a", ['', 'a']],
    ['', []],
  ])('%j', (text, items) => expect(splitList(text)).toEqual(items));
});

describe('toggleSort', () => {
  it('cycles ascending, descending, none', () => {
    let s = toggleSort([], 'id', false);
    expect(s).toEqual([{ column: 'id', direction: 'ASC' }]);
    s = toggleSort(s, 'id', false);
    expect(s).toEqual([{ column: 'id', direction: 'DESC' }]);
    expect(toggleSort(s, 'id', false)).toEqual([]);
  });
  it('replaces other columns unless added with shift', () => {
    const s = [{ column: 'a', direction: 'ASC' as const }];
    expect(toggleSort(s, 'b', false)).toEqual([{ column: 'b', direction: 'ASC' }]);
    expect(toggleSort(s, 'b', true)).toEqual([{ column: 'a', direction: 'ASC' }, { column: 'b', direction: 'ASC' }]);
  });
});

describe('saved filters', () => {
  it('are written in the store\'s form and read back from its answer', () => {
    const rows = [row('id', '>=', '3'), row('n', 'IS NOT NULL', '', false), row('c', 'IN', 'a, b')];
    const saved = serializeFilters(rows);
    expect(saved).toEqual({ ok: true, text: '{"filters":[{"id":"f1","column":"id","operator":">=","value":"3","enabled":true},'
      + '{"id":"f2","column":"n","operator":"IS NOT NULL","value":"","enabled":false},'
      + '{"id":"f3","column":"c","operator":"IN","value":"a, b","enabled":true}]}' });
    // The store answers the same object, with a logic operator of its own.
    const answer = JSON.parse(saved.ok ? saved.text : '{}');
    answer.filters[0].logicOperator = null;
    expect(parseSavedFilters(answer)).toEqual(rows);
    expect(parseSavedFilters(saved.ok ? saved.text : '')).toEqual(rows);
  });
  it.each<FilterRow['operator']>(['NOT IN', 'NOT LIKE'])('refuse to save what the store cannot keep (%s)', (op) => {
    expect(serializeFilters([row('id', '=', '1'), row('c', op, 'x')])).toEqual({ ok: false,
      error: `A ${op} filter cannot be saved; remove it or change its operator first.` });
  });
  it.each<unknown>(['not json', '{"a":1}', '[{"column":"x","operator":"="}]', { filters: [{ column: 'x', operator: 'DROP' }] }, '', null, undefined, 7])(
    'ignore an unreadable answer %j', (saved) => {
      expect(parseSavedFilters(saved)).toEqual([]);
    });
});
