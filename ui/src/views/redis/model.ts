// The Redis key browser's state: keys walked page by page, one key's members paged
// the way the core pages them, subscriptions folded from their events, and the
// console's line history.
import type { Api, PubSubMessage, QueryResult, RedisKeyItem, RedisMember } from '../../client/api';
import { PUBSUB_EVENT } from '../../client/api';
import { errorText } from '../../client/bridge';

/// The first page asks for more keys than the later ones, so a short key space is whole at once.
export const KEY_FIRST_PAGE = 10000;
export const KEY_PAGE = 5000;
const KEY_PAGE_MIN = 100;
/// A page size the user chose, never below the floor.
export const keyPageSize = (n: number = KEY_PAGE) => Math.max(KEY_PAGE_MIN, Math.floor(Number.isFinite(n) ? n : KEY_PAGE));
// A SCAN page may match few keys or none while the walk goes on; one load asks at most this many.
const EMPTY_PAGES = 20;

/// Keys held by page: the names in one array, the types as one shared string per type
/// and the times to live in a typed array (NaN: no expiry). A million keys stay one
/// string each, with no object per key, and a page is appended without copying the
/// keys before it; rows are built only for the few on screen.
export class KeyStore {
  private names: string[][] = [];
  private types: string[][] = [];
  private ttls: Float64Array[] = [];
  private starts: number[] = [];
  private typeNames = new Map<string, string>();
  private total = 0;

  get length() { return this.total; }

  append(items: readonly RedisKeyItem[]) {
    if (items.length === 0) return;
    const names = new Array<string>(items.length);
    const types = new Array<string>(items.length);
    const ttls = new Float64Array(items.length);
    for (let i = 0; i < items.length; i++) {
      const k = items[i];
      names[i] = k.name;
      types[i] = this.typeOf(k.keyType);
      ttls[i] = k.ttlSeconds === null ? NaN : k.ttlSeconds;
    }
    this.starts.push(this.total);
    this.names.push(names);
    this.types.push(types);
    this.ttls.push(ttls);
    this.total += items.length;
  }

  at(i: number): RedisKeyItem | undefined {
    const [c, j] = this.locate(i);
    if (c < 0) return undefined;
    const ttl = this.ttls[c][j];
    return { name: this.names[c][j], keyType: this.types[c][j], ttlSeconds: Number.isNaN(ttl) ? null : ttl };
  }

  /// Every key in order (for tests and small lists; the view asks by index).
  all(): RedisKeyItem[] {
    const out: RedisKeyItem[] = [];
    for (let i = 0; i < this.total; i++) out.push(this.at(i)!);
    return out;
  }

  indexOf(name: string): number {
    for (let c = 0; c < this.names.length; c++) {
      const j = this.names[c].indexOf(name);
      if (j >= 0) return this.starts[c] + j;
    }
    return -1;
  }

  /// Changes one key in place; null removes it.
  update(name: string, change: Partial<RedisKeyItem> | null) {
    const i = this.indexOf(name);
    if (i < 0) return;
    const [c, j] = this.locate(i);
    if (change === null) {
      this.names[c].splice(j, 1);
      this.types[c].splice(j, 1);
      this.ttls[c] = Float64Array.from([...this.ttls[c].subarray(0, j), ...this.ttls[c].subarray(j + 1)]);
      for (let k = c + 1; k < this.starts.length; k++) this.starts[k]--;
      this.total--;
      return;
    }
    if (change.name !== undefined) this.names[c][j] = change.name;
    if (change.keyType !== undefined) this.types[c][j] = this.typeOf(change.keyType);
    if (change.ttlSeconds !== undefined) this.ttls[c][j] = change.ttlSeconds === null ? NaN : change.ttlSeconds;
  }

  private typeOf(t: string): string {
    const shared = this.typeNames.get(t);
    if (shared !== undefined) return shared;
    this.typeNames.set(t, t);
    return t;
  }

  /// The page holding row i and the row's place in it, by binary search over the pages' starts.
  private locate(i: number): [number, number] {
    if (i < 0 || i >= this.total) return [-1, -1];
    let lo = 0, hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= i) lo = mid; else hi = mid - 1;
    }
    return [lo, i - this.starts[lo]];
  }
}

export class KeyWalk {
  keys = new KeyStore();
  cursor: string | null | undefined = undefined;  // undefined: not started; null: done
  loading = false;
  error: string | null = null;
  private generation = 0;
  readonly pattern: string;

  constructor(private readonly api: Api, readonly connectionId: string, readonly database: string, pattern: string, private readonly changed: () => void,
    private readonly pageSize = KEY_PAGE) {
    this.pattern = pattern.trim() || '*';
  }

  get done() { return this.cursor === null; }

  /// Reads pages until `count` keys came, the walk ended or a few pages matched little
  /// (a narrow pattern); an older walk's answer is dropped. The first page of a walk
  /// asks for KEY_FIRST_PAGE keys, the later ones for the page size.
  async more(count?: number): Promise<void> {
    if (this.loading || this.done) return;
    this.loading = true;
    const gen = this.generation;
    this.changed();
    try {
      let added = 0;
      const wanted = count ?? (this.cursor === undefined ? KEY_FIRST_PAGE : keyPageSize(this.pageSize));
      for (let i = 0; i < EMPTY_PAGES && added < wanted; i++) {
        const ask = count ?? (this.cursor === undefined ? KEY_FIRST_PAGE : keyPageSize(this.pageSize));
        const page = await this.api.redisScanKeys(this.connectionId, this.database, this.pattern, ask, this.cursor ?? undefined);
        if (gen !== this.generation) return;
        this.keys.append(page.items);
        added += page.items.length;
        this.cursor = page.nextCursor;
        if (page.nextCursor === null) break;
      }
      this.error = null;
    } catch (e) {
      if (gen === this.generation) this.error = errorText(e);
    } finally {
      if (gen === this.generation) { this.loading = false; this.changed(); }
    }
  }

  /// After an edit: the key list is walked again from the start.
  restart() {
    this.generation++;
    this.keys = new KeyStore();
    this.cursor = undefined;
    this.loading = false;
    this.error = null;
    return this.more();
  }

  replace(name: string, change: Partial<RedisKeyItem> | null) {
    this.keys.update(name, change);
    this.changed();
  }
}

export type PagedType = 'hash' | 'set' | 'list' | 'zset' | 'stream';
export const isPaged = (t: string): t is PagedType => ['hash', 'set', 'list', 'zset', 'stream'].includes(t);
export const MEMBER_PAGE = 200;

export class MemberWalk {
  items: RedisMember[] = [];
  total: number | null = null;
  cursor: string | null | undefined = undefined;
  loading = false;
  error: string | null = null;

  constructor(private readonly api: Api, readonly connectionId: string, readonly database: string, readonly key: string, readonly type: PagedType, private readonly changed: () => void) {}

  get done() { return this.cursor === null; }

  async more(count = MEMBER_PAGE) {
    if (this.loading || this.done) return;
    this.loading = true;
    this.changed();
    try {
      const page = await this.api.redisMembers(this.type, this.connectionId, this.database, this.key, count, this.cursor ?? undefined);
      // HSCAN and SSCAN may repeat a member across pages; it is shown once.
      const seen = new Set(this.items.map(memberKey));
      this.items = this.items.concat(page.items.filter((m) => !seen.has(memberKey(m))));
      this.total = page.total;
      this.cursor = page.nextCursor;
      this.error = null;
    } catch (e) {
      this.error = errorText(e);
    } finally {
      this.loading = false;
      this.changed();
    }
  }
}

export function memberKey(m: RedisMember): string {
  if ('id' in m) return 'id:' + m.id;
  if ('field' in m) return 'f:' + m.field;
  if ('index' in m) return 'i:' + m.index;
  return 'm:' + m.member;
}

/// The arguments naming a hash field or a set or zset member in an edit: by its
/// exact bytes when the listing gave them (a name not UTF-8, or cut for display),
/// else by its text.
export function nameArgs(m: RedisMember): Record<string, string> {
  if ('field' in m) return m.fieldBytes !== undefined ? { field: m.field, fieldBytes: m.fieldBytes } : { field: m.field };
  if ('member' in m) return m.memberBytes !== undefined ? { member: m.member, memberBytes: m.memberBytes } : { member: m.member };
  return {};
}

/// A typed score as ZADD takes it: a number, or Redis's own words for the infinities.
export function scoreArg(text: string): number | string {
  const t = text.trim().toLowerCase();
  if (t === 'inf' || t === '+inf' || t === '-inf') return t === '-inf' ? '-inf' : 'inf';
  return Number(text);
}

/// How a string value is best shown: JSON pretty-printed when it parses as an object or
/// array, hex when it holds control characters or bytes that were not text.
export function stringView(value: string): { mode: 'json' | 'text' | 'hex'; text: string } {
  // Bytes that are not UTF-8 come from the core as "binary:" and their base64.
  const marked = /^binary:([A-Za-z0-9+/]*={0,2})$/.exec(value);
  if (marked && marked[1].length % 4 === 0) return { mode: 'hex', text: hexLines(Uint8Array.from(atob(marked[1]), (c) => c.charCodeAt(0))) };
  const t = value.trim();
  if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
    try { return { mode: 'json', text: JSON.stringify(JSON.parse(t), null, 2) }; } catch { /* not JSON after all */ }
  }
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u0008\u000e-\u001f\u007f\ufffd]/.test(value)) return { mode: 'hex', text: hexLines(new TextEncoder().encode(value)) };
  return { mode: 'text', text: value };
}

function hexLines(bytes: Uint8Array): string {
  const lines: string[] = [];
  for (let i = 0; i < bytes.length; i += 16) lines.push(Array.from(bytes.slice(i, i + 16), (b) => b.toString(16).padStart(2, '0')).join(' '));
  return lines.join('\n');
}

/// A word of a console line, quoted so any key survives the line's parser.
export function quoteArg(s: string): string {
  return '"' + s.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n').replace(/\r/g, '\\r') + '"';
}

export async function readString(api: Api, connectionId: string, database: string, key: string): Promise<string | null> {
  const r = await api.execute(connectionId, `GET ${quoteArg(key)}`, { database });
  const v = r.rows[0]?.[0];
  return v === null || v === undefined ? null : String(v);
}

export function ttlText(ttl: number | null): string {
  if (ttl === null) return 'no expiry';
  if (ttl < 60) return `${ttl} s`;
  if (ttl < 3600) return `${Math.floor(ttl / 60)} min ${ttl % 60} s`;
  if (ttl < 86400) return `${Math.floor(ttl / 3600)} h ${Math.floor((ttl % 3600) / 60)} min`;
  return `${Math.floor(ttl / 86400)} d ${Math.floor((ttl % 86400) / 3600)} h`;
}

export const MESSAGE_LIMIT = 1000;

/// Subscriptions of one connection and the messages that reached them, newest last.
export class PubSub {
  subscriptions: Array<{ id: string; channels: string[]; patterns: string[]; closed: boolean; error: string | null }> = [];
  messages: PubSubMessage[] = [];
  error: string | null = null;

  constructor(private readonly api: Api, readonly connectionId: string, private readonly changed: () => void) {}

  listen(): () => void {
    return this.api.bridge.listen<PubSubMessage[] | PubSubMessage>(PUBSUB_EVENT, ({ payload }) => this.fold(Array.isArray(payload) ? payload : [payload]));
  }

  fold(batch: PubSubMessage[]) {
    const ours = batch.filter((m) => this.subscriptions.some((s) => s.id === m.subscriptionId));
    if (ours.length === 0) return;
    for (const m of ours) {
      if (m.closed || m.error) {
        this.subscriptions = this.subscriptions.map((s) => (s.id === m.subscriptionId ? { ...s, closed: s.closed || m.closed, error: m.error ?? s.error } : s));
      }
    }
    const shown = ours.filter((m) => m.payload !== null);
    if (shown.length) this.messages = this.messages.concat(shown).slice(-MESSAGE_LIMIT);
    this.changed();
  }

  /// Channels and patterns as typed, separated by spaces or commas; a pattern has * ? or [.
  async subscribe(text: string) {
    const words = text.split(/[\s,]+/).filter(Boolean);
    const patterns = words.filter((w) => /[*?[]/.test(w));
    const channels = words.filter((w) => !patterns.includes(w));
    try {
      const id = await this.api.redisSubscribe(this.connectionId, channels, patterns);
      this.subscriptions = [...this.subscriptions, { id, channels, patterns, closed: false, error: null }];
      this.error = null;
    } catch (e) {
      this.error = errorText(e);
    }
    this.changed();
  }

  async unsubscribe(id: string) {
    try { await this.api.redisUnsubscribe(id); } catch (e) { this.error = errorText(e); }
    this.subscriptions = this.subscriptions.filter((s) => s.id !== id);
    this.changed();
  }

  async publish(channel: string, message: string): Promise<number | null> {
    try {
      const n = await this.api.redisPublish(this.connectionId, channel, message);
      this.error = null;
      this.changed();
      return n;
    } catch (e) {
      this.error = errorText(e);
      this.changed();
      return null;
    }
  }

  async closeAll() {
    for (const s of this.subscriptions) { try { await this.api.redisUnsubscribe(s.id); } catch { /* already gone */ } }
    this.subscriptions = [];
  }
}

let consoleRuns = 0;

/// One console line sent under a query id of its own, so that Cancel can end a
/// command that waits on the server (BLPOP, XREAD BLOCK, WAIT, ...).
export function runConsoleLine(api: Api, connectionId: string, text: string): { queryId: string; done: Promise<QueryResult>; cancel: () => Promise<unknown> } {
  const queryId = `redis-console-${Date.now().toString(36)}-${++consoleRuns}`;
  const done = api.execute(connectionId, text, { saveToHistory: true, userAuthored: true, queryId });
  return { queryId, done, cancel: () => api.cancel(queryId) };
}

export const HISTORY_LIMIT = 200;

/// Lines sent from a console, newest last, with the arrow keys' place in them.
export class LineHistory {
  lines: string[] = [];
  private at = -1;  // -1: the line being typed

  push(line: string) {
    const t = line.trim();
    if (!t) return;
    if (this.lines[this.lines.length - 1] !== t) this.lines = [...this.lines, t].slice(-HISTORY_LIMIT);
    this.at = -1;
  }
  /// The older line for the up arrow, the newer for down; '' past the newest.
  step(direction: -1 | 1): string | null {
    if (this.lines.length === 0) return null;
    if (direction === -1) this.at = this.at === -1 ? this.lines.length - 1 : Math.max(0, this.at - 1);
    else if (this.at === -1) return null;
    else this.at = this.at + 1 >= this.lines.length ? -1 : this.at + 1;
    return this.at === -1 ? '' : this.lines[this.at];
  }
}
