// A failure as a person reads it: the engine's message first, then its detail and
// hint, with the code and the rest of the context kept for a "details" toggle.
import { CommandError, isAppError } from '../client/bridge';

export interface ReadableError {
  message: string;
  detail?: string;
  hint?: string;
  code?: string;
  /// What else the core said (position, SQLSTATE, …), for the details toggle.
  extra: Record<string, string>;
}

// The core's text form of a failure: "[CODE] message (context: {"k": "v", …})".
const TEXT_FORM = /^\[([A-Z]+_\d+)\]\s*([\s\S]*?)(?:\s*\(context: (\{[\s\S]*\})\))?$/;

function fromContext(message: string, code: string | undefined, context: unknown): ReadableError {
  const extra: Record<string, string> = {};
  let detail: string | undefined;
  let hint: string | undefined;
  if (context && typeof context === 'object') {
    for (const [k, v] of Object.entries(context as Record<string, unknown>)) {
      const text = typeof v === 'string' ? v : JSON.stringify(v);
      if (k === 'detail') detail = text;
      else if (k === 'hint') hint = text;
      else extra[k] = text;
    }
  }
  return { message, detail, hint, code, extra };
}

export function readableError(value: unknown): ReadableError {
  if (value instanceof CommandError) return readableError(value.detail);
  if (isAppError(value)) {
    const inner = TEXT_FORM.exec(value.message);
    // A message that is itself the text form (a stream's error) is read as one.
    if (inner && !value.context) return readableError(value.message);
    return fromContext(value.message, value.code, value.context);
  }
  const text = value instanceof Error ? value.message : typeof value === 'string' ? value : String(value);
  const m = TEXT_FORM.exec(text.trim());
  if (!m) return { message: text, extra: {} };
  let context: unknown = undefined;
  if (m[3]) {
    try { context = JSON.parse(m[3]); } catch { return { message: text, extra: {} }; }
  }
  return fromContext(m[2], m[1], context);
}

/// One line for a notice: message, detail and hint, without codes.
export function readableLine(value: unknown): string {
  const r = readableError(value);
  return [r.message, r.detail, r.hint ? `Hint: ${r.hint}` : undefined].filter(Boolean).join(' — ');
}

// A code of the core's inside a longer text ("Batch of 3 rows starting at row 1:
// [IMPORT_001] cannot convert …"), and the context it carries at the end.
const INNER_CODE = /\[([A-Z]+_\d+)\]\s*/g;
const TRAILING_CONTEXT = /\s*\(context: \{[\s\S]*\}\)$/;

/// A text that may hold the core's codes anywhere, as words for a person: the codes
/// (in order) and the trailing context go to the details, the rest is the message.
export function wordsOf(text: string): ReadableError {
  const codes: string[] = [];
  let message = text.replace(INNER_CODE, (_, code: string) => { codes.push(code); return ''; });
  const context = TRAILING_CONTEXT.exec(message);
  const extra: Record<string, string> = {};
  if (context && codes.length > 0) {
    extra.context = context[0].trim().replace(/^\(context: /, '').replace(/\)$/, '');
    message = message.slice(0, context.index);
  }
  return { message: message.trim(), code: codes.length > 0 ? codes.join(', ') : undefined, extra };
}

// How a connect failure reads: the driver's step ("Failed to create connection pool: …")
// leads the core's text, and the server's own words follow it.
const CONNECT_STEP = /^Failed to (?:create connection pool|establish connection):\s*([\s\S]+)$/;

/// A connect failure as a person reads it: what happened in words, the server's text and
/// the code behind Details. Any other failure is read as it is.
export function connectFailure(value: unknown): ReadableError {
  const r = readableError(value);
  const step = CONNECT_STEP.exec(r.message);
  if (!step) return r;
  const login = r.code === 'CONN_012';
  return {
    ...r,
    message: login ? 'The server did not accept the user name or password.' : 'Could not connect to the server.',
    extra: { server: step[1].trim(), ...r.extra },
  };
}
