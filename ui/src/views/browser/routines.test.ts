import { describe, expect, it } from 'vitest';
import { Api, EngineType, RoutineRef, TableSummary } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { isRoutine, routineLabel, routineRef } from './routines';

const entry = (over: Partial<TableSummary>): TableSummary => ({
  name: 'f', schema: null, type: 'TABLE', rowCount: null, comment: null, isSystem: false, signature: null, ...over,
});

describe('routines in the listing', () => {
  it.each([
    // PostgreSQL: schema-qualified, with the overload's arguments.
    [entry({ name: 'add', schema: 'app', type: 'FUNCTION', signature: 'a integer, b integer' }), 'postgresql',
      { routineName: 'app.add', routineType: 'function', signature: 'a integer, b integer' }, 'add(a integer, b integer)'],
    // A function without arguments still names its (empty) overload.
    [entry({ name: 'now2', schema: 'public', type: 'FUNCTION', signature: '' }), 'postgresql',
      { routineName: 'public.now2', routineType: 'function', signature: '' }, 'now2()'],
    // A dot in the schema or the name: both parts quoted, so "x.y".f is not x."y.f".
    [entry({ name: 'f', schema: 'x.y', type: 'FUNCTION', signature: '' }), 'postgresql',
      { routineName: '"x.y"."f"', routineType: 'function', signature: '' }, 'f()'],
    [entry({ name: 'y.f', schema: 'x', type: 'FUNCTION', signature: '' }), 'postgresql',
      { routineName: '"x"."y.f"', routineType: 'function', signature: '' }, 'y.f()'],
    // SQL Server: the schema comes separately and must reach the name.
    [entry({ name: 'usp_load', schema: 'etl', type: 'PROCEDURE' }), 'mssql', { routineName: 'etl.usp_load', routineType: 'procedure' }, 'usp_load'],
    // MySQL: routines live in the database itself.
    [entry({ name: 'tally', type: 'procedure' }), 'mysql', { routineName: 'tally', routineType: 'procedure' }, 'tally'],
  ] as Array<[TableSummary, EngineType, RoutineRef, string]>)('%j on %s', (t, engine, ref, label) => {
    expect(isRoutine(t)).toBe(true);
    expect(routineRef(t, engine)).toEqual(ref);
    expect(routineLabel(t)).toBe(label);
  });

  it('leaves tables and views alone', () => {
    for (const type of ['TABLE', 'VIEW', 'MATERIALIZED VIEW', 'collection']) expect(isRoutine(entry({ type }))).toBe(false);
  });

  it('asks the core for the definition with exactly its arguments', async () => {
    const bridge = new ScriptedBridge().on('structures_get_routine_ddl', () => 'CREATE FUNCTION ...');
    const api = new Api(bridge);
    const t = entry({ name: 'add', schema: 'app', type: 'FUNCTION', signature: 'a integer' });
    expect(await api.routineDdl('c1', 'shop', routineRef(t, 'postgresql'))).toBe('CREATE FUNCTION ...');
    expect(bridge.calls[0].args).toEqual({ connectionId: 'c1', databaseName: 'shop', routineName: 'app.add', routineType: 'function', signature: 'a integer' });
  });
});
