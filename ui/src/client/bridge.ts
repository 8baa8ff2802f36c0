// The window's bridge (`window.__QV__`, injected by the shell at document start),
// typed. Everything the page asks of the core goes through one `Bridge`, so tests
// can hand the page a scripted one.

export interface ChannelHandle {
  id: string;
  toJSON(): string;
  close(): void;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: unknown): Promise<T>;
  listen<T = unknown>(event: string, callback: (e: BridgeEvent<T>) => void): () => void;
  /// With `text`, a message that comes as JSON text is handed over as that text, unparsed
  /// (the receiver takes both forms: a message can also come as a value).
  channel<T = unknown>(onmessage: (message: T) => void, options?: { text?: boolean }): ChannelHandle;
}

/// The core's failure object, or the dispatcher's plain text.
export interface AppErrorValue {
  code: string;
  message: string;
  context?: unknown;
  category?: string;
}

export class CommandError extends Error {
  readonly code: string | null;
  readonly command: string;
  readonly detail: unknown;
  constructor(command: string, value: unknown) {
    super(errorText(value));
    this.name = 'CommandError';
    this.command = command;
    this.detail = value;
    this.code = isAppError(value) ? value.code : null;
  }
}

export function isAppError(value: unknown): value is AppErrorValue {
  return typeof value === 'object' && value !== null && typeof (value as AppErrorValue).message === 'string';
}

// The core's text form of a failure, "[CODE] message (context: {…})": a person reads
// the message; the code and context are for the details of a result, not for a notice.
const TEXT_FORM = /^\[[A-Z]+_\d+\]\s*([\s\S]*?)(?:\s*\(context: \{[\s\S]*\}\))?$/;

function withoutCode(text: string): string {
  const m = TEXT_FORM.exec(text.trim());
  return m && m[1] ? m[1] : text;
}

/// A readable sentence for anything a call may reject with.
export function errorText(value: unknown): string {
  if (value instanceof Error) return withoutCode(value.message);
  if (typeof value === 'string') return withoutCode(value);
  if (isAppError(value)) return withoutCode(value.message);
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

declare global {
  interface Window {
    __QV__?: Bridge;
  }
}

/// The window's bridge; a page opened outside the window gets a bridge whose calls fail plainly.
export function windowBridge(): Bridge {
  const qv = typeof window !== 'undefined' ? window.__QV__ : undefined;
  if (qv) return qv;
  const missing = () => Promise.reject('The core is not reachable: this page runs outside the Quorvelin window.');
  return {
    invoke: missing,
    listen: () => () => {},
    channel: () => ({ id: '0', toJSON: () => '__CHANNEL__:0', close() {} }),
  };
}
