import { describe, expect, it } from 'vitest';
import { Api, EngineType, TableSummary } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { loadTableDetails } from './details';

const entry = (over: Partial<TableSummary>): TableSummary => ({
  name: 't', schema: null, type: 'TABLE', rowCount: null, comment: null, isSystem: false, signature: null, ...over,
});

describe('table details ask for the listed table', () => {
  it.each([
    // Oracle: a table of another owner than the login's.
    [entry({ name: 'EMPLOYEES', schema: 'HR' }), 'oracle', 'HR.EMPLOYEES'],
    // PostgreSQL: a schema off the search path.
    [entry({ name: 'orders', schema: 'sales', type: 'VIEW' }), 'postgresql', 'sales.orders'],
    // SQL Server: a schema other than the login's default.
    [entry({ name: 'load', schema: 'etl' }), 'mssql', 'etl.load'],
    // MySQL and SQLite list no schema: the database is the container.
    [entry({ name: 'customers' }), 'mysql', 'customers'],
    [entry({ name: 'customers', schema: '' }), 'sqlite', 'customers'],
    // A name holding a dot goes in the engine's own quotes.
    [entry({ name: 'y.z', schema: 'x' }), 'postgresql', '"x"."y.z"'],
    [entry({ name: 'y.z', schema: 'shop' }), 'mariadb', '`shop`.`y.z`'],
    [entry({ name: 'y', schema: 'x.w' }), 'clickhouse', '`x.w`.`y`'],
  ] as Array<[TableSummary, EngineType, string]>)('%j on %s', async (t, engine, name) => {
    const bridge = new ScriptedBridge()
      .on('structures_get_table', () => ({ type: 'relational', data: { columns: [] } }))
      .on('structures_get_ddl', () => 'CREATE TABLE ...');
    const details = loadTableDetails(new Api(bridge), 'c1', 'shop', t, engine);
    await details.structure;
    expect(await details.ddl).toBe('CREATE TABLE ...');
    expect(bridge.calls).toEqual([
      { cmd: 'structures_get_table', args: { connectionId: 'c1', databaseName: 'shop', table: name } },
      { cmd: 'structures_get_ddl', args: { connectionId: 'c1', databaseName: 'shop', table: name } },
    ]);
  });
});
