import { describe, expect, it } from 'vitest';
import { Api } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { EditorTabs, parseKeptTabs } from './tabs';
import { AppState } from '../../app/state';

function core() {
  const bridge = new ScriptedBridge();
  const sessions = new Map<string, { connection: string | null; tx: boolean }>();
  bridge
    .on('sessions_create', ({ sessionId }) => { sessions.set(String(sessionId), { connection: null, tx: false }); return { session_id: sessionId, transaction_state: 'idle' }; })
    .on('sessions_set_connection', ({ sessionId, connectionId }) => { sessions.get(String(sessionId))!.connection = String(connectionId); return null; })
    .on('sessions_close', ({ sessionId }) => { sessions.delete(String(sessionId)); return null; })
    .on('sessions_begin_transaction', ({ sessionId }) => {
      const s = sessions.get(String(sessionId))!;
      if (s.tx) throw { code: 'QUERY_001', message: 'A transaction is already open' };
      s.tx = true;
      return null;
    })
    .on('sessions_commit_transaction', ({ sessionId }) => { sessions.get(String(sessionId))!.tx = false; return null; })
    .on('sessions_rollback_transaction', ({ sessionId }) => { sessions.get(String(sessionId))!.tx = false; return null; })
    .on('sessions_is_in_transaction', ({ sessionId }) => sessions.get(String(sessionId))!.tx);
  return { bridge, sessions, tabs: new EditorTabs(new Api(bridge)) };
}

describe('EditorTabs', () => {
  it('opens each tab as a session bound to its connection, and closes it in the core', async () => {
    const { tabs, sessions } = core();
    const a = await tabs.open('c1');
    const b = await tabs.open(null);
    expect(sessions.get(a.id)).toEqual({ connection: 'c1', tx: false });
    expect(sessions.get(b.id)?.connection).toBeNull();
    expect(tabs.activeId).toBe(b.id);
    await tabs.close(b.id);
    expect(sessions.has(b.id)).toBe(false);
    expect(tabs.activeId).toBe(a.id);
  });

  it('follows begin, commit and rollback', async () => {
    const { tabs, sessions } = core();
    const t = await tabs.open('c1');
    await tabs.begin(t.id);
    expect(tabs.active?.tx).toBe('active');
    expect(sessions.get(t.id)?.tx).toBe(true);
    await tabs.commit(t.id);
    expect(tabs.active?.tx).toBe('idle');
    await tabs.begin(t.id);
    await tabs.rollback(t.id);
    expect(tabs.active?.tx).toBe('idle');
    expect(sessions.get(t.id)?.tx).toBe(false);
  });

  it('after its connection closed, clears the badge of tabs whose transaction the core no longer holds', async () => {
    const { tabs, sessions } = core();
    const lost = await tabs.open('c1');
    const kept = await tabs.open('c2');
    const other = await tabs.open('c1');
    await tabs.begin(lost.id);
    await tabs.begin(kept.id);
    expect(tabs.inTransactionOn('c1')).toEqual([lost.title]);
    sessions.get(lost.id)!.tx = false;  // the disconnect rolled it back
    sessions.get(kept.id)!.tx = false;  // another connection: not asked about
    await tabs.recheck('c1');
    const state = (id: string) => tabs.tabs.find((t) => t.id === id)!;
    expect(state(lost.id).tx).toBe('idle');
    expect(state(lost.id).error).toMatch(/rolled back/);
    expect(state(kept.id).tx).toBe('active');
    expect(state(other.id)).toMatchObject({ tx: 'idle', error: null });
    expect(tabs.inTransactionOn('c1')).toEqual([]);
  });

  it('keeps the badge while the core still holds the transaction', async () => {
    const { tabs } = core();
    const t = await tabs.open('c1');
    await tabs.begin(t.id);
    await tabs.recheck('c1');
    expect(tabs.active).toMatchObject({ tx: 'active', error: null });
  });

  it('on a refused step takes the state the core reports and shows its message', async () => {
    const { tabs, sessions } = core();
    const t = await tabs.open('c1');
    sessions.get(t.id)!.tx = true;  // opened behind the page's back
    await tabs.begin(t.id);
    expect(tabs.active?.tx).toBe('active');
    expect(tabs.active?.error).toBe('A transaction is already open');
  });

  it('rolls back an open transaction when its tab closes', async () => {
    const { tabs, bridge } = core();
    const t = await tabs.open('c1');
    await tabs.begin(t.id);
    await tabs.close(t.id);
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('sessions_')).slice(-2)).toEqual(['sessions_rollback_transaction', 'sessions_close']);
  });

  it('keeps the connection of a tab with an open transaction', async () => {
    const { tabs, sessions } = core();
    const t = await tabs.open('c1');
    await tabs.begin(t.id);
    await tabs.bind(t.id, 'c2');
    expect(sessions.get(t.id)?.connection).toBe('c1');
    expect(tabs.active?.connectionId).toBe('c1');
    expect(tabs.active?.error).toMatch(/Commit or roll back/);
  });
});

describe('query tabs kept across a restart', () => {
  // One settings store shared by two page lifetimes, as the core keeps it on disk.
  function withStore() {
    const store = new Map<string, string>();
    const made = core();
    made.bridge
      .on('settings_set', ({ key, value }) => { store.set(String(key), String(value)); return null; })
      .on('settings_get', ({ key }) => (store.has(String(key)) ? { key, value: store.get(String(key)) } : null));
    return { ...made, store };
  }

  it('brings back each tab with its text, connection and database, bound only when it first runs', async () => {
    const first = withStore();
    const a = await first.tabs.open('c1');
    first.tabs.setText(a.id, 'SELECT 1');
    const b = await first.tabs.open('c2', '', 'reports');
    first.tabs.setText(b.id, 'SELECT * FROM sales');
    first.tabs.select(a.id);
    await first.tabs.keep(true);

    const second = core();
    second.bridge.on('settings_get', () => ({ key: 'page.editor_tabs', value: first.store.get('page.editor_tabs') }));
    const restored = await second.tabs.restore();
    expect(restored.map((t) => [t.text, t.connectionId, t.database, t.bound])).toEqual([
      ['SELECT 1', 'c1', null, false],
      ['SELECT * FROM sales', 'c2', 'reports', false],
    ]);
    expect(second.bridge.called('sessions_set_connection')).toHaveLength(0);
    expect(second.tabs.activeId).toBe(restored[0].id);  // the tab that was in front
    expect(await second.tabs.ensureBound(restored[1].id)).toBe(true);
    expect(second.sessions.get(restored[1].id)?.connection).toBe('c2');
    expect(second.tabs.tabs[1].bound).toBe(true);
  });

  it('forgets a closed tab at once, and reads a damaged record as no tabs', async () => {
    const { tabs, store } = withStore();
    const a = await tabs.open('c1');
    tabs.setText(a.id, 'gone soon');
    await tabs.close(a.id);
    expect(JSON.parse(store.get('page.editor_tabs')!)).toEqual([]);
    for (const bad of [null, '', 'not json', '{"text":"x"}', '[1, null, {"title":"no text"}]']) expect(parseKeptTabs(bad)).toEqual([]);
    expect(parseKeptTabs('[{"text":"t","connectionId":7}]')).toEqual([{ title: 'Query', connectionId: null, database: null, text: 't' }]);
  });

  it('a restored tab whose connection is gone says so when it runs', async () => {
    const { tabs, bridge } = core();
    bridge.on('settings_get', () => ({ key: 'page.editor_tabs', value: '[{"title":"Query 1","connectionId":"gone","text":"SELECT 1"}]' }));
    bridge.on('sessions_set_connection', () => { throw { code: 'CONN_002', message: 'Connection not found' }; });
    const [t] = await tabs.restore();
    expect(await tabs.ensureBound(t.id)).toBe(false);
    expect(tabs.tabs[0].error).toBe('Connection not found');
    // The code goes with the text, so the view can tell a closed connection from a
    // missing one; a later message without a code clears it.
    expect(tabs.tabs[0].errorCode).toBe('CONN_002');
    tabs.setError(t.id, 'Something else');
    expect(tabs.tabs[0].errorCode).toBeNull();
  });
});

describe('closing and reopening query tabs', () => {
  // A state with one connection c1, whose core answers the tab and settings calls.
  function withState() {
    const made = core();
    made.bridge
      .on('settings_set', () => null)
      .on('connections_get_tree', () => ({ groups: [], ungroupedConnections: [
        { id: 'c1', name: 'db', type: 'sqlite', favorite: false, readOnly: false, status: 'inactive', config: { type: 'sqlite', filePath: '/x' } }] }));
    const state = new AppState(new Api(made.bridge));
    return { ...made, state };
  }

  it.each([
    // what the tab opened with, what it holds at close, whether closing asks
    { name: 'an empty new tab', opened: { text: '' }, typed: null, asks: false },
    { name: 'a new tab with typed text', opened: { text: '' }, typed: 'SELECT 1', asks: true },
    { name: 'a new tab whose text was typed then removed', opened: { text: '' }, typed: '', asks: false },
    { name: 'a saved query left as saved', opened: { text: 'SELECT 2', saved: 'SELECT 2' }, typed: null, asks: false },
    { name: 'a saved query edited', opened: { text: 'SELECT 2', saved: 'SELECT 2' }, typed: 'SELECT 2 -- more', asks: true },
    { name: 'a saved query emptied', opened: { text: 'SELECT 2', saved: 'SELECT 2' }, typed: '', asks: true },
    { name: 'a tab opened with text from history', opened: { text: 'SELECT 3' }, typed: null, asks: true },
  ])('$name: asks before closing = $asks', async ({ opened, typed, asks }) => {
    const { state, sessions } = withState();
    await state.reloadTree();
    await state.openEditor('c1', opened.text, null, 'saved' in opened ? { title: 'Saved one', savedText: opened.saved! } : undefined);
    const id = state.activeDoc!;
    if (typed !== null) state.editors.setText(id, typed);
    await state.closeDoc(id);
    expect(state.closing).toBe(asks ? id : null);
    expect(state.docs.some((d) => d.id === id)).toBe(asks);
    expect(sessions.has(id)).toBe(asks);
    if (!asks) return;
    // The question's Discard closes it after all.
    await state.closeDoc(id, true);
    expect(state.closing).toBeNull();
    expect(state.docs).toHaveLength(0);
    expect(sessions.has(id)).toBe(false);
  });

  it('a save marks the text as saved, so the next close does not ask; an edit after it asks again', async () => {
    const { state } = withState();
    await state.openEditor(null);
    const id = state.activeDoc!;
    state.editors.setText(id, 'SELECT 1');
    state.editors.markSaved(id, 'SELECT 1');
    await state.closeDoc(id);
    expect(state.docs).toHaveLength(0);

    await state.openEditor(null);
    const other = state.activeDoc!;
    state.editors.setText(other, 'SELECT 1');
    state.editors.markSaved(other, 'SELECT 1');
    state.editors.setText(other, 'SELECT 10');
    await state.closeDoc(other);
    expect(state.closing).toBe(other);
  });

  it('reopens the latest closed tabs first with their text, connection, database and saved text, ten at most', async () => {
    const { state, sessions } = withState();
    await state.reloadTree();
    for (let i = 1; i <= 12; i++) {
      await state.openEditor('c1', '', i % 2 ? 'main' : null);
      state.editors.setText(state.activeDoc!, `SELECT ${i}`);
      await state.closeDoc(state.activeDoc!, true, i === 12 ? 'q-12' : undefined);
    }
    // An empty tab closed is nothing to bring back.
    await state.openEditor('c1');
    await state.closeDoc(state.activeDoc!);
    expect(state.editors.closed).toHaveLength(10);

    expect(await state.reopenClosed()).toBe('q-12');
    let tab = state.editors.active!;
    expect([tab.text, tab.connectionId, tab.database, tab.savedText]).toEqual(['SELECT 12', 'c1', null, '']);
    expect(sessions.get(tab.id)?.connection).toBe('c1');
    expect(state.activeDoc).toBe(tab.id);
    // Still unsaved: closing it again asks.
    await state.closeDoc(tab.id);
    expect(state.closing).toBe(tab.id);

    await state.reopenClosed();
    tab = state.editors.active!;
    expect([tab.text, tab.database]).toEqual(['SELECT 11', 'main']);
    for (let i = 0; i < 8; i++) await state.reopenClosed();
    expect(state.editors.closed).toHaveLength(0);
    expect(state.docs.map((d) => state.editors.tabs.find((t) => t.id === d.id)?.text).slice(-1)).toEqual(['SELECT 3']);
    const before = state.docs.length;
    expect(await state.reopenClosed()).toBeUndefined();
    expect(state.docs).toHaveLength(before);
  });

  it('a tab whose connection was deleted since comes back unbound, text and all', async () => {
    const { state, bridge } = withState();
    await state.openEditor(null);
    const id = state.activeDoc!;
    state.editors.tabs[0].connectionId = 'gone';
    state.editors.setText(id, 'SELECT gone');
    await state.closeDoc(id, true);
    await state.reopenClosed();
    expect(state.editors.active?.text).toBe('SELECT gone');
    expect(state.editors.active?.connectionId).toBeNull();
    expect(bridge.called('sessions_set_connection')).toHaveLength(0);
  });

  it('keeps the saved text across a restart, so a restored saved query does not ask', async () => {
    const store = new Map<string, string>();
    const first = withState();
    first.bridge.on('settings_set', ({ key, value }) => { store.set(String(key), String(value)); return null; });
    await first.state.openEditor(null, 'SELECT 5', null, { title: 'Five', savedText: 'SELECT 5' });
    await first.state.editors.keep(true);
    const second = withState();
    second.bridge.on('settings_get', () => ({ key: 'page.editor_tabs', value: store.get('page.editor_tabs') }));
    await second.state.restoreEditors();
    const id = second.state.activeDoc!;
    await second.state.closeDoc(id);
    expect(second.state.closing).toBeNull();
    expect(second.state.docs).toHaveLength(0);
  });
});
