import { describe, expect, it } from 'vitest';
import { sqlSegments, SegmentKind } from './sqlComments';

// Each segment as "kind:text"; code that is only blanks is dropped for brevity.
const shape = (text: string, engine: string) =>
  sqlSegments(text, engine).map((s) => `${s.kind}:${s.text}`);

describe('what each engine ignores and what it runs', () => {
  const cases: Array<{ text: string; engine: string; want: Array<[SegmentKind, string]> }> = [
    // PostgreSQL nests block comments: the first */ does not end it.
    { text: 'DELETE FROM t /* a /* b */ WHERE id = 5 */ WHERE id = 6', engine: 'postgresql',
      want: [['code', 'DELETE FROM t '], ['comment', '/* a /* b */ WHERE id = 5 */'], ['code', ' WHERE id = 6']] },
    // Elsewhere it does, and the rest runs.
    { text: 'DELETE FROM t /* a /* b */ WHERE id = 5 */', engine: 'sqlite',
      want: [['code', 'DELETE FROM t '], ['comment', '/* a /* b */'], ['code', ' WHERE id = 5 */']] },
    // A lone CR ends PostgreSQL's line comment; MariaDB reads on to the line feed.
    { text: 'DELETE FROM t -- keep\rOR 1 = 1', engine: 'postgresql',
      want: [['code', 'DELETE FROM t '], ['comment', '-- keep'], ['code', '\rOR 1 = 1']] },
    { text: 'DELETE FROM t -- keep\rOR 1 = 1', engine: 'mariadb',
      want: [['code', 'DELETE FROM t '], ['comment', '-- keep\rOR 1 = 1']] },
    // MariaDB: # comments, -- only before a blank, executable comments run.
    { text: 'DELETE FROM t # note\nWHERE id = 5', engine: 'mariadb',
      want: [['code', 'DELETE FROM t '], ['comment', '# note'], ['code', '\nWHERE id = 5']] },
    { text: 'SELECT 1--2', engine: 'mariadb', want: [['code', 'SELECT 1--2']] },
    { text: 'DELETE FROM t /*! WHERE id = 5 */ /*M!100000 LIMIT 1 */ /* x */', engine: 'mariadb',
      want: [['code', 'DELETE FROM t '], ['runs', '/*! WHERE id = 5 */'], ['code', ' '], ['runs', '/*M!100000 LIMIT 1 */'],
        ['code', ' '], ['comment', '/* x */']] },
    // PostgreSQL has no executable comments, and no # comments.
    { text: 'SELECT 1 /*! 2 */', engine: 'postgresql', want: [['code', 'SELECT 1 '], ['comment', '/*! 2 */']] },
    // Comment marks inside strings and quoted names are text.
    { text: "UPDATE t SET a = '-- x /* y' WHERE \"b--\" = 1", engine: 'postgresql',
      want: [['code', "UPDATE t SET a = '-- x /* y' WHERE \"b--\" = 1"]] },
    { text: "UPDATE t SET a = 'it\\'s -- x' -- y", engine: 'mariadb',
      want: [['code', "UPDATE t SET a = 'it\\'s -- x' "], ['comment', '-- y']] },
    { text: 'SELECT $$ -- not a comment $$ -- one', engine: 'postgresql',
      want: [['code', 'SELECT $$ -- not a comment $$ '], ['comment', '-- one']] },
    { text: 'SELECT [a -- b] -- c', engine: 'mssql', want: [['code', 'SELECT [a -- b] '], ['comment', '-- c']] },
  ];
  it.each(cases)('$engine: $text', ({ text, engine, want }) => {
    expect(shape(text, engine)).toEqual(want.map(([k, t]) => `${k}:${t}`));
    // Nothing is lost or added: the dialog shows exactly the statement.
    expect(sqlSegments(text, engine).map((s) => s.text).join('')).toBe(text);
  });
});
