import { describe, expect, it } from 'vitest';
import { Api, TableSummary } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { loadTableDetails } from './details';

const entry = (over: Partial<TableSummary>): TableSummary => ({
  name: 't', schema: null, type: 'TABLE', rowCount: null, comment: null, isSystem: false, signature: null, ...over,
});

describe('table details ask for the listed table', () => {
  it.each([
    // Oracle: a table of another owner than the login's.
    [entry({ name: 'EMPLOYEES', schema: 'HR' }), 'HR.EMPLOYEES'],
    // PostgreSQL: a schema off the search path.
    [entry({ name: 'orders', schema: 'sales', type: 'VIEW' }), 'sales.orders'],
    // SQL Server: a schema other than the login's default.
    [entry({ name: 'load', schema: 'etl' }), 'etl.load'],
    // MySQL and SQLite list no schema: the database is the container.
    [entry({ name: 'customers' }), 'customers'],
    [entry({ name: 'customers', schema: '' }), 'customers'],
  ])('%j', async (t, name) => {
    const bridge = new ScriptedBridge()
      .on('structures_get_table', () => ({ type: 'relational', data: { columns: [] } }))
      .on('structures_get_ddl', () => 'CREATE TABLE ...');
    const details = loadTableDetails(new Api(bridge), 'c1', 'shop', t);
    await details.structure;
    expect(await details.ddl).toBe('CREATE TABLE ...');
    expect(bridge.calls).toEqual([
      { cmd: 'structures_get_table', args: { connectionId: 'c1', databaseName: 'shop', table: name } },
      { cmd: 'structures_get_ddl', args: { connectionId: 'c1', databaseName: 'shop', table: name } },
    ]);
  });
});
