import { describe, expect, it } from 'vitest';
import { Api, EngineType } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { gridCalls, rowTarget } from './gridTable';

function recorder() {
  const bridge = new ScriptedBridge();
  for (const cmd of ['rows_list', 'rows_insert', 'rows_update', 'rows_delete', 'table_filters_get', 'table_filters_save',
    'table_filters_clear', 'structures_apply_changes']) bridge.on(cmd, () => null);
  return { bridge, api: new Api(bridge) };
}

// Every call the grid makes, once each, with the (databaseName, table) pair it sent.
async function targetsOf(engine: EngineType, database: string, schema: string | null) {
  const { bridge, api } = recorder();
  const grid = gridCalls(api, engine, 'c1', database, { name: 'items', schema });
  await grid.rows(2, 50, [{ column: 'id', operator: '=', value: '1' }], [{ column: 'id', direction: 'DESC' }]);
  await grid.insert({ id: 1 });
  await grid.update({ id: 1 }, { name: 'x' });
  await grid.remove({ id: 1 });
  await grid.savedFilters();
  await grid.saveFilters('[]', true);
  await grid.clearFilters();
  return bridge.calls.map((c) => ({
    cmd: c.cmd,
    connectionId: c.args.connectionId,
    database: c.args.databaseName,
    table: c.args.table ?? c.args.tableName,
  }));
}

describe('the grid names its table with the listed schema', () => {
  it.each<[EngineType, string, string | null, string, string]>([
    ['postgresql', 'shop', 'other', 'shop', 'other.items'],
    ['cockroachdb', 'shop', 'other', 'shop', 'other.items'],
    ['redshift', 'dev', 'other', 'dev', 'other.items'],
    ['mssql', 'shop', 'sales', 'shop', 'sales.items'],
    ['mysql', 'shop', 'archive', 'archive', 'items'],
    ['mariadb', 'shop', 'archive', 'archive', 'items'],
    ['clickhouse', 'default', 'logs', 'logs', 'items'],
    ['oracle', 'FREEPDB1', 'SCOTT', 'SCOTT', 'items'],
    ['sqlite', 'main', null, 'main', 'items'],
    ['postgresql', 'shop', null, 'shop', 'items'],
  ])('%s in %s, schema %s', async (engine, database, schema, wantDatabase, wantTable) => {
    const calls = await targetsOf(engine, database, schema);
    expect(calls.map((c) => c.cmd)).toEqual(['rows_list', 'rows_insert', 'rows_update', 'rows_delete',
      'table_filters_get', 'table_filters_save', 'table_filters_clear']);
    for (const c of calls) expect(c).toEqual({ cmd: c.cmd, connectionId: 'c1', database: wantDatabase, table: wantTable });
    expect(rowTarget(engine, database, { name: 'items', schema })).toEqual({ databaseName: wantDatabase, table: wantTable });
  });

  it.each<[EngineType, string, string, string]>([
    ['postgresql', 'public', 'x.y', '"public"."x.y"'],
    ['postgresql', 'x.y', 'z', '"x.y"."z"'],
    ['postgresql', 'x', 'y.z', '"x"."y.z"'],
    ['postgresql', 'we"ird.er', 't', '"we""ird.er"."t"'],
    ['postgresql', 'we"ird', 't', 'we"ird.t'],
    ['mssql', 'x.y', 'z', '"x.y"."z"'],
  ])('%s: schema %s and table %s holding a dot go in quotes', (engine, schema, name, want) => {
    expect(rowTarget(engine, 'shop', { name, schema })).toEqual({ databaseName: 'shop', table: want });
  });

  it('keeps the rest of a browse as given', async () => {
    const { bridge, api } = recorder();
    await gridCalls(api, 'postgresql', 'c1', 'shop', { name: 'items', schema: 'other' })
      .rows(3, 100, [{ column: 'n', operator: 'IS NULL' }], [{ column: 'n', direction: 'ASC' }]);
    expect(bridge.calls[0].args).toEqual({ connectionId: 'c1', databaseName: 'shop', table: 'other.items', page: 3, pageSize: 100,
      filters: [{ column: 'n', operator: 'IS NULL' }], sorts: [{ column: 'n', direction: 'ASC' }] });
  });
});

describe('the grid opens and alters the listed table', () => {
  it.each<[EngineType, string | null, string, { database: string; table: string }]>([
    ['postgresql', 'other', 'SELECT * FROM "other"."items" LIMIT 1000000', { database: 'shop', table: 'other.items' }],
    ['mssql', 'sales', 'SELECT TOP 1000000 * FROM "sales"."items"', { database: 'shop', table: 'sales.items' }],
    ['mysql', 'archive', 'SELECT * FROM `archive`.`items` LIMIT 1000000', { database: 'archive', table: 'items' }],
    ['clickhouse', 'logs', 'SELECT * FROM `logs`.`items` LIMIT 1000000', { database: 'logs', table: 'items' }],
    // Oracle's key lookup finds the owner only in a dotted name.
    ['oracle', 'SCOTT', 'SELECT * FROM "SCOTT"."items" FETCH FIRST 1000000 ROWS ONLY', { database: 'SCOTT', table: 'SCOTT.items' }],
    ['sqlite', null, 'SELECT * FROM "items" LIMIT 1000000', { database: 'shop', table: 'items' }],
    // Listed without a schema: the database it was listed in, whatever the session's own is.
    ['mariadb', null, 'SELECT * FROM `shop`.`items` LIMIT 1000000', { database: 'shop', table: 'items' }],
  ])('%s, schema %s', (engine, schema, query, tableContext) => {
    const { api } = recorder();
    const opened = gridCalls(api, engine, 'c1', 'shop', { name: 'items', schema }).open();
    expect(opened).toEqual({ query, options: { tableContext, autoLimit: { mode: 'disabled' }, database: 'shop' } });
  });

  it('writes structure statements on the qualified table, quoting each part', async () => {
    const { bridge, api } = recorder();
    const grid = gridCalls(api, 'postgresql', 'c1', 'shop', { name: 'it"ems', schema: 'ot"her' });
    const add = grid.addColumn({ name: 'note', type: 'text', nullable: true, defaultValue: '' });
    const drop = grid.dropColumn('old');
    expect(add).toBe('ALTER TABLE "ot""her"."it""ems" ADD COLUMN "note" text');
    expect(drop).toBe('ALTER TABLE "ot""her"."it""ems" DROP COLUMN "old"');
    await grid.applyStructure([add, drop]);
    expect(bridge.called('structures_apply_changes')[0].args).toEqual({
      connectionId: 'c1', databaseName: 'shop', table: 'ot"her.it"ems', statements: [add, drop] });
    const mysql = gridCalls(api, 'mysql', 'c1', 'shop', { name: 'items', schema: 'archive' });
    expect(mysql.dropColumn('a`b')).toBe('ALTER TABLE `archive`.`items` DROP COLUMN `a``b`');
  });
});

describe('the count a paged table asks for names the table it shows', () => {
  it.each<[string, EngineType, string, string | null, string | null, Record<string, unknown> | null]>([
    // engine, database shown, listed schema, the connection's own database, the arguments sent (null: not asked)
    ['PostgreSQL, its own database', 'postgresql', 'shop', 'other', 'shop', { connectionId: 'c1', table: 'items', schema: 'other', databaseName: 'shop' }],
    ['PostgreSQL, no database configured', 'postgresql', 'shop', null, null, { connectionId: 'c1', table: 'items', databaseName: 'shop' }],
    // The core counts PostgreSQL's in the database named, on a session there.
    ['PostgreSQL, a second database', 'postgresql', 'analytics', 'public', 'shop', { connectionId: 'c1', table: 'items', schema: 'public', databaseName: 'analytics' }],
    // SQL Server's stays on the connection's own database: another one would count a same-named table there.
    ['SQL Server, a second database', 'mssql', 'archive', 'dbo', 'shop', null],
    ['SQL Server, its own database', 'mssql', 'shop', 'dbo', 'shop', { connectionId: 'c1', table: 'items', schema: 'dbo', databaseName: 'shop' }],
    ['MariaDB, the database is the container', 'mariadb', 'shop', null, 'other', { connectionId: 'c1', table: 'items', schema: 'shop', databaseName: 'shop' }],
    ['MySQL, a listed schema', 'mysql', 'shop', 'archive', 'shop', { connectionId: 'c1', table: 'items', schema: 'archive', databaseName: 'shop' }],
    ['SQLite, main', 'sqlite', 'main', null, null, { connectionId: 'c1', table: 'items', databaseName: 'main' }],
    ['SQLite, an attached database', 'sqlite', 'aux', null, null, null],
  ])('%s', async (_, engine, database, schema, own, sent) => {
    const { bridge, api } = recorder();
    bridge.on('tables_get_estimated_count', () => 42);
    const n = await gridCalls(api, engine, 'c1', database, { name: 'items', schema }).estimatedCount(own);
    const calls = bridge.called('tables_get_estimated_count');
    expect(calls.map((c) => c.args)).toEqual(sent ? [sent] : []);
    expect(n).toBe(sent ? 42 : null);
  });
});
