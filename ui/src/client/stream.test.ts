import { describe, expect, it } from 'vitest';
import { Api, StreamMessage } from './api';
import { rowsPage, startStream, StreamBuffer, StreamState } from './stream';
import { ScriptedBridge } from './testing/scripted';

const meta = { type: 'meta', data: { columns: [{ name: 'id', type: 'INTEGER', nullable: false, primaryKey: true }], estimatedCount: null, autoLimitApplied: 200 } } satisfies StreamMessage;
const rows = (from: number, n: number) => ({
  type: 'rows' as const,
  data: { rows: Array.from({ length: n }, (_, i) => [String(from + i)]), rowKeys: Array.from({ length: n }, (_, i) => String(from + i)) },
});

describe('StreamBuffer', () => {
  it('batches row pages into one redraw per frame, and reports the end at once', () => {
    const frames: Array<() => void> = [];
    const seen: number[] = [];
    const b = new StreamBuffer((s) => seen.push(s.count), (f) => frames.push(f));
    b.receive(meta);
    for (let i = 0; i < 10; i++) b.receive(rows(i * 100, 100));
    expect(frames).toHaveLength(1);  // ten pages, one scheduled redraw
    expect(seen).toEqual([0]);  // meta is shown at once
    frames[0]();
    expect(seen).toEqual([0, 1000]);
    b.receive({ type: 'done', data: { totalStreamed: 1000, elapsedMs: 12 } });
    expect(seen).toEqual([0, 1000, 1000]);
    expect(b.state.phase).toBe('done');
    expect(b.state.autoLimitApplied).toBe(200);
    expect(b.state.rows.get(999)).toEqual(['999']);
    expect(b.state.rows.key(0)).toBe('0');
  });

  it('drops pages that arrive after the stream has ended, and the stale frame does not redraw', () => {
    const frames: Array<() => void> = [];
    let redraws = 0;
    const b = new StreamBuffer(() => redraws++, (f) => frames.push(f));
    b.receive(rows(0, 5));
    b.receive({ type: 'error', data: { code: 'QUERY_002', message: 'Query cancelled' } });
    b.receive(rows(5, 5));
    frames.forEach((f) => f());
    expect(b.state.count).toBe(5);
    expect(b.state.phase).toBe('cancelled');
    expect(redraws).toBe(1);
  });

  it.each([
    ['QUERY_001', 'error'],
    ['QUERY_002', 'cancelled'],
  ])('an error message with code %s ends the run as %s', (code, phase) => {
    const b = new StreamBuffer(() => {}, (f) => f());
    b.receive({ type: 'error', data: { code, message: 'boom' } });
    expect(b.state.phase).toBe(phase);
    expect(b.state.error).toBe('boom');
  });

  it('records when the first rows arrived and when the stream ended', () => {
    let t = 1000;
    const b = new StreamBuffer(() => {}, (f) => f(), () => t);
    t = 1040;
    b.receive(meta);
    t = 1075;
    b.receive(rows(0, 1));
    t = 2000;
    b.receive(rows(1, 1));
    t = 2500;
    b.receive({ type: 'done', data: { totalStreamed: 2, elapsedMs: 1 } });
    expect(b.state.firstRowsMs).toBe(75);
    expect(b.state.endedMs).toBe(1500);
  });
});

describe('startStream', () => {
  it('sends the query with a fresh query id and a channel, and settles on done', async () => {
    const bridge = new ScriptedBridge();
    bridge.on('db_queries_execute_stream', (args) => {
      bridge.send(args.onEvent, meta);
      bridge.send(args.onEvent, rows(0, 3));
      bridge.send(args.onEvent, { type: 'done', data: { totalStreamed: 3, elapsedMs: 4 } });
      return null;
    });
    const run = startStream(new Api(bridge), 'c1', 'SELECT 1', { sessionId: 's1' }, () => {}, (f) => f());
    const final: StreamState = await run.finished;
    expect(final.phase).toBe('done');
    expect(final.count).toBe(3);
    const [call] = bridge.called('db_queries_execute_stream');
    expect(call.args.connectionId).toBe('c1');
    expect(call.args.options).toMatchObject({ sessionId: 's1', queryId: run.queryId });
    expect(String(call.args.onEvent)).toMatch(/^__CHANNEL__:/);
    expect(bridge.channels.size).toBe(0);  // closed once done
  });

  it('turns a refused call into an error state with the core message', async () => {
    const bridge = new ScriptedBridge();
    bridge.on('db_queries_execute_stream', () => { throw { code: 'CONN_002', message: 'Connection not found', category: 'CONNECTION' }; });
    const run = startStream(new Api(bridge), 'gone', 'SELECT 1', {}, () => {}, (f) => f());
    const final = await run.finished;
    expect(final.phase).toBe('error');
    expect(final.error).toBe('Connection not found');
  });

  it('cancel asks the core to cancel this run by its query id', async () => {
    const bridge = new ScriptedBridge();
    let channel: unknown;
    bridge.on('db_queries_execute_stream', (args) => { channel = args.onEvent; return new Promise(() => {}); });
    bridge.on('db_queries_cancel', (args) => {
      bridge.send(channel, { type: 'error', data: { code: 'QUERY_002', message: 'Query cancelled' } });
      return { queryId: args.queryId, cancelled: true };
    });
    const run = startStream(new Api(bridge), 'c1', 'SELECT sleep', {}, () => {}, (f) => f());
    await run.cancel();
    const final = await run.finished;
    expect(bridge.called('db_queries_cancel')[0].args).toEqual({ queryId: run.queryId });
    expect(final.phase).toBe('cancelled');
  });
});

describe('rows as JSON text', () => {
  const asText = (m: unknown) => JSON.stringify(m);

  it('splits a rows message into its rows text and keys, also when a cell holds the keys\' head', () => {
    const message = { type: 'rows', data: { rows: [['],"rowKeys":["x"]}}', { rowKeys: ['y'] }], [2, null]], rowKeys: ['1', '2'] } };
    const page = rowsPage(asText(message))!;
    expect(JSON.parse(page.keys)).toEqual(['1', '2']);
    expect(JSON.parse(page.rows)).toEqual(message.data.rows);
  });

  it.each([
    ['meta', asText(meta)],
    ['done', asText({ type: 'done', data: { totalStreamed: 1, elapsedMs: 1 } })],
    ['rows without keys', '{"type":"rows","data":{"rows":[[1]]}}'],
    ['keys that are not text', '{"type":"rows","data":{"rows":[[1]],"rowKeys":[1]}}'],
  ])('leaves a %s message to the general path', (_, text) => {
    expect(rowsPage(text)).toBeNull();
  });

  it('a stream received as text ends with the same state as one received as values', () => {
    const messages = [meta, rows(0, 3), { type: 'rows', data: { rows: [['x', { a: 1 }]], rowKeys: ['k'] } }, rows(3, 2),
      { type: 'done', data: { totalStreamed: 6, elapsedMs: 3 } }] as StreamMessage[];
    const values = new StreamBuffer(() => {}, (f) => f());
    const texts = new StreamBuffer(() => {}, (f) => f());
    for (const m of messages) { values.receive(m); texts.receiveText(asText(m)); }
    expect(texts.state.phase).toBe('done');
    expect(texts.state.count).toBe(values.state.count);
    for (let i = 0; i < values.state.count; i++) {
      expect(texts.state.rows.get(i)).toEqual(values.state.rows.get(i));
      expect(texts.state.rows.key(i)).toBe(values.state.rows.key(i));
    }
    expect(texts.state.firstRowsMs).not.toBeNull();
  });

  // As the core writes it: the fields follow the keys, so the quick path leaves the page
  // to the general one, which keeps which fields each row holds.
  it('a page saying which fields its rows hold: missing ones absent, stored nulls kept, order by absolute row', () => {
    const b = new StreamBuffer(() => {}, (f) => f());
    b.receive(meta);
    b.receiveText(asText(rows(0, 2)));
    const text = '{"type":"rows","data":{"rows":[[1,null,null],[2,null,"x"]],"rowKeys":["1","2"],"rowFields":[null,[0,2]]}}';
    expect(rowsPage(text)).toBeNull();
    b.receiveText(text);
    expect(b.state.count).toBe(4);
    expect(b.state.rows.get(2)).toEqual([1, null, null]);
    expect(b.state.rows.get(3)).toEqual([2, undefined, 'x']);
    expect([...(b.state.rowFields ?? new Map())]).toEqual([[3, [0, 2]]]);
  });

  it('a text page after the end is dropped', () => {
    const b = new StreamBuffer(() => {}, (f) => f());
    b.receiveText(asText({ type: 'error', data: { code: 'QUERY_001', message: 'boom' } }));
    b.receiveText(asText(rows(0, 2)));
    expect(b.state.count).toBe(0);
    expect(b.state.phase).toBe('error');
  });
});
