// A Redis connection's browser: keys by pattern in a virtualised list, one key's value
// by its type with its edits, the database flush, publish/subscribe and the console.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Connection, QueryResult, RedisKeyItem, RedisMember, RedisNewKey } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { countText, formatCount } from '../../shared/format';
import { poolSize, rowSlots, visibleRange } from '../../shared/grid/virtual';
import type { AppState } from '../../app/state';
import { KeyWalk, LineHistory, MemberWalk, PubSub, isPaged, nameArgs, readString, runConsoleLine, scoreArg, stringView, ttlText } from './model';

const ROW = 26;
const PREFETCH_ROWS = 1000;

function useRedraw() {
  const [, set] = useState(0);
  return () => set((n) => n + 1);
}

export function RedisView(props: { state: AppState; connection: Connection }) {
  const { state, connection } = props;
  const [tab, setTab] = useState<'keys' | 'pubsub' | 'console'>('keys');
  return (
    <section class="doc redis-view" aria-label={`Redis ${connection.name}`}>
      <div class="toolbar" role="tablist">
        <strong>{connection.name}</strong>
        {connection.readOnly && <span class="badge">read-only</span>}
        {(['keys', 'pubsub', 'console'] as const).map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} class={tab === t ? 'primary' : ''} onClick={() => setTab(t)}>
            {t === 'keys' ? 'Keys' : t === 'pubsub' ? 'Publish / subscribe' : 'Console'}
          </button>
        ))}
      </div>
      <div class="redis-body" style={{ display: tab === 'keys' ? 'flex' : 'none' }}><KeysTab state={state} connection={connection} /></div>
      <div class="redis-body" style={{ display: tab === 'pubsub' ? 'flex' : 'none' }}><PubSubTab state={state} connection={connection} /></div>
      <div class="redis-body" style={{ display: tab === 'console' ? 'flex' : 'none' }}><ConsoleTab state={state} connection={connection} /></div>
    </section>
  );
}

function KeysTab(props: { state: AppState; connection: Connection }) {
  const { state, connection } = props;
  const redraw = useRedraw();
  const [databases, setDatabases] = useState<string[]>([]);
  const [database, setDatabase] = useState('db0');
  const [pattern, setPattern] = useState('*');
  const [walk, setWalk] = useState<KeyWalk | null>(null);
  const [selected, setSelected] = useState<RedisKeyItem | null>(null);
  const [dialog, setDialog] = useState<'new' | 'flush' | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 400 });

  useEffect(() => {
    state.api.databases(connection.id).then((list) => { setDatabases(list); if (list.length && !list.includes(database)) setDatabase(list[0]); }, (e) => state.notify(errorText(e), true));
  }, [connection.id]);
  const start = (db = database, p = pattern) => {
    const w = new KeyWalk(state.api, connection.id, db, p, redraw);
    setWalk(w);
    setSelected(null);
    if (scroller.current) scroller.current.scrollTop = 0;
    void w.more();
  };
  useEffect(() => start(), [connection.id, database]);

  const keys = walk?.keys;
  const count = keys?.length ?? 0;
  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    setScroll({ top: el.scrollTop, height: el.clientHeight });
    // Well before the end of what is loaded: the next page, so scrolling rarely waits for it.
    if (walk && !walk.done && el.scrollTop + el.clientHeight > count * ROW - PREFETCH_ROWS * ROW) void walk.more();
  };
  const range = visibleRange(scroll.top, scroll.height, ROW, count);
  // A fixed pool of row elements, each kept in its slot while scrolling refills it.
  const slots = rowSlots(range, poolSize(scroll.height, ROW));
  const rows = [];
  for (let s = 0; s < slots.length; s++) {
    const i = slots[s];
    if (i < 0) continue;
    const k = keys?.at(i);
    if (!k) continue;
    rows.push(
      <div key={s} class={'redis-key' + (selected?.name === k.name ? ' selected' : '')} style={{ top: `${i * ROW}px` }} data-key={k.name}
        role="option" aria-selected={selected?.name === k.name} onClick={() => setSelected(k)}>
        <span class={'badge type-' + k.keyType}>{k.keyType}</span>
        <span class="key-name">{k.name}</span>
        {k.ttlSeconds !== null && <span class="muted ttl">{ttlText(k.ttlSeconds)}</span>}
      </div>,
    );
  }

  return (
    <>
      <div class="redis-keys">
        <form class="toolbar" onSubmit={(e) => { e.preventDefault(); start(); }}>
          <select aria-label="Database" value={database} onChange={(e) => setDatabase((e.target as HTMLSelectElement).value)}>
            {databases.map((d) => <option key={d} value={d}>{d}</option>)}
          </select>
          <input aria-label="Key pattern" class="pattern" value={pattern} onInput={(e) => setPattern((e.target as HTMLInputElement).value)} />
          <button type="submit">Scan</button>
          <span class="spacer" />
          <button type="button" onClick={() => setDialog('new')}>New key…</button>
          <button type="button" class="danger" onClick={() => setDialog('flush')}>Flush…</button>
        </form>
        <div class="key-count muted" role="status">{countText(count, 'key')}{walk && !walk.done ? ' so far' : ''}{walk?.loading ? ' · loading…' : ''}</div>
        {walk?.error && <div class="banner error" role="alert">{walk.error}</div>}
        <div class="key-scroll" ref={scroller} onScroll={onScroll} role="listbox" aria-label="Keys">
          <div style={{ height: `${count * ROW}px`, position: 'relative' }}>{rows}</div>
        </div>
        {walk && !walk.done && <button class="small" disabled={walk.loading} onClick={() => void walk.more()}>Load more</button>}
      </div>
      <div class="redis-detail">
        {selected ? <KeyDetail key={database + '\u0000' + selected.name} state={state} connection={connection} database={database} item={selected}
          onGone={() => { walk?.replace(selected.name, null); setSelected(null); }}
          onRenamed={(name) => { walk?.replace(selected.name, { name }); setSelected({ ...selected, name }); }}
          onTtl={(ttlSeconds) => { walk?.replace(selected.name, { ttlSeconds }); setSelected({ ...selected, ttlSeconds }); }} />
          : <div class="empty">Pick a key to see its value.</div>}
      </div>
      {dialog === 'new' && <NewKeyDialog state={state} connection={connection} database={database} close={(made) => { setDialog(null); if (made) start(); }} />}
      {dialog === 'flush' && <FlushDialog state={state} connection={connection} database={database} close={(done) => { setDialog(null); if (done) start(); }} />}
    </>
  );
}

function KeyDetail(props: { state: AppState; connection: Connection; database: string; item: RedisKeyItem; onGone: () => void; onRenamed: (n: string) => void; onTtl: (t: number | null) => void }) {
  const { state, connection, database, item } = props;
  const redraw = useRedraw();
  const [version, setVersion] = useState(0);
  const members = useMemo(() => (isPaged(item.keyType) ? new MemberWalk(state.api, connection.id, database, item.name, item.keyType, redraw) : null), [item.name, version]);
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [newName, setNewName] = useState(item.name);
  const [ttl, setTtl] = useState(item.ttlSeconds === null ? '' : String(item.ttlSeconds));
  const [confirmDelete, setConfirmDelete] = useState(false);

  useEffect(() => {
    if (members) void members.more();
    else if (item.keyType === 'string') readString(state.api, connection.id, database, item.name).then((v) => setText(v ?? ''), (e) => setError(errorText(e)));
  }, [members, version]);

  /// Every edit goes to the core; its refusal (a read-only connection) is shown as it says.
  const edit = async (run: () => Promise<unknown>, after?: () => void) => {
    try {
      await run();
      setError(null);
      if (after) after(); else setVersion((v) => v + 1);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };
  const api = state.api;
  const ed = (cmd: Parameters<typeof api.redisEdit>[0], extra: Record<string, unknown> = {}) => edit(() => api.redisEdit(cmd, connection.id, database, item.name, extra));

  return (
    <div class="key-detail" aria-label={`Key ${item.name}`}>
      <div class="key-head">
        <span class={'badge type-' + item.keyType}>{item.keyType}</span>
        <strong class="mono">{item.name}</strong>
        <span class="muted">{ttlText(item.ttlSeconds)}</span>
        {members?.total !== null && members?.total !== undefined && <span class="muted">{formatCount(members.total)} {item.keyType === 'hash' ? 'fields' : item.keyType === 'stream' ? 'entries' : 'members'}</span>}
      </div>
      <div class="key-actions">
        <form onSubmit={(e) => { e.preventDefault(); void edit(() => api.redisRenameKey(connection.id, database, item.name, newName), () => props.onRenamed(newName)); }}>
          <input aria-label="New key name" value={newName} onInput={(e) => setNewName((e.target as HTMLInputElement).value)} /> <button type="submit" disabled={!newName || newName === item.name}>Rename</button>
        </form>
        <form onSubmit={(e) => {
          e.preventDefault();
          const n = ttl.trim() === '' ? undefined : Number(ttl);
          if (n !== undefined && (!Number.isInteger(n) || n <= 0)) { setError('The time to live is a whole number of seconds above 0, or empty for none.'); return; }
          void edit(() => api.redisSetTtl(connection.id, database, item.name, n), () => props.onTtl(n ?? null));
        }}>
          <input aria-label="Time to live in seconds" placeholder="seconds, empty: none" value={ttl} onInput={(e) => setTtl((e.target as HTMLInputElement).value)} /> <button type="submit">Set TTL</button>
        </form>
        <button class="danger" onClick={() => setConfirmDelete(true)}>Delete…</button>
      </div>
      {error && <div class="banner error" role="alert">{error}</div>}
      {item.keyType === 'string' && text !== null && <StringValue value={text} save={(v) => ed('redis_set_string', { value: v })} />}
      {members && <Members walk={members} type={item.keyType} ed={ed} />}
      {!members && item.keyType !== 'string' && <div class="empty">The browser does not show {item.keyType} values; use the console.</div>}
      {confirmDelete && (
        <Dialog title="Delete key" onClose={() => setConfirmDelete(false)}>
          <p>Delete the key <strong class="mono">{item.name}</strong>?</p>
          <div class="buttons"><span class="spacer" />
            <button onClick={() => setConfirmDelete(false)}>Cancel</button>
            <button class="primary danger" onClick={() => { setConfirmDelete(false); void edit(() => api.redisEdit('redis_delete_key', connection.id, database, item.name), props.onGone); }}>Delete</button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

/// Bytes shown as hex are not edited here: the text box would write its own
/// characters back in their place. An unchanged value is not written at all.
function StringValue(props: { value: string; save: (v: string) => Promise<boolean> }) {
  const view = stringView(props.value);
  const [draft, setDraft] = useState<string | null>(null);
  const editable = view.mode !== 'hex';
  return (
    <div class="string-value">
      <div class="muted">{view.mode === 'json' ? 'JSON' : view.mode === 'hex' ? 'Binary, as hex' : 'Text'} · {view.mode === 'hex' ? countText(view.text.split(/\s+/).filter(Boolean).length, 'byte') : countText(props.value.length, 'character')}</div>
      {draft === null ? (
        <>
          <pre class="ddl value-text" aria-label="Value">{view.text}</pre>
          {editable ? <button onClick={() => setDraft(props.value)}>Edit</button>
            : <p class="muted">Binary values are changed in the console, not here.</p>}
        </>
      ) : (
        <form onSubmit={async (e) => { e.preventDefault(); if (draft === props.value || await props.save(draft)) setDraft(null); }}>
          <textarea aria-label="New value" rows={8} value={draft} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
          <div class="buttons"><button type="button" onClick={() => setDraft(null)}>Cancel</button><button class="primary" type="submit">Save</button></div>
        </form>
      )}
    </div>
  );
}

type Edit = (cmd: 'redis_hset_field' | 'redis_hdel_field' | 'redis_sadd' | 'redis_srem' | 'redis_zadd' | 'redis_zrem' | 'redis_lset_at' | 'redis_lpush' | 'redis_rpush' | 'redis_lpop' | 'redis_rpop' | 'redis_xadd' | 'redis_xdel', extra?: Record<string, unknown>) => Promise<boolean>;

function Members(props: { walk: MemberWalk; type: string; ed: Edit }) {
  const { walk, type, ed } = props;
  const [a, setA] = useState('');
  const [b, setB] = useState('');
  const [editing, setEditing] = useState<{ key: string; value: string } | null>(null);
  // Edit puts the caret in its field, so what is typed next goes there.
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => { field.current?.focus(); field.current?.select(); }, [editing?.key]);
  const cell = (m: RedisMember) => {
    if ('id' in m) return [m.id, Object.entries(m.fields).map(([f, v]) => `${f}=${v}`).join('  ')];
    if ('field' in m) return [m.field, m.value];
    if ('index' in m) return [String(m.index), m.value];
    if ('score' in m) return [m.member, String(m.score)];
    return [m.member];
  };
  const heads = { hash: ['Field', 'Value'], list: ['Index', 'Value'], set: ['Member'], zset: ['Member', 'Score'], stream: ['Id', 'Fields'] }[type as 'hash'] ?? [];
  const remove = (m: RedisMember) => {
    if ('id' in m) return ed('redis_xdel', { id: m.id });
    if ('field' in m) return ed('redis_hdel_field', nameArgs(m));
    if ('member' in m) return ed(type === 'zset' ? 'redis_zrem' : 'redis_srem', nameArgs(m));
    return null;
  };
  const saveEdit = (m: RedisMember, value: string, opened: string | undefined) => {
    // An editor saved on the text it opened with changes nothing: nothing is written.
    if (value === opened) return Promise.resolve(true);
    if ('field' in m) return ed('redis_hset_field', { ...nameArgs(m), value });
    if ('index' in m) return ed('redis_lset_at', { index: m.index, value });
    if ('score' in m) return ed('redis_zadd', { ...nameArgs(m), score: scoreArg(value) });
    return Promise.resolve(false);
  };
  const add = async (e: Event) => {
    e.preventDefault();
    let ok = false;
    if (type === 'hash') ok = await ed('redis_hset_field', { field: a, value: b });
    else if (type === 'set') ok = await ed('redis_sadd', { member: a });
    else if (type === 'zset') ok = await ed('redis_zadd', { member: a, score: scoreArg(b) });
    else if (type === 'list') ok = await ed(b === 'left' ? 'redis_lpush' : 'redis_rpush', { value: a });
    else if (type === 'stream') {
      const fields = a.split('\n').map((l) => l.trim()).filter(Boolean).map((l) => { const i = l.indexOf('='); return { field: i < 0 ? l : l.slice(0, i), value: i < 0 ? '' : l.slice(i + 1) }; });
      ok = await ed('redis_xadd', { fields });
    }
    if (ok) { setA(''); setB(type === 'list' ? b : ''); }
  };
  return (
    <div class="members">
      {walk.error && <div class="banner error" role="alert">{walk.error}</div>}
      <div class="member-scroll">
        <table class="plain member-table" aria-label="Members">
          <thead><tr>{heads.map((h) => <th key={h}>{h}</th>)}<th /></tr></thead>
          <tbody>
            {walk.items.map((m, i) => {
              const [k, v] = cell(m);
              // A value shown cut or with U+FFFD is not the stored one: no editor starts from it.
              const partial = 'partial' in m && m.partial === true;
              const editable = (type === 'hash' || type === 'list' || type === 'zset') && !partial;
              return (
                <tr key={i} data-member={k}>
                  <td class="mono">{k}</td>
                  {v !== undefined && (
                    <td class="mono">{editing?.key === k ? (
                      <form class="inline" onSubmit={async (e) => { e.preventDefault(); if (await saveEdit(m, editing.value, v)) setEditing(null); }}>
                        <input ref={field} aria-label={`New value of ${k}`} value={editing.value} onInput={(e) => setEditing({ key: k, value: (e.target as HTMLInputElement).value })} />
                        <button type="submit" class="small">Save</button><button type="button" class="small" onClick={() => setEditing(null)}>Cancel</button>
                      </form>
                    ) : v}</td>
                  )}
                  <td class="member-actions">
                    {editable && editing?.key !== k && <button class="small" onClick={() => setEditing({ key: k, value: v ?? '' })}>Edit</button>}
                    {type !== 'list' && <button class="icon" aria-label={`Remove ${k}`} onClick={() => void remove(m)}>✕</button>}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {!walk.done && <button class="small" disabled={walk.loading} onClick={() => void walk.more()}>Load more</button>}
      </div>
      <form class="member-add" onSubmit={add}>
        {type === 'stream'
          ? <textarea aria-label="New entry fields" placeholder="field=value, one a line" rows={3} value={a} onInput={(e) => setA((e.target as HTMLTextAreaElement).value)} />
          : <input aria-label={type === 'hash' ? 'New field' : type === 'list' ? 'New value' : 'New member'} placeholder={type === 'hash' ? 'field' : type === 'list' ? 'value' : 'member'} value={a} onInput={(e) => setA((e.target as HTMLInputElement).value)} />}
        {type === 'hash' && <input aria-label="Value of the new field" placeholder="value" value={b} onInput={(e) => setB((e.target as HTMLInputElement).value)} />}
        {type === 'zset' && <input aria-label="Score" placeholder="score" value={b} onInput={(e) => setB((e.target as HTMLInputElement).value)} />}
        {type === 'list' && <select aria-label="Push to" value={b || 'right'} onChange={(e) => setB((e.target as HTMLSelectElement).value)}><option value="right">at the end</option><option value="left">at the start</option></select>}
        <button type="submit" class="primary">{type === 'stream' ? 'Add entry' : type === 'list' ? 'Push' : 'Add'}</button>
        {type === 'list' && <><button type="button" onClick={() => void ed('redis_lpop')}>Pop first</button><button type="button" onClick={() => void ed('redis_rpop')}>Pop last</button></>}
      </form>
    </div>
  );
}

function NewKeyDialog(props: { state: AppState; connection: Connection; database: string; close: (made: boolean) => void }) {
  const [key, setKey] = useState('');
  const [kind, setKind] = useState<RedisNewKey['kind']>('string');
  const [body, setBody] = useState('');
  const [ttl, setTtl] = useState('');
  const [error, setError] = useState<string | null>(null);
  const lines = () => body.split('\n').map((l) => l.trim()).filter(Boolean);
  const pairs = () => lines().map((l) => { const i = l.indexOf('='); return i < 0 ? [l, ''] : [l.slice(0, i), l.slice(i + 1)]; });
  const submit = async (e: Event) => {
    e.preventDefault();
    const payload: RedisNewKey = kind === 'string' ? { kind, value: body }
      : kind === 'hash' || kind === 'stream' ? { kind, fields: pairs().map(([field, value]) => ({ field, value })) }
      : kind === 'list' ? { kind, values: lines() }
      : kind === 'set' ? { kind, members: lines() }
      : { kind, entries: pairs().map(([member, score]) => ({ member, score: Number(score) })) };
    const n = ttl.trim() ? Number(ttl) : undefined;
    try {
      await props.state.api.redisCreateKey(props.connection.id, props.database, key, payload, n);
      props.close(true);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const hint = { string: 'The value', hash: 'field=value, one a line', list: 'One value a line', set: 'One member a line', zset: 'member=score, one a line', stream: 'field=value, one a line' }[kind];
  return (
    <Dialog title={`New key in ${props.database}`} onClose={() => props.close(false)}>
      <form class="form" onSubmit={submit}>
        <Field label="Key"><input name="redisKey" value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} /></Field>
        <Field label="Type">
          <select name="redisKind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as RedisNewKey['kind'])}>
            {['string', 'hash', 'list', 'set', 'zset', 'stream'].map((k) => <option key={k} value={k}>{k}</option>)}
          </select>
        </Field>
        <Field label="Content" hint={hint}><textarea name="redisBody" rows={5} value={body} onInput={(e) => setBody((e.target as HTMLTextAreaElement).value)} /></Field>
        <Field label="Time to live (seconds)" hint="Empty: no expiry"><input name="redisTtl" value={ttl} onInput={(e) => setTtl((e.target as HTMLInputElement).value)} /></Field>
        {error && <div class="field-error" role="alert">{error}</div>}
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={() => props.close(false)}>Cancel</button>
          <button class="primary" type="submit" disabled={!key}>Create</button>
        </div>
      </form>
    </Dialog>
  );
}

function FlushDialog(props: { state: AppState; connection: Connection; database: string; close: (done: boolean) => void }) {
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<string | null>(null);
  const flush = async () => {
    try {
      await props.state.api.redisFlushDatabase(props.connection.id, props.database);
      props.close(true);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <Dialog title={`Flush ${props.database}`} onClose={() => props.close(false)}>
      <p>Every key of <strong>{props.database}</strong> on <strong>{props.connection.name}</strong> is deleted. Type the database's name to go on.</p>
      <input aria-label="Database name to confirm" name="flushConfirm" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
      {error && <div class="field-error" role="alert">{error}</div>}
      <div class="buttons"><span class="spacer" />
        <button onClick={() => props.close(false)}>Cancel</button>
        <button class="primary danger" disabled={typed !== props.database} onClick={() => void flush()}>Flush</button>
      </div>
    </Dialog>
  );
}

function PubSubTab(props: { state: AppState; connection: Connection }) {
  const redraw = useRedraw();
  const pubsub = useMemo(() => new PubSub(props.state.api, props.connection.id, redraw), [props.connection.id]);
  const [targets, setTargets] = useState('');
  const [channel, setChannel] = useState('');
  const [message, setMessage] = useState('');
  const [sent, setSent] = useState<string | null>(null);
  useEffect(() => {
    const off = pubsub.listen();
    return () => { off(); void pubsub.closeAll(); };
  }, [pubsub]);
  return (
    <div class="pubsub">
      <form class="toolbar" onSubmit={(e) => { e.preventDefault(); if (targets.trim()) void pubsub.subscribe(targets).then(() => setTargets('')); }}>
        <input aria-label="Channels or patterns" placeholder="news, alerts.*" value={targets} onInput={(e) => setTargets((e.target as HTMLInputElement).value)} />
        <button type="submit">Subscribe</button>
        {pubsub.subscriptions.map((s) => (
          <span key={s.id} class={'tag subscription' + (s.closed ? ' closed' : '')} title={s.error ?? ''}>
            {[...s.channels, ...s.patterns].join(' ')}{s.closed ? ' (closed)' : ''}
            <button class="tag-remove" aria-label="Unsubscribe" onClick={() => void pubsub.unsubscribe(s.id)}>✕</button>
          </span>
        ))}
      </form>
      <form class="toolbar" onSubmit={async (e) => { e.preventDefault(); const n = await pubsub.publish(channel, message); if (n !== null) setSent(`Sent to ${n} subscriber${n === 1 ? '' : 's'}`); }}>
        <input aria-label="Channel to publish on" placeholder="channel" value={channel} onInput={(e) => setChannel((e.target as HTMLInputElement).value)} />
        <input aria-label="Message to publish" class="grow" placeholder="message" value={message} onInput={(e) => setMessage((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={!channel}>Publish</button>
        {sent && <span class="muted" role="status">{sent}</span>}
      </form>
      {pubsub.error && <div class="banner error" role="alert">{pubsub.error}</div>}
      <ol class="messages" aria-label="Messages">
        {pubsub.messages.map((m, i) => (
          <li key={i} class="message">
            <span class="muted">{new Date(m.timestamp).toLocaleTimeString()}</span> <span class="badge">{m.channel}</span>{m.pattern && <span class="muted"> via {m.pattern}</span>} <code>{m.payload}</code>
          </li>
        ))}
      </ol>
      {pubsub.messages.length === 0 && <div class="empty">{pubsub.subscriptions.length ? 'Waiting for messages…' : 'Subscribe to channels or patterns to see their messages.'}</div>}
    </div>
  );
}

const histories = new Map<string, LineHistory>();

function ConsoleTab(props: { state: AppState; connection: Connection }) {
  const history = useMemo(() => { let h = histories.get(props.connection.id); if (!h) { h = new LineHistory(); histories.set(props.connection.id, h); } return h; }, [props.connection.id]);
  const [line, setLine] = useState('');
  const [out, setOut] = useState<Array<{ line: string; queryId: string; cancel?: () => Promise<unknown>; result?: QueryResult; error?: string }>>([]);
  const run = async (e: Event) => {
    e.preventDefault();
    const text = line.trim();
    if (!text) return;
    history.push(text);
    setLine('');
    // Shown at once with a Cancel button: a command may wait on the server for good.
    const sent = runConsoleLine(props.state.api, props.connection.id, text);
    setOut((o) => [...o, { line: text, queryId: sent.queryId, cancel: sent.cancel }].slice(-100));
    const settle = (done: { result?: QueryResult; error?: string }) =>
      setOut((o) => o.map((x) => (x.queryId === sent.queryId ? { line: x.line, queryId: x.queryId, ...done } : x)));
    try {
      settle({ result: await sent.done });
    } catch (err) {
      settle({ error: errorText(err) });
    }
  };
  return (
    <div class="redis-console">
      <ol class="console-out" aria-label="Console output">
        {out.map((o, i) => (
          <li key={i}>
            <div class="mono">&gt; {o.line}{o.cancel && <> <span class="muted">running…</span> <button class="link" onClick={() => { void o.cancel?.().catch(() => {}); }}>Cancel</button></>}</div>
            {o.error ? <div class="error">{o.error}</div> : o.result && (
              <table class="plain"><thead><tr>{o.result.columns.map((c) => <th key={c.name}>{c.name}</th>)}</tr></thead>
                <tbody>{o.result.rows.slice(0, 200).map((r, j) => <tr key={j}>{r.map((v, k) => <td key={k} class="mono">{v === null ? 'nil' : typeof v === 'object' ? JSON.stringify(v) : String(v)}</td>)}</tr>)}</tbody></table>
            )}
          </li>
        ))}
      </ol>
      <form class="console-line" onSubmit={run}>
        <input aria-label="Redis command" placeholder="GET key · ↑ ↓ for earlier lines" value={line} onInput={(e) => setLine((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
              const v = history.step(e.key === 'ArrowUp' ? -1 : 1);
              if (v !== null) { e.preventDefault(); setLine(v); }
            }
          }} />
        <button type="submit" class="primary">Send</button>
      </form>
      {history.lines.length > 0 && <details class="console-history"><summary>Lines sent ({history.lines.length})</summary><ol>{history.lines.map((l, i) => <li key={i}><button class="link" onClick={() => setLine(l)}>{l}</button></li>)}</ol></details>}
    </div>
  );
}
