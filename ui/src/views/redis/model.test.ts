import { describe, expect, it } from 'vitest';
import { Api, PubSubMessage, RedisMember } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { KEY_FIRST_PAGE, KEY_PAGE, KeyStore, KeyWalk, LineHistory, MESSAGE_LIMIT, MemberWalk, PubSub, keyPageSize, nameArgs, quoteArg, readString, runConsoleLine, scoreArg, stringView, ttlText } from './model';

const key = (name: string) => ({ name, keyType: 'string', ttlSeconds: null });

describe('the key walk', () => {
  it('asks past thin SCAN pages, follows the cursor, and stops at the end', async () => {
    const pages: Record<string, { items: unknown[]; nextCursor: string | null }> = {
      start: { items: [], nextCursor: '17' }, 17: { items: [key('a'), key('b')], nextCursor: '42' }, 42: { items: [key('c')], nextCursor: '50' }, 50: { items: [], nextCursor: null },
    };
    const bridge = new ScriptedBridge().on('redis_scan_keys_paged', ({ cursor }) => ({ ...pages[(cursor as string) ?? 'start'], total: null }));
    const walk = new KeyWalk(new Api(bridge), 'r1', 'db0', 'user:*', () => {});
    await walk.more(2);
    expect(walk.keys.all().map((k) => k.name)).toEqual(['a', 'b']);
    expect(bridge.called('redis_scan_keys_paged').map((c) => c.args)).toEqual([
      { connectionId: 'r1', database: 'db0', pattern: 'user:*', count: 2 },
      { connectionId: 'r1', database: 'db0', pattern: 'user:*', count: 2, cursor: '17' },
    ]);
    expect(walk.done).toBe(false);
    await walk.more(2);
    expect(walk.done).toBe(true);
    await walk.more(2);
    expect(bridge.called('redis_scan_keys_paged').length).toBe(4);
    expect(walk.keys.all().map((k) => k.name)).toEqual(['a', 'b', 'c']);
  });

  it('drops the answer of a walk restarted meanwhile, and shows a refusal', async () => {
    let release!: () => void;
    let n = 0;
    const bridge = new ScriptedBridge().on('redis_scan_keys_paged', () => (++n === 1
      ? new Promise((r) => { release = () => r({ items: [key('old')], nextCursor: null, total: null }); })
      : { items: [key('new')], nextCursor: null, total: null }));
    const walk = new KeyWalk(new Api(bridge), 'r1', 'db0', '*', () => {});
    const first = walk.more();
    await walk.restart();
    release();
    await first;
    expect(walk.keys.all().map((k) => k.name)).toEqual(['new']);

    bridge.on('redis_scan_keys_paged', () => { throw { code: 'CONN_008', message: 'Redis connection is not open' }; });
    await walk.restart();
    expect(walk.error).toBe('Redis connection is not open');
    expect(walk.loading).toBe(false);
  });

  it('asks for the first page, then for the page size, with the pattern trimmed', async () => {
    const bridge = new ScriptedBridge().on('redis_scan_keys_paged', ({ cursor }) => (cursor === undefined
      ? { items: [key('a')], nextCursor: '5', total: null }
      : { items: [key('b'), key('c')], nextCursor: cursor === '5' ? '6' : null, total: null }));
    const walk = new KeyWalk(new Api(bridge), 'r1', 'db0', '  ', () => {});
    await walk.more();
    await walk.more();
    const asked = bridge.called('redis_scan_keys_paged').map((c) => [c.args.pattern, c.args.count, c.args.cursor]);
    // The first load stops short of 10,000 keys only because SCAN gave few; it asks on at the page size.
    expect(asked.slice(0, 3)).toEqual([['*', KEY_FIRST_PAGE, undefined], ['*', KEY_PAGE, '5'], ['*', KEY_PAGE, '6']]);
    expect(walk.done).toBe(true);
    expect(new KeyWalk(new Api(bridge), 'r1', 'db0', ' user:* ', () => {}).pattern).toBe('user:*');
    expect([keyPageSize(), keyPageSize(20), keyPageSize(250.7), keyPageSize(NaN)]).toEqual([5000, 100, 250, 5000]);
  });

  it('holds keys by page and gives back each one, edited or removed, by its place', () => {
    const store = new KeyStore();
    store.append([{ name: 'a', keyType: 'hash', ttlSeconds: 0 }, { name: 'b', keyType: 'string', ttlSeconds: null }]);
    store.append([]);
    store.append([{ name: 'c', keyType: 'hash', ttlSeconds: 90 }]);
    store.append([{ name: 'd', keyType: 'stream', ttlSeconds: null }, { name: 'e', keyType: 'none', ttlSeconds: 5 }]);
    expect(store.length).toBe(5);
    expect([store.at(0), store.at(2), store.at(4), store.at(5), store.at(-1)]).toEqual([
      { name: 'a', keyType: 'hash', ttlSeconds: 0 }, { name: 'c', keyType: 'hash', ttlSeconds: 90 },
      { name: 'e', keyType: 'none', ttlSeconds: 5 }, undefined, undefined]);
    store.update('c', { name: 'c2', ttlSeconds: null });
    store.update('b', null);
    store.update('missing', null);
    expect(store.all()).toEqual([
      { name: 'a', keyType: 'hash', ttlSeconds: 0 }, { name: 'c2', keyType: 'hash', ttlSeconds: null },
      { name: 'd', keyType: 'stream', ttlSeconds: null }, { name: 'e', keyType: 'none', ttlSeconds: 5 }]);
    expect([store.indexOf('d'), store.indexOf('b')]).toEqual([2, -1]);
    store.update('a', null);
    store.update('c2', null);
    expect(store.all().map((k) => k.name)).toEqual(['d', 'e']);
    expect(store.at(1)?.name).toBe('e');
  });

  it('pages a hash once per field even when HSCAN repeats one', async () => {
    const bridge = new ScriptedBridge().on('redis_hscan_paged', ({ cursor }) => (cursor === undefined
      ? { items: [{ field: 'a', value: '1', size: 1 }, { field: 'b', value: '2', size: 1 }], nextCursor: '9', total: 3 }
      : { items: [{ field: 'b', value: '2', size: 1 }, { field: 'c', value: '3', size: 1 }], nextCursor: null, total: 3 }));
    const walk = new MemberWalk(new Api(bridge), 'r1', 'db0', 'h', 'hash', () => {});
    await walk.more();
    await walk.more();
    expect(walk.items.map((m) => ('field' in m ? m.field : ''))).toEqual(['a', 'b', 'c']);
    expect(bridge.called('redis_hscan_paged')[1].args).toEqual({ connectionId: 'r1', database: 'db0', key: 'h', count: 200, cursor: '9' });
  });
});

describe('values', () => {
  it.each([
    ['{"a":[1,2]}', 'json', '{\n  "a": [\n    1,\n    2\n  ]\n}'],
    ['[1, 2', 'text', '[1, 2'],
    ['plain text\nwith lines', 'text', 'plain text\nwith lines'],
    ['\u0000\u0001A', 'hex', '00 01 41'],
    ['bad \ufffd byte', 'hex', '62 61 64 20 ef bf bd 20 62 79 74 65'],
    ['binary:/wABYWJj', 'hex', 'ff 00 01 61 62 63'],
    ['binary:not base64!', 'text', 'binary:not base64!'],
  ])('%j shows as %s', (value, mode, text) => {
    expect(stringView(value)).toEqual({ mode, text });
  });

  it('quotes a key so the console reads it back as one word', async () => {
    expect(quoteArg('my "odd" key\\x')).toBe('"my \\"odd\\" key\\\\x"');
    const bridge = new ScriptedBridge().on('db_queries_execute', () => ({ rows: [[null]], columns: [] }));
    expect(await readString(new Api(bridge), 'r1', 'db0', 'a b')).toBeNull();
    expect(bridge.called('db_queries_execute')[0].args).toEqual({ connectionId: 'r1', query: 'GET "a b"', options: { database: 'db0' } });
  });

  it.each([[null, 'no expiry'], [59, '59 s'], [61, '1 min 1 s'], [7200, '2 h 0 min'], [90000, '1 d 1 h']] as const)('ttl %s reads %s', (ttl, text) => {
    expect(ttlText(ttl)).toBe(text);
  });

  it('sends a TTL of none by leaving the seconds out', async () => {
    const bridge = new ScriptedBridge().on('redis_set_ttl', () => null);
    const api = new Api(bridge);
    await api.redisSetTtl('r1', 'db0', 'k');
    await api.redisSetTtl('r1', 'db0', 'k', 30);
    expect(bridge.called('redis_set_ttl').map((c) => c.args)).toEqual([
      { connectionId: 'r1', database: 'db0', key: 'k' }, { connectionId: 'r1', database: 'db0', key: 'k', ttlSeconds: 30 },
    ]);
  });
});

const message = (subscriptionId: string, payload: string | null, extra: Partial<PubSubMessage> = {}): PubSubMessage => ({
  subscriptionId, connectionId: 'r1', channel: 'news', pattern: null, payload, closed: false, error: null, timestamp: '2026-01-01T00:00:00Z', ...extra,
});

describe('publish and subscribe', () => {
  it('splits channels from patterns, keeps only its own messages, and marks a closed subscription', async () => {
    const bridge = new ScriptedBridge().on('redis_subscribe', () => 'sub-1');
    const ps = new PubSub(new Api(bridge), 'r1', () => {});
    ps.listen();
    await ps.subscribe('news, alerts.* user:[ab]');
    expect(bridge.called('redis_subscribe')[0].args).toEqual({ connectionId: 'r1', channels: ['news'], patterns: ['alerts.*', 'user:[ab]'] });
    bridge.emit('redis://pubsub', [message('sub-1', 'hello'), message('other', 'not ours'), message('sub-1', 'world', { channel: 'alerts.x', pattern: 'alerts.*' })]);
    expect(ps.messages.map((m) => m.payload)).toEqual(['hello', 'world']);
    bridge.emit('redis://pubsub', [message('sub-1', null, { closed: true, error: 'connection lost' })]);
    expect(ps.subscriptions[0]).toMatchObject({ closed: true, error: 'connection lost' });
    expect(ps.messages.length).toBe(2);
  });

  it(`keeps the last ${MESSAGE_LIMIT} messages`, async () => {
    const ps = new PubSub(new Api(new ScriptedBridge().on('redis_subscribe', () => 's')), 'r1', () => {});
    await ps.subscribe('news');
    ps.fold(Array.from({ length: MESSAGE_LIMIT + 5 }, (_, i) => message('s', String(i))));
    expect(ps.messages.length).toBe(MESSAGE_LIMIT);
    expect(ps.messages[0].payload).toBe('5');
  });

  it("shows the core's refusal to publish on a read-only connection", async () => {
    const refusal = "Connection 'r' is in read-only mode. Write queries are not allowed.";
    const ps = new PubSub(new Api(new ScriptedBridge().on('redis_publish', () => { throw { code: 'PERM_001', message: refusal }; })), 'r1', () => {});
    expect(await ps.publish('news', 'x')).toBeNull();
    expect(ps.error).toBe(refusal);
  });
});

describe('the console history', () => {
  it('walks back and forth through the lines sent, without repeats in a row', () => {
    const h = new LineHistory();
    expect(h.step(-1)).toBeNull();
    for (const l of ['GET a', 'GET a', ' ', 'HGETALL h', 'PING']) h.push(l);
    expect(h.lines).toEqual(['GET a', 'HGETALL h', 'PING']);
    expect([h.step(-1), h.step(-1), h.step(-1), h.step(-1)]).toEqual(['PING', 'HGETALL h', 'GET a', 'GET a']);
    expect([h.step(1), h.step(1), h.step(1), h.step(1)]).toEqual(['HGETALL h', 'PING', '', null]);
  });
});

describe('a console line', () => {
  it('runs under a query id of its own, which Cancel sends while the line waits', async () => {
    const releases: Array<(v: unknown) => void> = [];
    const bridge = new ScriptedBridge()
      .on('db_queries_execute', () => new Promise((r) => { releases.push(r); }))
      .on('db_queries_cancel', () => ({ outcome: 'requested' }));
    const api = new Api(bridge);
    const first = runConsoleLine(api, 'r1', 'BLPOP q 0');
    const second = runConsoleLine(api, 'r1', 'PING');
    expect(first.queryId).not.toBe(second.queryId);
    const sent = bridge.called('db_queries_execute')[0].args as { options: Record<string, unknown> };
    expect(sent).toEqual({ connectionId: 'r1', query: 'BLPOP q 0', options: { saveToHistory: true, userAuthored: true, queryId: first.queryId } });
    await first.cancel();
    expect(bridge.called('db_queries_cancel').map((c) => c.args)).toEqual([{ queryId: first.queryId }]);
    for (const release of releases) release({ rows: [], columns: [] });
    await expect(first.done).resolves.toBeTruthy();
    await expect(second.done).resolves.toBeTruthy();
  });
});

describe('naming an entry in an edit', () => {
  it.each<[string, RedisMember, Record<string, string>]>([
    ['a UTF-8 field by its text', { field: 'name', value: 'v', size: 1 }, { field: 'name' }],
    ['a field not UTF-8 by its bytes', { field: 'a\ufffd', value: 'v', size: 1, fieldBytes: 'Yf8=' }, { field: 'a\ufffd', fieldBytes: 'Yf8=' }],
    ['a set member by its text', { member: 'm' }, { member: 'm' }],
    ['a member cut for display by its bytes', { member: 'mm…', memberBytes: 'bW1t' }, { member: 'mm…', memberBytes: 'bW1t' }],
    ['a zset member by its bytes', { member: '\ufffd', score: 1, memberBytes: '/w==' }, { member: '\ufffd', memberBytes: '/w==' }],
  ])('%s', (_, m, args) => {
    expect(nameArgs(m)).toEqual(args);
  });

  it.each<[string, number | string]>([['1.5', 1.5], ['inf', 'inf'], ['+inf', 'inf'], [' -INF ', '-inf'], ['-2', -2]])('the score %s goes as %s', (text, score) => {
    expect(scoreArg(text)).toEqual(score);
  });
});
