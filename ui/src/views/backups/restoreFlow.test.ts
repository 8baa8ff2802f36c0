import { describe, expect, it } from 'vitest';
import { Api } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { BackupJob, jobWarning, runRestore } from './model';
import { targetPicker } from './options/RestoreTarget';

// The core's capabilities as backup_capabilities_list answers them.
const caps = ['postgresql', 'mysql', 'mariadb', 'mssql', 'mongodb', 'cockroachdb', 'oracle', 'redis', 'sqlite'].map((databaseType) => ({
  databaseType, capabilities: { supportsDatabaseListing: !['oracle', 'redis', 'sqlite'].includes(databaseType) },
}));

describe('the restore target picker', () => {
  it.each([
    ['postgresql', { ownLabel: "The connection's own database", createLabel: 'Create', note: null }],
    ['mariadb', { ownLabel: "The connection's own database", createLabel: 'Create', note: null }],
    // Their core makes no database up front: the restore itself does.
    ['mssql', { ownLabel: "The connection's own database", createLabel: 'Use', note: 'A new database is made by the restore.' }],
    ['cockroachdb', { ownLabel: "The connection's own database", createLabel: 'Use', note: 'A new database is made by the restore.' }],
    ['mongodb', { ownLabel: 'The databases in the dump', createLabel: 'Use', note: 'A new database is made as the restore writes into it.' }],
    ['oracle', null],
    ['redis', null],
    ['sqlite', null],
    ['clickhouse', null],
  ])('is offered for %s as its core lists databases', (type, expected) => {
    expect(targetPicker(type, caps)).toEqual(expected);
  });
});

const config = { connectionId: 'k1', inputPath: '/b/coll', database: 'shop', cockroachdb: { collection: 'nodelocal://1/b' } };

function restoreAnswering(first: () => unknown) {
  let n = 0;
  const bridge = new ScriptedBridge().on('restores_start', () => (n++ === 0 ? first() : { success: true, cancelled: false, durationMs: 5 }));
  return { bridge, job: new BackupJob(new Api(bridge), () => {}) };
}

describe('a restore over an existing database', () => {
  const exists = () => { throw { code: 'BACKUP_012', message: "Database 'shop' already exists", category: 'BACKUP' }; };

  it('asks, then runs again with leave to overwrite and the other options kept', async () => {
    const { bridge, job } = restoreAnswering(exists);
    const asked: string[] = [];
    const end = await runRestore(job, config, (q) => { asked.push(q); return true; });
    expect(asked).toEqual(["Database 'shop' already exists Overwrite it?"]);
    expect(end.phase).toBe('done');
    expect(bridge.called('restores_start').map((c) => c.args.config)).toEqual([
      config, { ...config, cockroachdb: { collection: 'nodelocal://1/b', overwrite: true } },
    ]);
  });

  it('stops at the refusal when the user declines, and never asks for another error', async () => {
    const declined = restoreAnswering(exists);
    const end = await runRestore(declined.job, config, () => false);
    expect(end).toMatchObject({ phase: 'error', errorCode: 'BACKUP_012' });
    expect(declined.bridge.called('restores_start')).toHaveLength(1);

    const other = restoreAnswering(() => { throw { code: 'BACKUP_002', message: 'Restore failed', category: 'BACKUP' }; });
    let asked = false;
    await runRestore(other.job, config, () => { asked = true; return true; });
    expect(asked).toBe(false);
    expect(other.bridge.called('restores_start')).toHaveLength(1);
  });
});

describe('the warning beside a job', () => {
  const base = { percent: 100, step: '', error: null };
  it.each([
    ['a finished job', { ...base, phase: 'done', result: { success: true, cancelled: false, durationMs: 1, warning: 'plaintext' } }, 'plaintext'],
    // A failed restore's own error and its warning are both shown.
    ['a failed job that says more', { ...base, phase: 'error', error: '3 keys failed',
      result: { success: false, cancelled: false, durationMs: 1, errorMessage: '3 keys failed', warning: 'may be partly restored' } }, 'may be partly restored'],
    ['a failed job whose warning is its error', { ...base, phase: 'error', error: 'half done',
      result: { success: false, cancelled: false, durationMs: 1, warning: 'half done' } }, null],
    ['a job without one', { ...base, phase: 'done', result: { success: true, cancelled: false, durationMs: 1 } }, null],
    ['a running job', { ...base, phase: 'running', result: null }, null],
  ] as const)('for %s', (_, state, expected) => {
    expect(jobWarning(state)).toBe(expected);
  });
});
