// One streamed run: the channel's messages gathered into a result the grid reads,
// with the view told at most once per frame however fast pages arrive.
import type { Api, Cell, ExecuteOptions, ResultColumn, StreamMessage } from './api';
import { errorText } from './bridge';
import { isStringArray, RowStore } from '../shared/grid/rowStore';

export type StreamPhase = 'running' | 'done' | 'error' | 'cancelled';

export interface StreamState {
  phase: StreamPhase;
  columns: ResultColumn[];
  /// Rows in arrival order, held compactly; appended to in place, so readers take `count`.
  rows: RowStore;
  count: number;
  autoLimitApplied: number | null;
  estimatedCount: number | null;
  elapsedMs: number | null;
  /// When the first rows arrived, and when the stream ended, from the start of the run (ms).
  firstRowsMs: number | null;
  endedMs: number | null;
  error: string | null;
  errorCode: string | null;
  /// MongoDB rows that lack a field or hold their fields in another order: by row index,
  /// the columns the row holds in its document's order (`rowFields` of a result).
  rowFields?: Map<number, number[]>;
}

export type Scheduler = (flush: () => void) => void;

/// Collects a stream's messages; `onChange` runs through `schedule`, once per burst.
export class StreamBuffer {
  readonly state: StreamState = {
    phase: 'running', columns: [], rows: new RowStore(), count: 0, autoLimitApplied: null, estimatedCount: null,
    elapsedMs: null, firstRowsMs: null, endedMs: null, error: null, errorCode: null,
  };
  private pending = false;
  private readonly started: number;

  constructor(
    private readonly onChange: (state: StreamState) => void,
    private readonly schedule: Scheduler,
    private readonly now: () => number = () => Date.now(),
  ) {
    this.started = now();
  }

  /// A message as JSON text: a page of rows is kept as its text (see RowStore.appendJson),
  /// anything else is parsed and received as a value.
  receiveText(text: string): void {
    if (this.state.phase !== 'running') return;
    const page = rowsPage(text);
    if (page && this.state.rows.appendJson(page.rows, page.keys)) {
      this.rowsAdded();
      return;
    }
    this.receive(JSON.parse(text) as StreamMessage);
  }

  private rowsAdded(): void {
    const s = this.state;
    if (s.firstRowsMs === null && s.rows.length > 0) s.firstRowsMs = this.now() - this.started;
    s.count = s.rows.length;
    this.changed(true);
  }

  receive(message: StreamMessage): void {
    const s = this.state;
    if (s.phase !== 'running') return;  // a late page after cancel or failure is dropped
    switch (message.type) {
      case 'meta':
        s.columns = message.data.columns;
        s.autoLimitApplied = message.data.autoLimitApplied ?? null;
        s.estimatedCount = message.data.estimatedCount ?? null;
        break;
      case 'rows': {
        if (s.firstRowsMs === null && message.data.rows.length > 0) s.firstRowsMs = this.now() - this.started;
        const fields = message.data.rowFields;
        let rows = message.data.rows;
        if (fields) {
          // A field the row does not hold is an absent cell, not a null one.
          const held = s.rowFields ?? (s.rowFields = new Map());
          rows = rows.map((row, i) => {
            const order = fields[i];
            if (!order) return row;
            held.set(s.rows.length + i, order);
            const has = new Set(order);
            return row.map((v, c) => (has.has(c) ? v : undefined)) as Cell[];
          });
        }
        s.rows.append(rows, message.data.rowKeys);
        s.count = s.rows.length;
        break;
      }
      case 'done':
        s.phase = 'done';
        s.endedMs = this.now() - this.started;
        s.elapsedMs = message.data.elapsedMs;
        break;
      case 'error':
        s.phase = message.data.code === 'QUERY_002' ? 'cancelled' : 'error';
        s.error = message.data.message;
        s.errorCode = message.data.code;
        break;
      default:
        return;
    }
    this.changed(message.type === 'rows');
  }

  /// The call itself failed (bad arguments, no connection) before any message said so.
  fail(error: unknown): void {
    if (this.state.phase !== 'running') return;
    this.state.phase = 'error';
    this.state.error = errorText(error);
    this.changed(false);
  }

  markCancelled(): void {
    if (this.state.phase !== 'running') return;
    this.state.phase = 'cancelled';
    this.state.error = 'Cancelled';
    this.changed(false);
  }

  private changed(batchable: boolean): void {
    if (!batchable) {
      this.pending = false;
      this.onChange(this.state);
      return;
    }
    if (this.pending) return;
    this.pending = true;
    this.schedule(() => {
      if (!this.pending) return;
      this.pending = false;
      this.onChange(this.state);
    });
  }
}

let nextQuery = 1;
export function newQueryId(prefix = 'q'): string {
  const random = Math.random().toString(36).slice(2, 10);
  return `${prefix}-${Date.now().toString(36)}-${nextQuery++}-${random}`;
}

export interface RunningStream {
  queryId: string;
  buffer: StreamBuffer;
  finished: Promise<StreamState>;
  cancel(): Promise<void>;
}

const ROWS_HEAD = '{"type":"rows","data":{"rows":';
const KEYS_HEAD = ',"rowKeys":';

/// The rows array's text and the keys array's text of a rows message, or null for any
/// other message or shape. Keys are JSON strings, which cannot hold the keys' head
/// unescaped, so its last occurrence is the real one even when a cell holds the same
/// text. Both are slices of the message, so they share its text rather than copy it.
export function rowsPage(text: string): { rows: string; keys: string } | null {
  if (!text.startsWith(ROWS_HEAD) || !text.endsWith('}}')) return null;
  const at = text.lastIndexOf(KEYS_HEAD);
  if (at < ROWS_HEAD.length) return null;
  const keysText = text.slice(at + KEYS_HEAD.length, text.length - 2);
  if (!isStringArray(keysText)) return null;
  return { rows: text.slice(ROWS_HEAD.length, at), keys: keysText };
}

const frame: Scheduler = (flush) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => flush());
  else setTimeout(flush, 16);
};

/// Starts a streamed run and resolves `finished` once the stream has ended one way or another.
export function startStream(
  api: Api, connectionId: string, query: string, options: Omit<ExecuteOptions, 'queryId'>,
  onChange: (state: StreamState) => void, schedule: Scheduler = frame,
): RunningStream {
  const queryId = newQueryId();
  const buffer = new StreamBuffer(onChange, schedule);
  let settle!: (s: StreamState) => void;
  const finished = new Promise<StreamState>((resolve) => { settle = resolve; });
  const channel = api.bridge.channel<StreamMessage | string>((m) => {
    if (typeof m === 'string') buffer.receiveText(m);
    else buffer.receive(m);
    if (buffer.state.phase !== 'running') {
      channel.close();
      settle(buffer.state);
    }
  }, { text: true });
  api.stream(connectionId, query, { ...options, queryId }, channel).then(
    () => {
      // The answer comes after the last message; a stream that ended without one is complete.
      if (buffer.state.phase === 'running') buffer.receive({ type: 'done', data: { totalStreamed: buffer.state.count, elapsedMs: 0 } });
      channel.close();
      settle(buffer.state);
    },
    (e) => {
      buffer.fail(e);
      channel.close();
      settle(buffer.state);
    },
  );
  return {
    queryId, buffer, finished,
    async cancel() {
      try {
        await api.cancel(queryId);
      } finally {
        // The core reports the cancel on the channel; when it has nothing left to stop, the run is over here.
        setTimeout(() => { buffer.markCancelled(); channel.close(); settle(buffer.state); }, 1500);
      }
    },
  };
}
