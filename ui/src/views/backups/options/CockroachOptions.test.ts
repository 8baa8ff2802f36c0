import { describe, expect, it } from 'vitest';
import type { Connection } from '../../../client/api';
import { backupRequest, cancelledText, formatLabel, restoreRequest } from '../model';
import { defaultCockroachBackup, defaultCockroachRestore } from './CockroachOptions';

const crdb = { id: 'k1', name: 'crdb', type: 'cockroachdb', config: { type: 'cockroachdb' } } as unknown as Connection;
const restoreBase = { inputPath: '', replaceDatabase: true, verifyIntegrity: false };

describe('CockroachDB backup requests', () => {
  it.each([
    ['the defaults: a new collection, no copy', defaultCockroachBackup(), { copyToHost: false }],
    ['a named collection, trimmed', { ...defaultCockroachBackup(), collection: ' nodelocal://1/backups/shop ' },
      { copyToHost: false, collection: 'nodelocal://1/backups/shop' }],
    ['a copy from the container', { collection: '', copyToHost: true, containerName: ' qz-cockroach ' },
      { copyToHost: true, dockerContainerName: 'qz-cockroach' }],
    ['a copy with the container left to be found', { collection: ' ', copyToHost: true, containerName: '  ' }, { copyToHost: true }],
  ] as const)('sends %s', (_, choices, expected) => {
    expect(backupRequest(crdb, { outputPath: ' /b/shop ', format: 'crdb', cockroach: { ...choices } }))
      .toEqual({ connectionId: 'k1', outputPath: '/b/shop', cockroachdb: expected });
  });

  it('sends no record when the dialog shows no options, and none to other engines', () => {
    expect(backupRequest(crdb, { outputPath: '/b/shop', format: 'crdb' })).toEqual({ connectionId: 'k1', outputPath: '/b/shop' });
    const pg = { ...crdb, type: 'postgresql' } as Connection;
    expect(backupRequest(pg, { outputPath: '/b/x', format: 'custom', cockroach: defaultCockroachBackup() }))
      .toEqual({ connectionId: 'k1', outputPath: '/b/x', postgres: { format: 'custom' } });
    expect(formatLabel('crdb')).toBe('Server-side backup');
  });
});

describe('CockroachDB restore requests', () => {
  it('restores the collection, into a named database only when one is given', () => {
    expect(restoreRequest(crdb, { ...restoreBase, cockroach: { collection: ' backups/shop ', database: '' } }))
      .toEqual({ connectionId: 'k1', inputPath: 'backups/shop', cockroachdb: { collection: 'backups/shop', overwrite: false } });
    expect(restoreRequest(crdb, { ...restoreBase, cockroach: { collection: 'backups/shop', database: ' shop_copy ' } }))
      .toEqual({ connectionId: 'k1', inputPath: 'backups/shop', database: 'shop_copy', cockroachdb: { collection: 'backups/shop', overwrite: false } });
  });

  it('refuses a restore without a collection before sending anything', () => {
    expect(() => restoreRequest(crdb, { ...restoreBase, cockroach: defaultCockroachRestore() })).toThrow('collection on the node');
    expect(() => restoreRequest(crdb, { ...restoreBase, cockroach: { collection: '   ', database: 'x' } })).toThrow('collection on the node');
  });

  it('says a cancelled restore left the dropped database gone', () => {
    const result = { success: false, cancelled: true, durationMs: 0,
      errorMessage: "Backup cancelled Database 'shop' had already been dropped for the restore and stays dropped." };
    expect(cancelledText('restore', result)).toBe("Cancelled. Database 'shop' had already been dropped for the restore and stays dropped.");
  });
});
