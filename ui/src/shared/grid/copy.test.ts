import { describe, expect, it } from 'vitest';
import type { ResultColumn } from '../../client/api';
import { CopyFormat, rowsAsText } from './copy';

const col = (name: string): ResultColumn => ({ name, type: '', nullable: true, primaryKey: false });
const columns = [col('id'), col('note'), col('gone')];
const rows = [[1, 'tab\there, "quoted", it\'s', null], [2, 'two\nlines', true]];

describe('copying rows', () => {
  it.each<[CopyFormat, string]>([
    ['tsv', '1\ttab here, "quoted", it\'s\t\n2\ttwo lines\ttrue'],
    ['tsv-header', 'id\tnote\tgone\n1\ttab here, "quoted", it\'s\t\n2\ttwo lines\ttrue'],
    ['csv', 'id,note,gone\n1,"tab\there, ""quoted"", it\'s",\n2,"two\nlines",true'],
    ['insert', 'INSERT INTO "t" ("id", "note", "gone") VALUES (1, \'tab\there, "quoted", it\'\'s\', NULL);\nINSERT INTO "t" ("id", "note", "gone") VALUES (2, \'two\nlines\', true);'],
  ])('%s keeps every value in its own cell', (format, text) => {
    expect(rowsAsText(format, columns, rows, '"t"')).toBe(text);
  });

  it('INSERT writes numbers held as text bare in a number column only', () => {
    const typed = [{ ...col('id'), type: 'INTEGER' }, { ...col('code'), type: 'TEXT' }];
    expect(rowsAsText('insert', typed, [['12345678901234567890', '007']], 't')).toBe('INSERT INTO t ("id", "code") VALUES (12345678901234567890, \'007\');');
  });

  it('JSON names each value by its column and keeps NULL', () => {
    expect(JSON.parse(rowsAsText('json', columns, rows))).toEqual([
      { id: 1, note: 'tab\there, "quoted", it\'s', gone: null },
      { id: 2, note: 'two\nlines', gone: true },
    ]);
  });
});

describe('copying as JSON by the columns\' kinds', () => {
  const kinded = (name: string, kind: string): ResultColumn => ({ ...col(name), kind: { group: 'primitive', kind } });
  it.each<[string, ResultColumn, unknown, string]>([
    ['a 64-bit integer held as text', kinded('big', 'int64'), '9007199254740993', '9007199254740993'],
    ['a negative integer held as text', kinded('n', 'int32'), '-42', '-42'],
    ['leading zeros of an integer are dropped, as JSON has none', kinded('n', 'int64'), '007', '7'],
    ['an integer that already is a number', kinded('n', 'int64'), 5, '5'],
    ['a decimal keeps its digits as text', kinded('d', 'decimal'), '1.2346', '"1.2346"'],
    ['digits in a text column stay text', kinded('code', 'string'), '007', '"007"'],
    ['NULL of an integer column', kinded('n', 'int64'), null, 'null'],
  ])('%s', (_what, column, value, written) => {
    const text = rowsAsText('json', [column], [[value as never]]);
    expect(text).toBe(`[\n  {\n    ${JSON.stringify(column.name)}: ${written}\n  }\n]`);
    expect(JSON.parse(text)).toHaveLength(1);
  });

  it('no rows are an empty list', () => {
    expect(rowsAsText('json', columns, [])).toBe('[]');
  });
});
