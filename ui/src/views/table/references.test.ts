import { describe, expect, it } from 'vitest';
import type { Cell, ResultColumn } from '../../client/api';
import { Api } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { AppState } from '../../app/state';
import { ForeignKey, referenceAt, referenceFilters } from './references';

const col = (name: string): ResultColumn => ({ name, type: '', nullable: true, primaryKey: name === 'id' });
const columns = ['id', 'customer_id', 'region', 'code', 'note'].map(col);
const keys: ForeignKey[] = [
  { name: 'fk_customer', columns: ['customer_id'], referencedTable: 'customers', referencedColumns: ['id'], referencedSchema: 'sales' },
  { name: 'fk_place', columns: ['region', 'code'], referencedTable: 'places', referencedColumns: ['region', 'code'] },
  // SQLite's `REFERENCES notes` names no column: the referenced table's key is meant.
  { name: 'fk_note', columns: ['note'], referencedTable: 'notes', referencedColumns: [''] },
];

describe('the row a foreign-key cell references', () => {
  const row: Cell[] = [10, 7, 'eu', 3, 'n1'];
  it.each<[string, Cell[], number, ReturnType<typeof referenceFilters> | 'none']>([
    ['a one-column key', row, 1, [{ column: 'id', operator: '=', value: '7', enabled: true }]],
    ['either column of a two-column key picks by both', row, 3,
      [{ column: 'region', operator: '=', value: 'eu', enabled: true }, { column: 'code', operator: '=', value: '3', enabled: true }]],
    ['a column in no key', row, 0, 'none'],
    ['a NULL key references nothing', [10, null, 'eu', 3, 'n1'], 1, 'none'],
    ['a key with one part NULL references nothing', [10, 7, 'eu', null, 'n1'], 2, 'none'],
  ])('%s', (_, cells, at, expected) => {
    const ref = referenceAt(keys, columns, cells, at, 'main');
    if (expected === 'none') expect(ref).toBeNull();
    else expect(referenceFilters(ref!)).toEqual(expected);
  });

  it('takes the referenced schema, or the table\'s own when the key names none', () => {
    expect(referenceAt(keys, columns, row, 1, 'main')).toMatchObject({ table: 'customers', schema: 'sales' });
    expect(referenceAt(keys, columns, row, 2, 'main')).toMatchObject({ table: 'places', schema: 'main' });
  });

  it('a key naming no referenced column needs the referenced table\'s primary key', () => {
    const ref = referenceAt(keys, columns, row, 4, null)!;
    expect(referenceFilters(ref)).toBeNull();
    expect(referenceFilters(ref, ['id'])).toEqual([{ column: 'id', operator: '=', value: 'n1', enabled: true }]);
  });

  it('a key column the rows lack gives no reference', () => {
    expect(referenceAt(keys, columns.slice(0, 3), [10, 7, 'eu'], 2, null)).toBeNull();
  });
});

describe('opening a table on a referenced row', () => {
  it('opens the tab filtered, and gives an open tab the new row', () => {
    const state = new AppState(new Api(new ScriptedBridge()));
    const byId = { column: 'id', operator: '=' as const, value: '7', enabled: true };
    state.openTable('c1', 'shop', 'customers', 'table', 'sales', [byId]);
    const first = state.docs.find((d) => d.kind === 'table');
    expect(first).toMatchObject({ table: 'customers', schema: 'sales', filter: { rows: [byId] } });
    state.openTable('c1', 'shop', 'customers', 'table', 'sales', [{ ...byId, value: '8' }]);
    const tables = state.docs.filter((d) => d.kind === 'table');
    expect(tables).toHaveLength(1);
    const again = tables[0] as Extract<typeof tables[0], { kind: 'table' }>;
    expect(again.filter!.rows[0].value).toBe('8');
    expect(again.filter!.seq).toBeGreaterThan((first as typeof again).filter!.seq);
    // Opened from the tree, an open tab keeps the rows it shows.
    state.openTable('c1', 'shop', 'customers', 'table', 'sales');
    expect((state.docs[0] as typeof again).filter!.rows[0].value).toBe('8');
  });
});
