import { describe, expect, it } from 'vitest';
import { Api, Connection } from '../client/api';
import { ScriptedBridge } from '../client/testing/scripted';
import { AppState, needsPassword, nextZoom, statementLabel } from './state';
import { loadTableStructure } from '../views/browser/details';

const pg = (auth: Connection['config']['auth']): Connection => ({
  id: 'c1', name: 'db', type: 'postgresql', favorite: false, readOnly: false, status: 'inactive', config: { type: 'postgresql', host: 'h', auth },
});

describe('connection status', () => {
  it('keeps the newest state when events come out of order', () => {
    const state = new AppState(new Api(new ScriptedBridge()));
    const bridge = state.api.bridge as ScriptedBridge;
    state.listen();
    bridge.emit('conn://status', { connectionId: 'c1', state: 'connected', stateVersion: 2 });
    bridge.emit('conn://status', { connectionId: 'c1', state: 'connecting', stateVersion: 1 });
    expect(state.stateOf('c1')).toBe('connected');
    bridge.emit('conn://status', { connectionId: 'c1', state: 'error', stateVersion: 3, errorMessage: 'gone' });
    expect(state.stateOf('c1')).toBe('error');
    expect(state.stateOf('other')).toBe('disconnected');
  });

  it('opens settings on the menu event', () => {
    const state = new AppState(new Api(new ScriptedBridge()));
    state.listen();
    (state.api.bridge as ScriptedBridge).emit('menu:open-settings', null);
    expect(state.settingsOpen).toBe(true);
  });
});

describe('the connection tree', () => {
  it('never replaces a tree with one asked for earlier, whatever order the answers come in', async () => {
    const answers: Array<(tree: unknown) => void> = [];
    const bridge = new ScriptedBridge().on('connections_get_tree', () => new Promise((resolve) => answers.push(resolve)));
    const state = new AppState(new Api(bridge));
    const tree = (name: string) => ({ groups: [], ungroupedConnections: [{ ...pg({ type: 'none' }), name }] });
    const shown = () => state.tree.ungroupedConnections.map((c) => c.name);

    // The later answer first: the earlier one, arriving after, is dropped.
    const first = state.reloadTree();
    const second = state.reloadTree();
    answers[1](tree('after the move'));
    await second;
    answers[0](tree('before the move'));
    await first;
    expect(shown()).toEqual(['after the move']);

    // In order, each answer is shown in turn.
    const third = state.reloadTree();
    answers[2](tree('third'));
    await third;
    expect(shown()).toEqual(['third']);
  });
});

describe('host key prompts', () => {
  it('answers each prompt by its request id, once', async () => {
    const bridge = new ScriptedBridge().on('ssh_host_key_respond', () => null);
    const state = new AppState(new Api(bridge));
    state.listen();
    bridge.emit('ssh-host-key-prompt', { requestId: 'r1', host: 'h', port: 22, fingerprint: 'SHA256:x' });
    bridge.emit('ssh-host-key-prompt', { requestId: 'r2', host: 'h', port: 22, fingerprint: 'SHA256:y' });
    await state.answerHostKey(state.hostKeys[0], false);
    expect(state.hostKeys.map((h) => h.requestId)).toEqual(['r2']);
    expect(bridge.called('ssh_host_key_respond').map((c) => c.args)).toEqual([{ requestId: 'r1', trusted: false }]);
  });
});

describe('connecting', () => {
  it.each<[string, Connection, string, boolean]>([
    ['no stored password', pg({ type: 'password', username: 'u' }), 'whatever', true],
    ['a stored one that was refused', pg({ type: 'password', username: 'u', hasPassword: true }), 'password authentication failed for user "u"', true],
    ['a network failure', pg({ type: 'password', username: 'u', hasPassword: true }), 'could not connect to server: Connection refused', false],
    ['no password authentication at all', pg({ type: 'none' }), 'password authentication failed', false],
  ])('asks for a password: %s', (_, c, message, expected) => {
    expect(needsPassword(c, message)).toBe(expected);
  });

  it('prompts, then connects with the typed password once', async () => {
    const bridge = new ScriptedBridge().on('connections_connect', (args) => {
      if (args.password !== 's3cret') throw { code: 'CONN_001', message: 'password authentication failed' };
      return null;
    });
    const state = new AppState(new Api(bridge));
    const c = pg({ type: 'password', username: 'u' });
    await state.connect(c);
    expect(state.passwordFor?.id).toBe('c1');
    await state.connect(c, 's3cret');
    expect(state.passwordFor).toBeNull();
    expect(bridge.called('connections_connect').map((x) => x.args)).toEqual([{ id: 'c1' }, { id: 'c1', password: 's3cret' }]);
  });

  it('shows a wrong typed password as an error instead of asking forever', async () => {
    const bridge = new ScriptedBridge().on('connections_connect', () => { throw { code: 'CONN_001', message: 'password authentication failed' }; });
    const state = new AppState(new Api(bridge));
    await state.connect(pg({ type: 'password', username: 'u' }), 'wrong');
    expect(state.notices.map((n) => n.text)).toEqual(['db: password authentication failed']);
  });
});

describe('a new query tab on a saved connection', () => {
  // A core whose connect needs the password `s3cret` when none is stored, and whose
  // sessions bind only to an open connection, as sessions_set_connection does.
  function world(stored: boolean) {
    const open = new Set<string>();
    const bridge = new ScriptedBridge()
      .on('connections_connect', (args) => {
        if (!stored && args.password !== 's3cret') throw { code: 'CONN_001', message: 'password authentication failed' };
        open.add(String(args.id));
        return null;
      })
      .on('sessions_create', () => ({}))
      .on('sessions_set_connection', (args) => {
        if (!open.has(String(args.connectionId))) throw { code: 'CONN_002', message: 'Connection not found' };
        return null;
      });
    const state = new AppState(new Api(bridge));
    const c = pg(stored ? { type: 'password', username: 'u', hasPassword: true } : { type: 'password', username: 'u' });
    state.tree = { groups: [], ungroupedConnections: [c] };
    const tabs = () => state.editors.tabs.map((t) => t.connectionId);
    return { bridge, state, c, tabs, open };
  }

  it('connects first, then opens the tab on it', async () => {
    const { bridge, state, tabs } = world(true);
    await state.newQueryTab('c1');
    expect(bridge.called('connections_connect').map((x) => x.args)).toEqual([{ id: 'c1' }]);
    expect(tabs()).toEqual(['c1']);
    expect(state.activeDoc).toBe(state.editors.tabs[0].id);
    expect(state.notices).toEqual([]);
  });

  it('asks for the password, then opens the tab once connected with it', async () => {
    const { state, c, tabs } = world(false);
    await state.newQueryTab('c1');
    expect(state.passwordFor?.id).toBe('c1');
    expect(tabs()).toEqual([]);
    await state.connect(c, 'wrong');
    expect(state.passwordFor?.id).toBe('c1');
    expect(tabs()).toEqual([]);
    await state.connect(c, 's3cret');
    expect(state.passwordFor).toBeNull();
    expect(tabs()).toEqual(['c1']);
    // Later connects open nothing more.
    await state.connect(c, 's3cret');
    expect(tabs()).toEqual(['c1']);
  });

  it('opens no tab when the password question is dismissed, nor at a later connect', async () => {
    const { state, c, tabs } = world(false);
    await state.newQueryTab('c1');
    state.dismissPassword();
    expect(state.passwordFor).toBeNull();
    await state.connect(c, 's3cret');
    expect(tabs()).toEqual([]);
  });

  it('opens the tab at once on a connected connection, and one without a connection when none is chosen', async () => {
    const { bridge, state, tabs, open } = world(true);
    open.add('c1');
    state.onStatus({ connectionId: 'c1', state: 'connected', stateVersion: 1 } as Parameters<AppState['onStatus']>[0]);
    await state.newQueryTab('c1');
    await state.newQueryTab(null);
    expect(bridge.called('connections_connect')).toEqual([]);
    expect(tabs()).toEqual(['c1', null]);
  });
});

describe('opening a listed table', () => {
  it('keeps the schema the listing gives, and asks for the structure by it', async () => {
    const bridge = new ScriptedBridge().on('structures_get_table', () => ({ type: 'relational', data: { columns: [] } }));
    const state = new AppState(new Api(bridge));
    state.openTable('c1', 'shop', 'orders', 'TABLE', 'sales');
    state.openTable('c1', 'shop', 'orders', 'TABLE', 'archive');
    state.openTable('c1', 'shop', 'orders', 'TABLE', 'sales');
    state.openTable('c1', 'shop', 'customers', 'TABLE', null);
    const tables = state.docs.flatMap((d) => (d.kind === 'table' ? [d] : []));
    // Same name in two schemas: two documents; the same table again: the one it had.
    expect(tables.map((d) => [d.schema, d.table])).toEqual([['sales', 'orders'], ['archive', 'orders'], [null, 'customers']]);
    for (const d of tables) await loadTableStructure(state.api, d.connectionId, d.database, { name: d.table, schema: d.schema }, 'postgresql');
    expect(bridge.called('structures_get_table').map((c) => (c.args as { table: string }).table))
      .toEqual(['sales.orders', 'archive.orders', 'customers']);
  });
});

describe('closing the window', () => {
  function withTabs() {
    const bridge = new ScriptedBridge()
      .on('sessions_create', ({ sessionId }) => ({ session_id: sessionId }))
      .on('sessions_set_connection', () => null)
      .on('settings_set', () => null)
      .on('plugin:process|exit', () => null);
    return { bridge, state: new AppState(new Api(bridge)) };
  }

  it('asks while a query tab holds text, and stays open when the answer is no', async () => {
    const { bridge, state } = withTabs();
    await state.openEditor('c1');
    state.editors.setText(state.editors.tabs[0].id, 'SELECT 42');
    const asked: string[] = [];
    expect(await state.closeWindow((q) => { asked.push(q); return false; })).toBe(false);
    expect(asked[0]).toMatch(/Query 1 holds text/);
    expect(bridge.called('plugin:process|exit')).toHaveLength(0);
    // Yes: the text is written to the store before the exit is asked for.
    expect(await state.closeWindow(() => true)).toBe(true);
    const order = bridge.calls.map((c) => c.cmd).filter((c) => c === 'settings_set' || c === 'plugin:process|exit');
    expect(order.at(-1)).toBe('plugin:process|exit');
    expect(order.at(-2)).toBe('settings_set');
  });

  it('closes without asking when no tab holds text, also on the menu event', async () => {
    const { bridge, state } = withTabs();
    await state.openEditor('c1');
    state.listen();
    // The test has no window to ask through: a question would fail the close.
    bridge.emit('menu:close-window', null);
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    expect(bridge.called('plugin:process|exit')).toHaveLength(1);
  });
});

describe('the execution log', () => {
  it.each([
    ['INSERT INTO "t" ("a") VALUES ($1)', 'UPDATE', 'INSERT'],
    ['  delete from t where id = 1', 'UPDATE', 'DELETE'],
    ['UPDATE t SET a = 1', 'UPDATE', 'UPDATE'],
    ['SELECT 1', 'QUERY', 'QUERY'],
    ['-- LIST TABLES', 'OTHER', 'OTHER'],
  ])('labels %s as what it did', (statement, statementType, label) => {
    expect(statementLabel({ statement, statementType })).toBe(label);
  });
});

describe('zoom', () => {
  it.each<[number, -1 | 0 | 1, number]>([
    [1, 1, 1.1], [1, -1, 0.9], [2, 1, 2], [0.67, -1, 0.67], [1.3, 1, 1.5], [1.3, -1, 1.25], [1.75, 0, 1],
  ])('from %s by %s gives %s', (from, step, to) => {
    expect(nextZoom(from, step)).toBe(to);
  });
});

describe('a live switch of database', () => {
  it('is where every view sees the connection work until it is closed; the form keeps the saved one', async () => {
    const saved = { ...pg({ type: 'none' }), config: { type: 'postgresql', host: 'h', database: 'shop' } } as Connection;
    const bridge = new ScriptedBridge()
      .on('connections_get_tree', () => ({ groups: [], ungroupedConnections: [{ ...saved, config: { ...saved.config } }] }))
      .on('connections_disconnect', () => null);
    const state = new AppState(new Api(bridge));
    await state.reloadTree();
    state.noteSwitchedDatabase('c1', 'analytics');
    expect(state.connection('c1')?.config.database).toBe('analytics');
    // A reload of the tree from the store keeps the live database.
    await state.reloadTree();
    const live = state.connection('c1')!;
    expect(live.config.database).toBe('analytics');
    expect(state.saved(live).config.database).toBe('shop');
    // Closed, the connection opens its saved database again.
    await state.disconnect(live);
    await state.reloadTree();
    expect(state.connection('c1')?.config.database).toBe('shop');
    expect(state.saved(state.connection('c1')!).config.database).toBe('shop');
  });
});
