import { describe, expect, it } from 'vitest';
import type { Connection } from '../../../client/api';
import { backupRequest, restoreRequest, suggestedBackupName } from '../model';
import { defaultMongoBackup, defaultMongoRestore } from './MongoOptions';
import { defaultMssqlBackup, defaultMssqlRestore } from './MssqlOptions';

const mssql = { id: 's1', name: 'sales', type: 'mssql', config: { type: 'mssql' } } as unknown as Connection;
const mongo = { id: 'm1', name: 'docs', type: 'mongodb', config: { type: 'mongodb' } } as unknown as Connection;
const restoreBase = { inputPath: '/b/in', replaceDatabase: true, verifyIntegrity: false };

describe('SQL Server requests', () => {
  const plain = { copyToHost: false, containerName: '' };
  it.each([
    ['no encryption', defaultMssqlBackup(), { encryption: false, copyToHost: false }],
    ['a certificate', { ...plain, encryption: true, algorithm: 'aes192', encryptorType: 'cert', encryptorName: ' BackupCert ' },
      { encryption: true, encryptionAlgorithm: 'aes192', encryptorType: 'cert', encryptionCertificate: 'BackupCert', copyToHost: false }],
    ['an asymmetric key', { ...plain, encryption: true, algorithm: 'aes128', encryptorType: 'key', encryptorName: 'k1' },
      { encryption: true, encryptionAlgorithm: 'aes128', encryptorType: 'key', encryptionKey: 'k1', copyToHost: false }],
    ['a named container', { ...defaultMssqlBackup(), copyToHost: true, containerName: ' sql1 ' },
      { encryption: false, copyToHost: true, dockerContainerName: 'sql1' }],
    // The name is not sent unless it is to be used: the core then finds the container itself.
    ['a name left behind', { ...defaultMssqlBackup(), copyToHost: false, containerName: 'sql1' }, { encryption: false, copyToHost: false }],
  ] as const)('backs up with %s', (_, choices, expected) => {
    expect(backupRequest(mssql, { outputPath: '/b/s.bak', format: 'bak', mssql: { ...choices } }).mssql).toEqual(expected);
  });

  it('refuses encryption without its encryptor and copy-to-host without a container', () => {
    expect(() => backupRequest(mssql, { outputPath: '/b/s.bak', format: 'bak', mssql: { ...defaultMssqlBackup(), encryption: true, encryptorType: 'key' } }))
      .toThrow('asymmetric key');
    expect(() => backupRequest(mssql, { outputPath: '/b/s.bak', format: 'bak', mssql: { ...defaultMssqlBackup(), copyToHost: true, containerName: ' ' } }))
      .toThrow('Docker container');
    expect(() => restoreRequest(mssql, { ...restoreBase, mssql: { copyToHost: true, containerName: '' } })).toThrow('Docker container');
    expect(suggestedBackupName(mssql, 'bak', new Date('2026-01-02T03:04:05Z'))).toBe('sales-20260102-030405.bak');
  });

  it('restores into the picked database, through a named container or the one found', () => {
    expect(restoreRequest(mssql, { ...restoreBase, mssql: { copyToHost: true, containerName: 'sql1' }, database: ' sales_copy ' }))
      .toEqual({ connectionId: 's1', inputPath: '/b/in', database: 'sales_copy', mssql: { copyToHost: true, dockerContainerName: 'sql1' } });
    expect(restoreRequest(mssql, { ...restoreBase, mssql: defaultMssqlRestore(), database: '  ' }))
      .toEqual({ connectionId: 's1', inputPath: '/b/in', mssql: { copyToHost: false } });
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
    expect(restoreRequest(mongo, { ...restoreBase, mongo: { drop: true, bypassValidation: false }, database: 'other' }))
      .toEqual({ connectionId: 'm1', inputPath: '/b/in', database: 'other', mongodb: { dropCollections: true, bypassValidation: false } });
    expect(restoreRequest(mongo, { ...restoreBase, mongo: defaultMongoRestore() }))
      .toEqual({ connectionId: 'm1', inputPath: '/b/in', mongodb: { dropCollections: false, bypassValidation: false } });
  });
});
