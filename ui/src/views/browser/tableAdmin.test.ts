import { describe, expect, it } from 'vitest';
import { Api, type Connection, type EngineType, type TableSummary } from '../../client/api';
import { CommandError } from '../../client/bridge';
import { ScriptedBridge } from '../../client/testing/scripted';
import { adminTarget, confirmed, renameProblem } from './tableAdmin';
import { statisticsText } from './TableDetails';

const table = (over: Partial<TableSummary> = {}): TableSummary => ({
  name: 'items', schema: null, type: 'TABLE', rowCount: null, comment: null, isSystem: false, signature: null, ...over,
});
const connection = (type: EngineType, database?: string, readOnly = false): Connection => ({
  id: 'c1', name: 'Shop', type, config: { database } as Connection['config'], favorite: false, readOnly, status: 'connected',
});

describe('which name the table commands get, or why the tree offers none', () => {
  it.each([
    ['sqlite', undefined, 'main', table(), { databaseName: 'main', table: 'items' }],
    ['mariadb', 'shop', 'analytics', table({ schema: 'analytics' }), { databaseName: 'analytics', table: 'items' }],
    ['mysql', '', 'shop', table({ name: 'odd.name' }), { databaseName: 'shop', table: 'odd.name' }],
    // PostgreSQL names the table with its schema, in the connection's own database only.
    ['postgresql', 'shop', 'shop', table({ schema: 'sales' }), { databaseName: 'shop', table: 'sales.items' }],
    ['postgresql', 'shop', 'shop', table({ schema: 'sales', name: 'a.b' }), { databaseName: 'shop', table: '"sales"."a.b"' }],
    ['postgresql', 'shop', 'shop', table({ schema: null }), { databaseName: 'shop', table: 'items' }],
    ['postgresql', 'shop', 'analytics', table({ schema: 'public' }), { unavailable: 'Tables of analytics are changed from a connection to analytics' }],
    ['sqlite', undefined, 'main', table({ type: 'VIEW' }), { unavailable: 'Only tables can be renamed, emptied or dropped here' }],
    ['oracle', 'XE', 'XE', table(), { unavailable: 'Not offered for this engine' }],
  ] as Array<[EngineType, string | undefined, string, TableSummary, unknown]>)('%s (own %s) in %s: %j', (type, own, db, t, want) => {
    expect(adminTarget(connection(type, own), db, t)).toEqual(want);
  });

  it('offers nothing on a read-only connection', () => {
    expect(adminTarget(connection('sqlite', undefined, true), 'main', table())).toEqual({ unavailable: 'The connection is read-only' });
  });
});

describe('the dialogs wait for a usable name', () => {
  it.each([
    ['items', '', 'Enter the new name'],
    ['items', '  ', 'Enter the new name'],
    ['items', 'items', 'The new name is the old one'],
    ['items', 'bad\nname', 'A name cannot hold control characters'],
    ['items', 'goods', null],
    ['items', ' goods ', null],
  ])('rename %s to %j: %s', (old, typed, want) => {
    expect(renameProblem(old, typed)).toBe(want);
  });

  it.each([
    ['items', 'items', true],
    ['items', 'Items', false],
    ['items', 'items ', false],
    ['items', '', false],
  ])('drop %s after typing %j: %s', (name, typed, want) => {
    expect(confirmed(name, typed)).toBe(want);
  });
});

describe('statistics', () => {
  it('an engine without them is said so, any other failure is shown as it came', async () => {
    const bridge = new ScriptedBridge()
      .on('tables_get_statistics', () => { throw { code: 'RES_002', message: 'get_table_statistics not yet implemented' }; });
    const api = new Api(bridge);
    const err = await api.tableStatistics('c1', 'main', 'items').catch((e) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(statisticsText(err)).toBe('Not available for this engine');
    expect(bridge.calls).toEqual([{ cmd: 'tables_get_statistics', args: { connectionId: 'c1', databaseName: 'main', table: 'items' } }]);
    expect(statisticsText(new CommandError('tables_get_statistics', { code: 'CONN_001', message: 'Connection not found' }))).toBe('Connection not found');
  });
});
