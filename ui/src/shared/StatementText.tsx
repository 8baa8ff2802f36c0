// A statement as the engine reads it: comments marked as ignored, an executable
// comment's body as code that runs, hidden characters as escapes.
import type { JSX } from 'preact';
import type { StatementMark } from '../client/api';
import { sqlSegments } from './sqlComments';
import { visibleText } from './visible';

function markSpan(kind: StatementMark['kind'] | 'code', text: string): JSX.Element | string {
  if (kind === 'comment') return <span class="sql-comment" title="Comment: the database ignores this">{text}</span>;
  if (kind === 'runs') return <span class="sql-runs" title="Executable comment: the server runs this">{text}</span>;
  if (kind === 'string') return <span class="sql-string">{text}</span>;
  if (kind === 'name') return <span class="sql-name">{text}</span>;
  return text;
}

/// The statement with exactly the marks the core read it with (offsets in
/// UTF-16 code units, as JavaScript strings count). A mark out of order or out of
/// the text is not drawn: its text shows as code, never as something ignored.
export function markedStatement(statement: string, marks: readonly StatementMark[]): Array<JSX.Element | string> {
  const out: Array<JSX.Element | string> = [];
  let at = 0;
  for (const m of marks) {
    if (!Number.isInteger(m.from) || !Number.isInteger(m.to) || m.from < at || m.to <= m.from || m.to > statement.length) continue;
    if (m.from > at) out.push(visibleText(statement.slice(at, m.from)));
    out.push(markSpan(m.kind, visibleText(statement.slice(m.from, m.to))));
    at = m.to;
  }
  if (at < statement.length) out.push(visibleText(statement.slice(at)));
  return out;
}

/// The assistant's write card, whose statements carry no marks from the core yet:
/// read by the page's own rules for `engine`.
export function statementView(statement: string, engine: string) {
  return sqlSegments(statement, engine).map((seg) => markSpan(seg.kind, visibleText(seg.text)));
}
