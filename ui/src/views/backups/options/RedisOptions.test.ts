import { describe, expect, it } from 'vitest';
import type { Connection } from '../../../client/api';
import { backupRequest, restoreRequest, suggestedBackupName } from '../model';
import { databaseNumber, defaultRedisBackup, defaultRedisRestore } from './RedisOptions';

const redis = { id: 'r1', name: 'cache', type: 'redis', config: { type: 'redis' } } as unknown as Connection;

describe('Redis backup and restore requests', () => {
  it.each([
    ['the defaults', 'key_level', defaultRedisBackup(), { method: 'key_level', databaseNumber: 0, includeTtl: true }],
    ['a pattern and types, no expiries', 'key_level', { databaseNumber: ' 12 ', keyPattern: ' user:* ', keyTypes: ['hash', 'zset'], includeTtl: false },
      { method: 'key_level', databaseNumber: 12, keyPattern: 'user:*', keyTypes: ['hash', 'zset'], includeTtl: false }],
    ['an RDB snapshot', 'rdb_snapshot', { ...defaultRedisBackup(), databaseNumber: '255' }, { method: 'rdb_snapshot', databaseNumber: 255, includeTtl: true }],
  ] as const)('backs up with %s', (_, format, choices, redisOptions) => {
    expect(backupRequest(redis, { outputPath: ' /b/c.json ', format, redis: { ...choices, keyTypes: [...choices.keyTypes] } }))
      .toEqual({ connectionId: 'r1', outputPath: '/b/c.json', redis: redisOptions });
  });

  it('restores into the chosen database with every switch sent', () => {
    expect(restoreRequest(redis, { inputPath: '/b/c.json', replaceDatabase: true, verifyIntegrity: false,
      redis: { targetDatabase: '3', restoreTtl: false, flushBeforeRestore: true, conflictStrategy: 'skip' } }))
      .toEqual({ connectionId: 'r1', inputPath: '/b/c.json', redis: { targetDatabase: 3, restoreTtl: false, flushBeforeRestore: true, conflictStrategy: 'skip' } });
    expect(restoreRequest(redis, { inputPath: '/b/c.json', replaceDatabase: true, verifyIntegrity: false, redis: defaultRedisRestore() }).redis)
      .toEqual({ targetDatabase: 0, restoreTtl: true, flushBeforeRestore: false, conflictStrategy: 'replace' });
  });

  it('refuses a database number the core cannot take before sending anything', () => {
    for (const bad of ['', '-1', '256', '1.5', 'db0', '0x1']) {
      expect(databaseNumber(bad)).toBe('Enter a database number from 0 to 255.');
      expect(() => backupRequest(redis, { outputPath: '/b/c.json', format: 'key_level', redis: { ...defaultRedisBackup(), databaseNumber: bad } }))
        .toThrow('from 0 to 255');
    }
    expect(databaseNumber('007')).toBe(7);
  });

  it('names a key-level file .json', () => {
    expect(suggestedBackupName(redis, 'key_level', new Date('2026-01-02T03:04:05Z'))).toBe('cache-20260102-030405.json');
  });
});
