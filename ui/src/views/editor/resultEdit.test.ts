import { describe, expect, it } from 'vitest';
import { Api, ResultColumn } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { editableColumns, resultKey, resultTable, saveResultCell } from './resultEdit';

const col = (name: string, source?: [string, string, string], primaryKey = false): ResultColumn =>
  ({ name, type: 'int4', nullable: true, primaryKey, ...(source ? { source: { schema: source[0], table: source[1], column: source[2] } } : {}) });

describe('which query results are one table\'s rows', () => {
  it.each([
    ['a keyed table in any column order', [col('total', ['public', 'orders', 'total']), col('id', ['public', 'orders', 'id'], true)], { schema: 'public', table: 'orders' }],
    ['aliases beside a computed column', [col('k', ['shop', 'orders', 'id'], true), col('twice')], { schema: 'shop', table: 'orders' }],
    ['no column names a stored one', [col('id', undefined, true), col('total')], null],
    ['two tables', [col('id', ['public', 'orders', 'id'], true), col('name', ['public', 'customers', 'name'])], null],
    ['the same name in two schemas', [col('id', ['public', 'orders', 'id'], true), col('total', ['shop', 'orders', 'total'])], null],
    ['stored columns but no key among them', [col('total', ['public', 'orders', 'total'])], null],
  ] as const)('%s', (_, columns, expected) => {
    expect(resultTable([...columns])).toEqual(expected);
  });

  it('keys a row by its stored column names with the cells as they came, and leaves computed columns read-only', () => {
    const columns = [col('k', ['public', 'lines', 'order_id'], true), col('n', ['public', 'lines', 'n'], true), col('label')];
    expect(resultKey(columns, [{ $bigint: '9007199254740993' }, 2, 'x'])).toEqual({ order_id: { $bigint: '9007199254740993' }, n: 2 });
    expect(resultKey(columns, undefined)).toBeNull();
    expect(editableColumns(columns).map((c) => c.editability)).toEqual([undefined, undefined, 'readonly']);
  });
});

describe('saving a cell of a query result', () => {
  const columns = [col('amount', ['shop', 'orders', 'total']), col('k', ['shop', 'orders', 'id'], true), col('twice')];
  const row = [5, 10, 20];

  it('writes the stored column of the row its key names, and shows the row as stored', async () => {
    const bridge = new ScriptedBridge().on('rows_update', () => ({ rowsAffected: 1, row: { id: 10, total: '7.50', customer_id: 1 }, warnings: [] }));
    const saved = await saveResultCell(new Api(bridge), 'postgresql', 'c1', 'shopdb', columns, row, 0, '7.5');
    expect(bridge.called('rows_update').map((c) => c.args)).toEqual([{
      connectionId: 'c1', databaseName: 'shopdb', table: 'shop.orders', primaryKey: { id: 10 }, data: { total: '7.5' }, returnRow: true,
    }]);
    expect(saved).toMatchObject({ kind: 'saved', column: 'total', cells: [[0, '7.50'], [1, 10]] });
  });

  it.each([
    ['an unchanged text sends nothing', 0, '5', 'unchanged'],
    ['a computed column is refused', 2, '1', 'refused'],
  ] as const)('%s', async (_, at, text, kind) => {
    const bridge = new ScriptedBridge();
    expect((await saveResultCell(new Api(bridge), 'postgresql', 'c1', 'shopdb', columns, row, at, text)).kind).toBe(kind);
    expect(bridge.called('rows_update')).toEqual([]);
  });

  it('names a SQLite table by the attached database it lives in, and keeps a number a number', async () => {
    const bridge = new ScriptedBridge().on('rows_update', () => ({ rowsAffected: 1, row: null, warnings: [] }));
    const saved = await saveResultCell(new Api(bridge), 'sqlite', 'c1', '', [col('id', ['main', 'people', 'id'], true), col('age', ['main', 'people', 'age'])], [3, 40], 1, '41');
    expect(bridge.called('rows_update').map((c) => c.args)).toMatchObject([{ databaseName: 'main', table: 'people', primaryKey: { id: 3 }, data: { age: 41 } }]);
    expect(saved).toMatchObject({ kind: 'saved', cells: [[1, 41]] });
  });

  it('says when no row had the key any more', async () => {
    const bridge = new ScriptedBridge().on('rows_update', () => ({ rowsAffected: 0, row: null, warnings: [] }));
    expect((await saveResultCell(new Api(bridge), 'mariadb', 'c1', 'shop', [col('id', ['shop', 'orders', 'id'], true), col('note', ['shop', 'orders', 'note'])], [1, 'a'], 1, 'b')).kind).toBe('none');
    expect(bridge.called('rows_update').map((c) => c.args)).toMatchObject([{ databaseName: 'shop', table: 'orders', primaryKey: { id: 1 }, data: { note: 'b' } }]);
  });
});
