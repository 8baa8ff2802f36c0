import { describe, expect, it } from 'vitest';
import { EditorState } from '@codemirror/state';
import type { EngineType } from '../../client/api';
import { errorSpot, inEditor } from './errorSpot';
import { errorMarkField, markedRange, setErrorMark } from './errorMark';
import { statementsToRun } from './statements';

// [engine, message, statement, the text marked, line, column] — null when the message names no usable place.
const cases: Array<[EngineType, string, string, string | null, number?, number?]> = [
  ['mariadb', "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version for the right syntax to use near 'FORM t' at line 1",
    'SELECT * FORM t', 'FORM', 1, 10],
  ['mysql', "[QUERY_001] Query failed: You have an error in your SQL syntax; ... near 'WHER id = 1\nORDER BY id' at line 2",
    'SELECT id\nFROM t WHER id = 1\nORDER BY id', 'WHER', 2, 8],
  // The same words earlier on another line are not taken for the spot.
  ['mysql', "... near 'x' at line 2", 'SELECT x\n  x', 'x', 2, 3],
  ['mysql', "... near '' at line 1", 'SELECT (1', '', 1, 10],
  ['mysql', "... near 'nothing like it' at line 1", 'SELECT 1', null],
  ['mysql', "... near 'x' at line 7", 'SELECT x', null],
  ['mssql', "'Incorrect syntax near 'FORM'.' on server db1 executing  on line 2 (code: 102, state: 1, class: 15)",
    'SELECT 1\n   SELEC * FORM t\nSELECT 3', 'SELEC * FORM t', 2, 4],
  // A line inside a procedure counts the procedure's own text.
  ['mssql', "'Divide by zero' on server db1 executing dbo.p on line 2 (code: 8134, state: 1, class: 16)", 'EXEC dbo.p\n-- two', null],
  ['clickhouse', "Code: 62. DB::Exception: Syntax error: failed at position 10 ('FORM') (line 1, col 10): FORM t. Expected one of: ...",
    'SELECT * FORM t', 'FORM', 1, 10],
  ['clickhouse', "Syntax error: failed at position 14 ('FORM'): FORM t", 'SELECT 1,\n 2 FORM t', 'FORM', 2, 4],
  ['mongodb', 'Invalid MongoDB query:  --> 1:4\n  |\n1 | db..find()\n  |    ^---', 'db..find()', '.', 1, 4],
  ['sqlite', 'near "FORM": syntax error', 'SELECT * FORM t', 'FORM', 1, 10],
  // A token that occurs twice does not say which one failed.
  ['sqlite', 'near "t": syntax error', 'SELECT t t t', null],
  ['sqlite', 'incomplete input', 'SELECT (1', '', 1, 10],
  // PostgreSQL's place comes as the context entry "position" of the display text (streamed runs).
  ['postgresql', '[QUERY_001] Query execution failed: syntax error at or near "FORM" (context: {"position": "10"})',
    'SELECT * FORM t', 'FORM', 1, 10],
  ['cockroachdb', '[QUERY_001] Query execution failed: column "nosuch" does not exist (context: {"position": "14"})',
    'SELECT id,\n  nosuch FROM t', 'nosuch', 2, 3],
  // Characters, not UTF-16 units: the emoji before the fault is one character.
  ['postgresql', '[QUERY_001] Query execution failed: x (context: {"position": "13"})', "SELECT '\u{1F600}', nosuch", 'nosuch', 1, 14],
  ['postgresql', '[QUERY_001] Query execution failed: syntax error at end of input (context: {"position": "11"})',
    'SELECT 1 +', '', 1, 11],
  ['postgresql', '[QUERY_001] Query execution failed: x (context: {"position": "12"})', 'SELECT 1 +', null],
  ['postgresql', '[QUERY_001] Query execution failed: x (context: {"position": "0"})', 'SELECT 1', null],
  // Without the context clause the words alone name no place.
  ['postgresql', 'Query execution failed: syntax error at or near "FORM"', 'SELECT * FORM t', null],
];

describe('errorSpot', () => {
  it.each(cases)('%s: %j', (engine, message, statement, marked, line, column) => {
    const spot = errorSpot(engine, message, statement);
    if (marked === null) {
      expect(spot).toBeNull();
      return;
    }
    expect(spot).not.toBeNull();
    expect(statement.slice(spot!.from, spot!.to)).toBe(marked);
    expect([spot!.line, spot!.column]).toEqual([line, column]);
  });

  it("reads PostgreSQL's place from the error object's context, which holds over the text", () => {
    const spot = errorSpot('redshift', 'Update execution failed: column "nosuch" does not exist', 'UPDATE t SET a = nosuch', { position: '18' });
    expect(spot).toMatchObject({ from: 17, to: 23, line: 1, column: 18 });
    const fromObject = errorSpot('postgresql', 'x (context: {"position": "1"})', 'SELECT nosuch', { position: '8' });
    expect(fromObject?.from).toBe(7);
    expect(errorSpot('postgresql', 'x', 'SELECT 1', { position: 'eight' })).toBeNull();
  });

  it('maps a spot in a statement run from the middle of the editor back into its text', () => {
    const doc = 'SELECT 1;\n\nSELECT 2;\n  SELECT * FORM t;\nSELECT 4';
    // The cursor inside the third statement; the statement is trimmed, so its offset matters.
    const [st] = statementsToRun(doc, { from: doc.indexOf('FORM'), to: doc.indexOf('FORM') }, 'statement');
    const spot = errorSpot('sqlite', 'near "FORM": syntax error', st.text)!;
    const r = inEditor(spot, st.from);
    expect(doc.slice(r.from, r.to)).toBe('FORM');
  });

  it('maps a spot inside a selection back into the editor', () => {
    const doc = 'SELECT 0;\nSELECT a,\n  b FORM t;';
    const from = doc.indexOf('SELECT a');
    const [st] = statementsToRun(doc, { from, to: doc.length }, 'selection');
    const spot = errorSpot('mariadb', "... near 'FORM t' at line 2", st.text)!;
    const r = inEditor(spot, st.from);
    expect(doc.slice(r.from, r.to)).toBe('FORM');
  });
});

describe('the error mark', () => {
  const make = (doc: string) => EditorState.create({ doc, extensions: [errorMarkField] });

  it('marks the spot with the message, and any edit clears it', () => {
    let st = make('SELECT * FORM t');
    st = st.update({ effects: setErrorMark.of({ from: 9, to: 13, message: 'near "FORM": syntax error' }) }).state;
    expect(markedRange(st)).toEqual({ from: 9, to: 13, message: 'near "FORM": syntax error' });
    // Moving the cursor keeps it; changing the text drops it.
    st = st.update({ selection: { anchor: 2 } }).state;
    expect(markedRange(st)?.from).toBe(9);
    st = st.update({ changes: { from: 9, to: 13, insert: 'FROM' } }).state;
    expect(markedRange(st)).toBeNull();
  });

  it('marks the last character for an error at the very end, and clears on request', () => {
    let st = make('SELECT (1');
    st = st.update({ effects: setErrorMark.of({ from: 9, to: 9, message: 'incomplete input' }) }).state;
    expect(markedRange(st)).toMatchObject({ from: 8, to: 9 });
    st = st.update({ effects: setErrorMark.of(null) }).state;
    expect(markedRange(st)).toBeNull();
  });

  it('keeps a spot past a shortened text inside it', () => {
    let st = make('SELECT');
    st = st.update({ effects: setErrorMark.of({ from: 40, to: 50, message: 'x' }) }).state;
    expect(markedRange(st)).toMatchObject({ from: 5, to: 6 });
  });
});
