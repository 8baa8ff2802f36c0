// Finding statements in the editor's text: the one under the cursor, the
// selection, or all of them, without splitting inside strings or comments.

export interface Statement {
  text: string;
  from: number;
  to: number;
}

/// Splits on semicolons outside quotes, comments and dollar-quoted bodies.
export function splitStatements(sql: string): Statement[] {
  const out: Statement[] = [];
  let start = 0;
  let i = 0;
  const push = (end: number) => {
    const raw = sql.slice(start, end);
    const lead = raw.length - raw.trimStart().length;
    const text = raw.trim();
    if (text && !isOnlyComments(text)) out.push({ text, from: start + lead, to: start + lead + text.length });
  };
  while (i < sql.length) {
    const ch = sql[i];
    const next = sql[i + 1];
    if (ch === '-' && next === '-') {
      const end = sql.indexOf('\n', i);
      i = end === -1 ? sql.length : end + 1;
    } else if (ch === '/' && next === '*') {
      const end = sql.indexOf('*/', i + 2);
      i = end === -1 ? sql.length : end + 2;
    } else if (ch === "'" || ch === '"' || ch === '`') {
      let j = i + 1;
      while (j < sql.length) {
        if (sql[j] === ch) {
          if (sql[j + 1] === ch) { j += 2; continue; }
          break;
        }
        if (sql[j] === '\\' && ch === "'") j++;
        j++;
      }
      i = j + 1;
    } else if (ch === '$') {
      const tag = /^\$[A-Za-z_]*\$/.exec(sql.slice(i));
      if (tag) {
        const end = sql.indexOf(tag[0], i + tag[0].length);
        i = end === -1 ? sql.length : end + tag[0].length;
      } else {
        i++;
      }
    } else if (ch === ';') {
      push(i);
      start = i + 1;
      i++;
    } else {
      i++;
    }
  }
  push(sql.length);
  return out;
}

function isOnlyComments(text: string): boolean {
  return text.replace(/--[^\n]*(\n|$)/g, '').replace(/\/\*[\s\S]*?\*\//g, '').trim() === '';
}

/// The statement the cursor is in or right after; the nearest one before it otherwise.
export function statementAt(sql: string, cursor: number): Statement | null {
  const all = splitStatements(sql);
  if (all.length === 0) return null;
  let best: Statement | null = null;
  for (const s of all) {
    if (cursor >= s.from && cursor <= s.to + 1) return s;
    if (s.to < cursor) best = s;
  }
  return best ?? all[0];
}

export type RunScope = 'statement' | 'selection' | 'script';

/// What a run sends: the selection when there is one, else the statement under the cursor, or every statement.
export function statementsToRun(sql: string, selection: { from: number; to: number }, scope: RunScope): Statement[] {
  if (scope === 'script') return splitStatements(sql);
  if (selection.to > selection.from) {
    return splitStatements(sql.slice(selection.from, selection.to)).map((s) => ({
      text: s.text, from: s.from + selection.from, to: s.to + selection.from,
    }));
  }
  const one = statementAt(sql, selection.from);
  return one ? [one] : [];
}
