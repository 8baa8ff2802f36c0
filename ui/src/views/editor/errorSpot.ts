// Where in a statement an engine's error points, read from the error's text: the
// core passes engine messages through as they are, and only some of them say where.
//
// MySQL and MariaDB:  "... near 'FORM t' at line 2"
// SQL Server:         "'...' on server s executing  on line 3 (code: ...)"
// ClickHouse:         "... failed at position 8 ('FORM') (line 1, col 8) ..."
// MongoDB shell:      "Invalid MongoDB query:  --> 1:5 ..."
// SQLite:             'near "FORM": syntax error' (a token, no place; used only
//                     when that token occurs once in the statement)
// PostgreSQL:         no place in the text; the core sends the server's 1-based
//                     character position as the context entry "position", in the
//                     error object or in its display text's "(context: {...})"

import type { EngineType } from '../../client/api';

/// A span of the statement's text (offsets into it), with the place in words.
export interface ErrorSpot {
  from: number;
  to: number;
  line: number;
  column: number;
}

/// Offsets of the start of each line (1-based lines).
function lineStart(text: string, line: number): number | null {
  if (line < 1) return null;
  let at = 0;
  for (let l = 1; l < line; l++) {
    const nl = text.indexOf('\n', at);
    if (nl === -1) return null;
    at = nl + 1;
  }
  return at;
}

function lineEnd(text: string, from: number): number {
  const nl = text.indexOf('\n', from);
  return nl === -1 ? text.length : nl;
}

/// The token (word, or one other character) starting at `at`, at least one character wide.
function tokenAt(text: string, at: number): number {
  const m = /^(?:[A-Za-z0-9_$]+|\S)/.exec(text.slice(at));
  return at + (m ? m[0].length : 0);
}

function spotAt(text: string, from: number, to?: number): ErrorSpot {
  const clamped = Math.max(0, Math.min(from, text.length));
  const end = Math.max(clamped, Math.min(to ?? tokenAt(text, clamped), text.length));
  const before = text.slice(0, clamped);
  const line = before.split('\n').length;
  const column = clamped - (before.lastIndexOf('\n') + 1) + 1;
  return { from: clamped, to: end, line, column };
}

function atLineColumn(text: string, line: number, column: number): ErrorSpot | null {
  const start = lineStart(text, line);
  if (start === null || column < 1) return null;
  const end = lineEnd(text, start);
  if (start + column - 1 > end) return null;
  return spotAt(text, start + column - 1);
}

/// The error's context entry "position": from the error object's context when there is
/// one, else from the context clause of its display text.
function contextPosition(message: string, context: unknown): number | null {
  let text: unknown = null;
  if (typeof context === 'object' && context !== null) text = (context as Record<string, unknown>).position;
  if (typeof text !== 'string') text = /\(context: \{.*"position": "(\d+)"/.exec(message)?.[1];
  return typeof text === 'string' && /^\d+$/.test(text) ? Number(text) : null;
}

/// The UTF-16 offset of a 1-based count of characters (code points); the end of the
/// text for the place just past it; null beyond that.
function offsetOfCharacter(text: string, position: number): number | null {
  if (position < 1) return null;
  let seen = 1;
  for (let at = 0; at < text.length; seen++) {
    if (seen === position) return at;
    at += (text.codePointAt(at) ?? 0) > 0xffff ? 2 : 1;
  }
  return seen === position ? text.length : null;
}

/// The spot an error message points at inside `statement`, or null when it names none
/// (or names one that does not fit the text, as when the engine counted another text).
/// `context` is the error object's context, where the caller has the object.
export function errorSpot(engine: EngineType, message: string, statement: string, context?: unknown): ErrorSpot | null {
  switch (engine) {
    case 'postgresql':
    case 'cockroachdb':
    case 'redshift': {
      const position = contextPosition(message, context);
      const at = position === null ? null : offsetOfCharacter(statement, position);
      if (at === null) return null;
      return at === statement.length ? spotAt(statement, at, at) : spotAt(statement, at);
    }
    case 'mysql':
    case 'mariadb': {
      const m = /near '([\s\S]*)' at line (\d+)/.exec(message);
      if (!m) return null;
      const start = lineStart(statement, Number(m[2]));
      if (start === null) return null;
      const near = m[1];
      // An empty "near" means the statement ended too early.
      if (near === '') return spotAt(statement, statement.length, statement.length);
      // The server quotes the rest of the text from the failing token on, cut at 80
      // characters; its first line is enough to find it.
      const head = near.split('\n')[0];
      const at = statement.indexOf(head, start);
      return at === -1 ? null : spotAt(statement, at);
    }
    case 'mssql': {
      // A line inside a procedure counts that procedure's text, not the editor's.
      const m = /executing (.*?) on line (\d+) \(code:/.exec(message);
      if (!m || m[1] !== '') return null;
      const start = lineStart(statement, Number(m[2]));
      if (start === null) return null;
      const lead = /^\s*/.exec(statement.slice(start))![0].length;
      const end = lineEnd(statement, start);
      return spotAt(statement, Math.min(start + lead, end), end);
    }
    case 'clickhouse': {
      const lc = /\(line (\d+), col (\d+)\)/.exec(message);
      if (lc) return atLineColumn(statement, Number(lc[1]), Number(lc[2]));
      const p = /failed at position (\d+)/.exec(message);
      if (!p) return null;
      const at = Number(p[1]) - 1;
      return at >= 0 && at <= statement.length ? spotAt(statement, at) : null;
    }
    case 'mongodb': {
      const m = /-->\s*(\d+):(\d+)/.exec(message);
      return m ? atLineColumn(statement, Number(m[1]), Number(m[2])) : null;
    }
    case 'sqlite': {
      if (/incomplete input/.test(message)) return spotAt(statement, statement.length, statement.length);
      const m = /near "((?:[^"]|"")*)": syntax error/.exec(message);
      if (!m || m[1] === '') return null;
      const token = m[1].replace(/""/g, '"');
      const first = statement.indexOf(token);
      if (first === -1 || statement.indexOf(token, first + 1) !== -1) return null;
      return spotAt(statement, first, first + token.length);
    }
    default:
      return null;
  }
}

/// The spot moved from the statement's text into the editor's, given where the statement starts.
export function inEditor(spot: ErrorSpot, statementFrom: number): { from: number; to: number } {
  return { from: statementFrom + spot.from, to: statementFrom + spot.to };
}
