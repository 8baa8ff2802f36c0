import { describe, expect, it } from 'vitest';
import { splitStatements, statementAt, statementsToRun } from './statements';

describe('splitStatements', () => {
  it.each([
    ['select 1; select 2', ['select 1', 'select 2']],
    ["select ';' as a; select 2;", ["select ';' as a", 'select 2']],
    ['select 1 -- a; comment\n; select 2', ['select 1 -- a; comment', 'select 2']],
    ['/* ; */ select 1;', ['/* ; */ select 1']],
    ['select "a;b" from t', ['select "a;b" from t']],
    ["select 'it''s; fine'", ["select 'it''s; fine'"]],
    ['create function f() returns int as $$ begin; return 1; end $$ language plpgsql; select 1', ['create function f() returns int as $$ begin; return 1; end $$ language plpgsql', 'select 1']],
    ['select `a;b` from t', ['select `a;b` from t']],
    [';;  ; -- only a comment\n', []],
  ])('%j', (sql, expected) => {
    expect(splitStatements(sql).map((s) => s.text)).toEqual(expected);
  });
  it('gives each statement its place in the text', () => {
    const sql = 'select 1;\n  select 2 ;';
    expect(splitStatements(sql).map((s) => sql.slice(s.from, s.to))).toEqual(['select 1', 'select 2']);
  });
});

describe('what a run sends', () => {
  const sql = 'select 1;\nselect 2;\nselect 3';
  it.each([
    [0, 'select 1'],
    [9, 'select 1'],  // right after the semicolon
    [12, 'select 2'],
    [sql.length, 'select 3'],
  ])('the cursor at %i runs %j', (cursor, text) => {
    expect(statementAt(sql, cursor)?.text).toBe(text);
  });
  it('the selection wins over the cursor and may hold several statements', () => {
    const from = sql.indexOf('select 2');
    expect(statementsToRun(sql, { from, to: sql.length }, 'statement').map((s) => s.text)).toEqual(['select 2', 'select 3']);
  });
  it('the script runs everything', () => {
    expect(statementsToRun(sql, { from: 0, to: 0 }, 'script')).toHaveLength(3);
  });
  it('an empty editor runs nothing', () => {
    expect(statementsToRun('  ', { from: 0, to: 0 }, 'statement')).toEqual([]);
  });
});
