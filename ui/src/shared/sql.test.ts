import { describe, expect, it } from 'vitest';
import { OPEN_TABLE_ROW_LIMIT, addColumnStatement, openTableStatement, quoteIdent, selectAll } from './sql';
import { visibleRange, cellText } from './grid/virtual';
import { formatCount } from './format';
import { editedValue, primaryKeyOf } from '../views/table/TableView';

describe('quoteIdent', () => {
  it.each([
    ['sqlite', 'plain', '"plain"'],
    ['postgresql', 'we"ird; DROP', '"we""ird; DROP"'],
    ['mysql', 'a`b', '`a``b`'],
    ['clickhouse', 'x', '`x`'],
  ] as const)('%s %j', (engine, name, quoted) => expect(quoteIdent(engine, name)).toBe(quoted));
  it('qualifies with a schema', () => expect(selectAll('postgresql', 't', 's')).toBe('SELECT * FROM "s"."t"'));
  it('writes the column statement the user previews', () => {
    expect(addColumnStatement('sqlite', 't', { name: 'n"x', type: ' TEXT ', nullable: false, defaultValue: "'a'" }))
      .toBe(`ALTER TABLE "t" ADD COLUMN "n""x" TEXT NOT NULL DEFAULT 'a'`);
  });
});

describe('openTableStatement', () => {
  it.each([
    ['sqlite', 'big', null, 'SELECT * FROM "big" LIMIT 1000000'],
    ['postgresql', 't', 's', 'SELECT * FROM "s"."t" LIMIT 1000000'],
    ['mysql', 'a`b', null, 'SELECT * FROM `a``b` LIMIT 1000000'],
    ['clickhouse', 'x', null, 'SELECT * FROM `x` LIMIT 1000000'],
    ['oracle', 'T', 'HR', 'SELECT * FROM "HR"."T" FETCH FIRST 1000000 ROWS ONLY'],
    ['mssql', 't', 'dbo', 'SELECT TOP 1000000 * FROM "dbo"."t"'],
    // No row limit in a Redis command: the statement stays whole.
    ['redis', 'k', null, 'SELECT * FROM "k"'],
  ] as const)('%s %s', (engine, table, schema, sql) => expect(openTableStatement(engine, table, schema)).toBe(sql));
  it('bounds the rows with the page-wide limit unless told otherwise', () => {
    expect(OPEN_TABLE_ROW_LIMIT).toBeGreaterThanOrEqual(100_000);
    expect(openTableStatement('sqlite', 't', null, 0)).toBe('SELECT * FROM "t" LIMIT 1');
    expect(openTableStatement('sqlite', 't', null, 2.7)).toBe('SELECT * FROM "t" LIMIT 2');
  });
});

describe('visibleRange', () => {
  it.each([
    [0, 260, 26, 100_000, { first: 0, last: 27, offset: 0 }],
    [2_600_000 - 260, 260, 26, 100_000, { first: 99_973, last: 100_000, offset: 99_973 * 26 }],
    [1300, 260, 26, 100_000, { first: 42, last: 69, offset: 42 * 26 }],
    [0, 260, 26, 0, { first: 0, last: 0, offset: 0 }],
    [5000, 260, 26, 3, { first: 0, last: 3, offset: 0 }],
  ])('scrollTop %i', (top, view, h, n, range) => expect(visibleRange(top, view, h, n)).toEqual(range));
  it('never draws more rows than fit plus the margin', () => {
    const r = visibleRange(123_456, 900, 26, 100_000);
    expect(r.last - r.first).toBeLessThanOrEqual(Math.ceil(900 / 26) + 17);
  });
});

describe('cells', () => {
  it.each([[null, 'NULL'], ['x', 'x'], [1.5, '1.5'], [true, 'true'], [{ a: 1 }, '{"a":1}']])('%j shows as %j', (v, text) => expect(cellText(v)).toBe(text));
  it('the word NULL alone clears a cell', () => {
    expect(editedValue('NULL')).toBeNull();
    expect(editedValue('null')).toBe('null');
    expect(editedValue('')).toBe('');
  });
  it('a row key takes every primary key column and nothing else', () => {
    const cols = [
      { name: 'a', type: '', nullable: false, primaryKey: true },
      { name: 'b', type: '', nullable: true, primaryKey: false },
      { name: 'c', type: '', nullable: false, primaryKey: true },
    ];
    expect(primaryKeyOf(cols, ['1', 'x', '3'])).toEqual({ a: '1', c: '3' });
    expect(primaryKeyOf(cols.map((c) => ({ ...c, primaryKey: false })), ['1', 'x', '3'])).toBeNull();
  });
});

describe('formatCount', () => {
  it.each([[0, '0'], [999, '999'], [1000, '1,000'], [100000, '100,000'], [1234567, '1,234,567']])('%i', (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});
