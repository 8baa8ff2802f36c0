import { describe, expect, it } from 'vitest';
import type { Connection } from '../../../client/api';
import { backupRequest, cancelledText } from '../model';
import { defaultOracleChoices, oracleProblem, oracleRequest, oracleTables } from './OracleOptions';

const ora = { id: 'c9', name: 'ora', type: 'oracle', config: { type: 'oracle' } } as unknown as Connection;

describe('Oracle backup requests', () => {
  it.each([
    ['every schema by default', {}, { scope: 'full_database', oracle: { includeSequences: true } }],
    ['one schema, trimmed, its case kept', { schema: '  hr ' }, { scope: 'full_database', oracle: { includeSequences: true, schema: 'hr' } }],
    ['a blank schema is left out', { schema: '   ' }, { scope: 'full_database', oracle: { includeSequences: true } }],
    ['tables only without sequences', { scope: 'schema_only', includeSequences: false, schema: 'HR' },
      { scope: 'schema_only', oracle: { includeSequences: false, schema: 'HR' } }],
    ['rows only', { scope: 'data_only' }, { scope: 'data_only', oracle: { includeSequences: true } }],
    ['chosen tables ignore the schema', { scope: 'selected_tables', schema: 'HR', tables: ' HR.EMP,\n\nDEPT ,' },
      { scope: 'selected_tables', selectedItems: ['HR.EMP', 'DEPT'], oracle: { includeSequences: true } }],
  ] as const)('%s', (_, patch, expected) => {
    expect(oracleRequest({ ...defaultOracleChoices, ...patch })).toEqual(expected);
  });

  it('joins the dialog request only for Oracle connections', () => {
    const oracle = { ...defaultOracleChoices, schema: 'HR' };
    expect(backupRequest(ora, { outputPath: ' /b/hr.sql ', format: 'sql', oracle })).toEqual({
      connectionId: 'c9', outputPath: '/b/hr.sql', scope: 'full_database', oracle: { includeSequences: true, schema: 'HR' },
    });
    expect(backupRequest(ora, { outputPath: '/b/hr.sql', format: 'sql' })).toEqual({ connectionId: 'c9', outputPath: '/b/hr.sql' });
    const pg = { ...ora, type: 'postgresql' } as Connection;
    expect(backupRequest(pg, { outputPath: '/b/x', format: 'custom', oracle })).toEqual({ connectionId: 'c9', outputPath: '/b/x', postgres: { format: 'custom' } });
  });

  it('asks for a table before a chosen-tables backup', () => {
    expect(oracleProblem({ ...defaultOracleChoices, scope: 'selected_tables', tables: ' , \n' })).toBe('Name at least one table.');
    expect(oracleProblem({ ...defaultOracleChoices, scope: 'selected_tables', tables: 'EMP' })).toBeNull();
    expect(oracleProblem(defaultOracleChoices)).toBeNull();
    expect(oracleTables('a\r\nb')).toEqual(['a', 'b']);
  });
});

describe('a cancelled job', () => {
  it('says when a restore had already changed the database', () => {
    const warning = 'WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the restore is not atomic and was interrupted after it began.';
    const result = (errorMessage?: string) => ({ success: false, cancelled: true, durationMs: 0, errorMessage });
    expect(cancelledText('restore', result(`Backup cancelled ${warning}`))).toBe(`Cancelled. ${warning}`);
    expect(cancelledText('restore', result('Backup cancelled'))).toBe('Cancelled.');
    expect(cancelledText('backup', result('Backup cancelled'))).toBe('Cancelled; nothing was kept.');
  });
});
