import { describe, expect, it } from 'vitest';
import type { Connection } from '../../../client/api';
import { backupRequest, restoreRequest, suggestedBackupName } from '../model';
import type { VNode } from 'preact';
import { KEY_LEVEL_NOTE, RedisBackupFields, databaseNumber, defaultRedisBackup, defaultRedisRestore } from './RedisOptions';
import { PostgresRestoreOptions } from './PostgresOptions';
import { PG_RESTORE_DEFAULTS } from './engineOptions';

// Every string in a rendered tree, and the props of the element with this name.
function texts(node: unknown): string[] {
  if (node === null || node === undefined || typeof node === 'boolean') return [];
  if (typeof node === 'string' || typeof node === 'number') return [String(node)];
  if (Array.isArray(node)) return node.flatMap(texts);
  const v = node as VNode<{ children?: unknown }>;
  if (typeof v.type === 'function') return texts((v.type as (p: unknown) => unknown)(v.props));
  return texts(v.props?.children);
}
function named(node: unknown, name: string): Record<string, unknown> | null {
  if (node === null || node === undefined || typeof node !== 'object') return null;
  if (Array.isArray(node)) { for (const n of node) { const f = named(n, name); if (f) return f; } return null; }
  const v = node as VNode<Record<string, unknown>>;
  if (typeof v.type === 'function') return named((v.type as (p: unknown) => unknown)(v.props), name);
  if (v.props?.name === name) return v.props;
  return named(v.props?.children, name);
}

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

  it.each([['key_level', true], ['rdb_snapshot', false]] as const)('says where the user chooses %s whether it is a snapshot', (format, shown) => {
    const tree = RedisBackupFields({ format, value: defaultRedisBackup(), disabled: false, onChange: () => {} });
    expect(texts(tree).join('').includes(KEY_LEVEL_NOTE)).toBe(shown);
    expect(KEY_LEVEL_NOTE).toBe('keys are read one by one; writes during the backup may be partly included');
  });

  it.each([
    ['the defaults', {}, false, true],
    ['creating the database', { createDatabase: true }, true, false],
    ['several jobs', { parallelJobs: 3 }, true, false],
  ] as const)('PostgreSQL restore with %s offers one transaction only where pg_restore takes it', (_, patch, disabled, checked) => {
    const tree = PostgresRestoreOptions({ value: { ...PG_RESTORE_DEFAULTS, ...patch }, disabled: false, onChange: () => {} });
    const box = named(tree, 'pgSingleTransaction');
    expect(box?.disabled).toBe(disabled);
    expect(box?.checked).toBe(checked);
  });

  it('names a key-level file .json', () => {
    expect(suggestedBackupName(redis, 'key_level', new Date('2026-01-02T03:04:05Z'))).toBe('cache-20260102-030405.json');
  });
});
