import { describe, expect, it } from 'vitest';
import type { Connection } from '../../../client/api';
import { backupRequest, restoreRequest, suggestedBackupName } from '../model';
import { defaultMongoBackup, defaultMongoRestore } from './MongoOptions';
import { defaultMssqlBackup } from './MssqlOptions';

const mssql = { id: 's1', name: 'sales', type: 'mssql', config: { type: 'mssql' } } as unknown as Connection;
const mongo = { id: 'm1', name: 'docs', type: 'mongodb', config: { type: 'mongodb' } } as unknown as Connection;
const restoreBase = { inputPath: '/b/in', replaceDatabase: true, verifyIntegrity: false };

describe('SQL Server requests', () => {
  it.each([
    ['no encryption', defaultMssqlBackup(), { encryption: false }],
    ['a certificate', { encryption: true, algorithm: 'aes192', encryptorType: 'cert', encryptorName: ' BackupCert ' },
      { encryption: true, encryptionAlgorithm: 'aes192', encryptorType: 'cert', encryptionCertificate: 'BackupCert' }],
    ['an asymmetric key', { encryption: true, algorithm: 'aes128', encryptorType: 'key', encryptorName: 'k1' },
      { encryption: true, encryptionAlgorithm: 'aes128', encryptorType: 'key', encryptionKey: 'k1' }],
  ] as const)('backs up with %s', (_, choices, expected) => {
    expect(backupRequest(mssql, { outputPath: '/b/s.bak', format: 'bak', mssql: { ...choices } }).mssql).toEqual(expected);
  });

  it('refuses encryption without its encryptor and sends a restore target only when named', () => {
    expect(() => backupRequest(mssql, { outputPath: '/b/s.bak', format: 'bak', mssql: { ...defaultMssqlBackup(), encryption: true, encryptorType: 'key' } }))
      .toThrow('asymmetric key');
    expect(restoreRequest(mssql, { ...restoreBase, mssql: { database: ' sales_copy ' } })).toEqual({ connectionId: 's1', inputPath: '/b/in', database: 'sales_copy' });
    expect(restoreRequest(mssql, { ...restoreBase, mssql: { database: '  ' } })).toEqual({ connectionId: 's1', inputPath: '/b/in' });
    expect(suggestedBackupName(mssql, 'bak', new Date('2026-01-02T03:04:05Z'))).toBe('sales-20260102-030405.bak');
  });
});

describe('MongoDB requests', () => {
  it('sends only the options chosen, one collection as a selected scope', () => {
    expect(backupRequest(mongo, { outputPath: '/b/d', format: 'archive', mongo: defaultMongoBackup() }))
      .toEqual({ connectionId: 'm1', outputPath: '/b/d', mongodb: { format: 'archive' } });
    expect(backupRequest(mongo, { outputPath: '/b/d', format: 'directory',
      mongo: { gzip: true, oplog: true, readPreference: 'secondary', query: ' {"a": 1} ', parallel: '4', collection: ' users ' } }))
      .toEqual({ connectionId: 'm1', outputPath: '/b/d', compression: 'gzip', scope: 'selected_collections', selectedItems: ['users'],
        mongodb: { format: 'directory', includeOplog: true, readPreference: 'secondary', queryFilter: '{"a": 1}', parallelCollections: 4 } });
  });

  it.each([
    ['a query that is not JSON', { query: '{a:' }, 'JSON document'],
    ['a parallelism of 0', { parallel: '0' }, 'from 1 to 255'],
    ['a fractional parallelism', { parallel: '1.5' }, 'from 1 to 255'],
  ])('refuses %s', (_, change, message) => {
    expect(() => backupRequest(mongo, { outputPath: '/b/d', format: 'archive', mongo: { ...defaultMongoBackup(), ...change } })).toThrow(message);
  });

  it('restores into a named database with its switches', () => {
    expect(restoreRequest(mongo, { ...restoreBase, mongo: { database: 'other', drop: true, bypassValidation: false } }))
      .toEqual({ connectionId: 'm1', inputPath: '/b/in', database: 'other', mongodb: { dropCollections: true, bypassValidation: false } });
    expect(restoreRequest(mongo, { ...restoreBase, mongo: defaultMongoRestore() }))
      .toEqual({ connectionId: 'm1', inputPath: '/b/in', mongodb: { dropCollections: false, bypassValidation: false } });
  });
});
