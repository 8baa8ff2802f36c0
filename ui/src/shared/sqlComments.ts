// What each engine ignores in a statement, and what it runs, for the assistant's
// write card: comments as comments, and executable comments (MySQL's /*! … */ and
// MariaDB's /*M! … */) as code that runs. The agents' approval dialog does not use
// it: it draws the marks the core read for the connected server.
// Each engine's own rules: PostgreSQL nests block comments and ends a line
// comment at CR too; MySQL and MariaDB have # and need a blank after --; strings
// and quoted names are never comments.

export type SegmentKind = 'code' | 'comment' | 'runs';
export interface Segment {
  kind: SegmentKind;
  text: string;
}

interface Rules {
  nested: boolean;
  hash: boolean;
  dashNeedsBlank: boolean;
  crEndsLine: boolean;
  executable: boolean;
  backslashInStrings: boolean;
  doubleQuoteString: boolean;
  backtick: boolean;
  brackets: boolean;
  dollarQuotes: boolean;
  escapeStrings: boolean;  // E'...' takes backslash escapes
}

function rulesFor(engine: string): Rules {
  const base: Rules = { nested: false, hash: false, dashNeedsBlank: false, crEndsLine: false, executable: false,
    backslashInStrings: false, doubleQuoteString: false, backtick: false, brackets: false, dollarQuotes: false, escapeStrings: false };
  switch (engine) {
    case 'postgresql': case 'cockroachdb': case 'redshift':
      return { ...base, nested: true, crEndsLine: true, dollarQuotes: true, escapeStrings: true };
    case 'mysql': case 'mariadb':
      return { ...base, hash: true, dashNeedsBlank: true, executable: true, backslashInStrings: true, doubleQuoteString: true, backtick: true };
    case 'sqlite':
      return { ...base, backtick: true, brackets: true };
    case 'mssql':
      return { ...base, nested: true, crEndsLine: true, brackets: true };
    case 'clickhouse':
      return { ...base, nested: true, hash: true, backtick: true, backslashInStrings: true, dollarQuotes: true };
    default:
      return { ...base, crEndsLine: true };
  }
}

/// `text` cut into code, comments and executable comments by `engine`'s rules
/// (its wire name). The segments joined give `text` back unchanged.
export function sqlSegments(text: string, engine: string): Segment[] {
  const r = rulesFor(engine);
  const out: Segment[] = [];
  const push = (kind: SegmentKind, from: number, to: number) => {
    if (to <= from) return;
    const last = out[out.length - 1];
    if (last && last.kind === kind) last.text += text.slice(from, to);
    else out.push({ kind, text: text.slice(from, to) });
  };
  const lineEnd = (from: number) => {
    let i = from;
    while (i < text.length && text[i] !== '\n' && !(r.crEndsLine && text[i] === '\r')) i++;
    return i;
  };
  // The end of a quoted run opened at `i` by `close` (doubled to escape it).
  const quoted = (i: number, close: string, backslash: boolean) => {
    let j = i + 1;
    while (j < text.length) {
      if (backslash && text[j] === '\\') { j += 2; continue; }
      if (text[j] === close) {
        if (text[j + 1] === close) { j += 2; continue; }
        return j + 1;
      }
      j++;
    }
    return text.length;
  };
  let code = 0;  // where the current run of code began
  let inExecutable = false;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const next = text[i + 1];
    if (inExecutable && c === '*' && next === '/') {
      push('runs', code, i + 2);
      inExecutable = false;
      i += 2;
      code = i;
      continue;
    }
    const kind: SegmentKind = inExecutable ? 'runs' : 'code';
    if (c === "'" || (c === '"' && r.doubleQuoteString)) {
      i = quoted(i, c, r.backslashInStrings || (c === "'" && r.escapeStrings && (text[i - 1] === 'E' || text[i - 1] === 'e')));
      continue;
    }
    if ((c === '"' && !r.doubleQuoteString) || (c === '`' && r.backtick)) { i = quoted(i, c, false); continue; }
    if (c === '[' && r.brackets) { i = quoted(i, ']', false); continue; }
    if (c === '$' && r.dollarQuotes) {
      const tag = /^\$([A-Za-z_][A-Za-z0-9_]*)?\$/.exec(text.slice(i));
      if (tag && !/[A-Za-z0-9_]/.test(text[i - 1] ?? '')) {
        const end = text.indexOf(tag[0], i + tag[0].length);
        i = end < 0 ? text.length : end + tag[0].length;
        continue;
      }
    }
    const dash = c === '-' && next === '-' && (!r.dashNeedsBlank || i + 2 >= text.length || /[\s\x00-\x1f]/.test(text[i + 2]));
    if (dash || (c === '#' && r.hash)) {
      push(kind, code, i);
      const end = lineEnd(i);
      push('comment', i, end);
      i = end;
      code = i;
      continue;
    }
    if (c === '/' && next === '*') {
      const marker = r.executable && !inExecutable ? (text[i + 2] === '!' ? 3 : text[i + 2] === 'M' && text[i + 3] === '!' ? 4 : 0) : 0;
      push(kind, code, i);
      if (marker > 0) {
        // Its body is code the server runs, whatever version it names.
        inExecutable = true;
        code = i;
        i += marker;
        continue;
      }
      let depth = 1;
      let j = i + 2;
      while (j < text.length && depth > 0) {
        if (text[j] === '*' && text[j + 1] === '/') { depth--; j += 2; } else if (r.nested && text[j] === '/' && text[j + 1] === '*') { depth++; j += 2; } else j++;
      }
      push('comment', i, j);
      i = j;
      code = i;
      continue;
    }
    i++;
  }
  push(inExecutable ? 'runs' : 'code', code, text.length);
  return out;
}
