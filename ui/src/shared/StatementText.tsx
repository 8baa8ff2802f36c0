// A statement as the engine reads it: comments marked as ignored, an executable
// comment's body as code that runs, hidden characters as escapes. Shown where a
// user approves a write: the agents' dialog and the assistant's write card.
import { sqlSegments } from './sqlComments';
import { visibleText } from './visible';

export function statementView(statement: string, engine: string) {
  return sqlSegments(statement, engine).map((seg) => {
    const text = visibleText(seg.text);
    if (seg.kind === 'comment') return <span class="sql-comment" title="Comment: the database ignores this">{text}</span>;
    if (seg.kind === 'runs') return <span class="sql-runs" title="Executable comment: the server runs this">{text}</span>;
    return text;
  });
}
