import { describe, expect, it } from 'vitest';
import { Api, Connection } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import {
  BackupJob, backupRequest, databaseOptions, defaultRestoreTarget, formatsFor, frontTab, majorOf, restoreFileKind, restoreRequest, savedToolPath,
  settleTarget, suggestedBackupName, toolView, workingDatabase,
} from './model';

const sqlite = { id: 'c1', name: 'shop db', type: 'sqlite', config: { type: 'sqlite', filePath: '/d/shop.db' } } as unknown as Connection;
const pg = { id: 'c2', name: 'pg', type: 'postgresql', config: { type: 'postgresql' } } as unknown as Connection;

describe('backup requests', () => {
  it.each([
    ['a SQLite copy', sqlite, { outputPath: ' /b/x.db ', format: 'binary_copy' }, { connectionId: 'c1', outputPath: '/b/x.db', sqlite: { format: 'binary_copy' } }],
    ['a SQLite dump', sqlite, { outputPath: '/b/x.sql', format: 'sql_dump' }, { connectionId: 'c1', outputPath: '/b/x.sql', sqlite: { format: 'sql_dump' } }],
    ['a PostgreSQL archive', pg, { outputPath: '/b/x', format: 'custom' }, { connectionId: 'c2', outputPath: '/b/x', postgres: { format: 'custom' } }],
  ] as const)('%s', (_, c, choices, expected) => {
    expect(backupRequest(c, choices)).toEqual(expected);
  });

  it('restores SQLite with its two switches and others with the path only', () => {
    expect(restoreRequest(sqlite, { inputPath: '/b/x.sql', replaceDatabase: false, verifyIntegrity: true }))
      .toEqual({ connectionId: 'c1', inputPath: '/b/x.sql', sqlite: { replaceDatabase: false, verifyIntegrity: true } });
    expect(restoreRequest(pg, { inputPath: '/b/x', replaceDatabase: true, verifyIntegrity: false })).toEqual({ connectionId: 'c2', inputPath: '/b/x' });
  });

  it('sends the stall limit in seconds only to engines that run a tool, and refuses one that is no time', () => {
    expect(restoreRequest(pg, { inputPath: '/b/x', replaceDatabase: true, verifyIntegrity: false, stallMinutes: '2,5' }))
      .toEqual({ connectionId: 'c2', inputPath: '/b/x', stallTimeoutSeconds: 150 });
    expect(backupRequest(pg, { outputPath: '/b/x', format: 'custom', stallMinutes: ' ' }))
      .toEqual({ connectionId: 'c2', outputPath: '/b/x', postgres: { format: 'custom' } });
    expect(backupRequest(sqlite, { outputPath: '/b/x.db', format: 'binary_copy', stallMinutes: '3' }))
      .toEqual({ connectionId: 'c1', outputPath: '/b/x.db', sqlite: { format: 'binary_copy' } });
    for (const bad of ['0', '-1', 'soon']) {
      expect(() => restoreRequest(pg, { inputPath: '/b/x', replaceDatabase: true, verifyIntegrity: false, stallMinutes: bad }))
        .toThrow(`a number of minutes above 0, not "${bad}"`);
    }
  });

  it('offers the engine its own formats and names the file after the connection', () => {
    const caps = [{ databaseType: 'sqlite', capabilities: { supportedFormats: ['binary_copy', 'sql_dump'] } }];
    expect(formatsFor(caps, 'sqlite')).toEqual(['binary_copy', 'sql_dump']);
    expect(formatsFor(caps, 'redis')).toEqual([]);
    expect(suggestedBackupName(sqlite, 'sql_dump', new Date('2026-01-02T03:04:05Z'))).toBe('shop_db-20260102-030405.sql');
  });
});

// PG was saved on shop and switched to analytics: the page's copy of the
// connection says analytics, as the tree shows it after "Switch database…".
const switched = { id: 'c2', name: 'PG', type: 'postgresql', config: { type: 'postgresql', database: 'analytics' } } as unknown as Connection;
const mongo = { id: 'c3', name: 'docs', type: 'mongodb', config: { type: 'mongodb', database: 'app' } } as unknown as Connection;

describe('the database a backup or restore works on', () => {
  it.each([
    ['no tab in front', null, 'analytics'],
    ["a tab of this connection in the connection's database", { connectionId: 'c2', database: null }, 'analytics'],
    ['a tab of this connection in another database', { connectionId: 'c2', database: 'reports' }, 'reports'],
    ["another connection's tab", { connectionId: 'c9', database: 'reports' }, 'analytics'],
  ] as const)('with %s', (_, front, expected) => {
    expect(workingDatabase(switched, front)).toBe(expected);
  });

  it('reads the front tab of a query, a table or a key browser', () => {
    const editors = { tabs: [{ id: 'q1', connectionId: 'c2', database: 'reports' }] } as unknown as Parameters<typeof frontTab>[0]['editors'];
    const docs = [
      { kind: 'editor', id: 'q1' },
      { kind: 'table', id: 't1', connectionId: 'c2', database: 'shop', table: 'orders', schema: 'public', tableType: 'table' },
      { kind: 'redis', id: 'r1', connectionId: 'c5' },
    ] as Parameters<typeof frontTab>[0]['docs'];
    expect(frontTab({ docs, editors, activeDoc: 'q1' })).toEqual({ connectionId: 'c2', database: 'reports' });
    expect(frontTab({ docs, editors, activeDoc: 't1' })).toEqual({ connectionId: 'c2', database: 'shop' });
    expect(frontTab({ docs, editors, activeDoc: 'r1' })).toEqual({ connectionId: 'c5', database: null });
    expect(frontTab({ docs, editors, activeDoc: null })).toBeNull();
  });

  it('sends the chosen database where the backup holds one, and never elsewhere', () => {
    expect(backupRequest(switched, { outputPath: '/b/x', format: 'custom', database: ' analytics ' }))
      .toEqual({ connectionId: 'c2', outputPath: '/b/x', database: 'analytics', postgres: { format: 'custom' } });
    expect(backupRequest(switched, { outputPath: '/b/x', format: 'custom', database: '' })).not.toHaveProperty('database');
    expect(backupRequest(sqlite, { outputPath: '/b/x.db', format: 'binary_copy', database: 'main' })).not.toHaveProperty('database');
    expect(backupRequest(mongo, { outputPath: '/b/x', format: 'archive', database: 'app' })).not.toHaveProperty('database');
  });

  it("starts a restore on the working database, except where an empty target is the dump's own", () => {
    expect(defaultRestoreTarget(switched, null)).toBe('analytics');
    expect(defaultRestoreTarget(switched, { connectionId: 'c2', database: 'reports' })).toBe('reports');
    expect(restoreRequest(switched, { inputPath: '/b/x', replaceDatabase: true, verifyIntegrity: false, database: defaultRestoreTarget(switched, null) }))
      .toEqual({ connectionId: 'c2', inputPath: '/b/x', database: 'analytics' });
    expect(defaultRestoreTarget(mongo, { connectionId: 'c3', database: 'app' })).toBe('');
  });

  it("offers the server's databases, keeping a chosen one the listing lacks", () => {
    expect(databaseOptions(['analytics', 'shop'], 'analytics')).toEqual(['analytics', 'shop']);
    expect(databaseOptions([], 'analytics')).toEqual(['analytics']);
    expect(databaseOptions(['shop'], '')).toEqual(['shop']);
  });

  it('names the suggested file after the database dumped', () => {
    expect(suggestedBackupName(switched, 'custom', new Date('2026-01-02T03:04:05Z'), 'analytics')).toBe('PG-analytics-20260102-030405.backup');
  });
});

describe('a backup onto an existing file', () => {
  const request = () => backupRequest(pg, { outputPath: ' /b/x.dump ', format: 'custom' });
  it.each([
    ['a free name goes without asking and without the flag', [], true, { connectionId: 'c2', outputPath: '/b/x.dump', postgres: { format: 'custom' } }, 0],
    ['a taken name the person lets go carries the flag', ['/b/x.dump'], true, { connectionId: 'c2', outputPath: '/b/x.dump', postgres: { format: 'custom' }, overwrite: true }, 1],
    ['a taken name the person keeps sends nothing', ['/b/x.dump'], false, null, 1],
  ] as const)('%s', async (_, taken, answer, expected, asked) => {
    const bridge = new ScriptedBridge().on('files_exist', () => taken);
    const questions: string[] = [];
    const settled = await settleTarget(new Api(bridge), { ...request(), overwrite: true }, (q) => { questions.push(q); return answer; });
    expect(settled).toEqual(expected);
    expect(questions).toHaveLength(asked);
    expect(bridge.called('files_exist').map((c) => c.args)).toEqual([{ paths: ['/b/x.dump'] }]);
  });
});

describe('a backup job', () => {
  it('follows progress only while it runs, keeps the last percent over a null one, and ends on the answer', async () => {
    let finish!: (r: unknown) => void;
    const bridge = new ScriptedBridge().on('backups_start', () => new Promise((r) => { finish = r; }));
    const job = new BackupJob(new Api(bridge), () => {});
    bridge.emit('backup://progress', { percent: 50, elapsedMs: 0, status: 'running', currentObject: 'stale' });
    const done = job.run('backup', backupRequest(sqlite, { outputPath: '/b/x.db', format: 'binary_copy' }));
    await Promise.resolve();
    bridge.emit('backup://progress', { percent: 22.85, elapsedMs: 1, status: 'running', currentObject: 'Starting SQLite backup...' });
    bridge.emit('backup://progress', { percent: null, elapsedMs: 2, status: 'running' });
    expect(job.state).toMatchObject({ phase: 'running', percent: 22.85, step: 'Starting SQLite backup...' });
    finish({ success: true, cancelled: false, outputPath: '/b/x.db', fileSize: 8192, durationMs: 3, warning: 'plaintext' });
    const s = await done;
    expect(s).toMatchObject({ phase: 'done', percent: 100 });
    expect(s.result?.warning).toBe('plaintext');
    bridge.emit('backup://progress', { percent: 5, elapsedMs: 9, status: 'running', currentObject: 'later' });
    expect(job.state.step).toBe('Starting SQLite backup...');
  });

  it.each([
    ['a cancelled answer', { success: false, cancelled: true, durationMs: 0, errorMessage: 'Backup cancelled' }, 'cancelled', null],
    ['a result that is neither', { success: false, cancelled: false, durationMs: 1, warning: 'half done' }, 'error', 'half done'],
  ] as const)('reads %s', async (_, answer, phase, error) => {
    const bridge = new ScriptedBridge().on('restores_start', () => answer).on('backups_cancel', () => null);
    const job = new BackupJob(new Api(bridge), () => {});
    const s = await job.run('restore', restoreRequest(sqlite, { inputPath: '/b/x.db', replaceDatabase: true, verifyIntegrity: false }));
    expect(s.phase).toBe(phase);
    expect(s.error).toBe(error);
  });

  it('refuses to start without a path and reports a refusal with its message', async () => {
    const bridge = new ScriptedBridge().on('backups_start', () => Promise.reject({ code: 'BACKUP_011', message: 'Another backup or restore operation is already in progress' }));
    const job = new BackupJob(new Api(bridge), () => {});
    expect((await job.run('backup', backupRequest(sqlite, { outputPath: ' ', format: 'binary_copy' }))).error).toBe('Choose the file to write first.');
    expect(bridge.called('backups_start')).toEqual([]);
    const s = await job.run('backup', backupRequest(sqlite, { outputPath: '/b/y.db', format: 'binary_copy' }));
    expect(s.phase).toBe('error');
    expect(s.error).toContain('already in progress');
  });
});

describe('the tools section', () => {
  const found = { databaseType: 'postgresql', toolName: 'pg_dump', path: '/usr/lib/postgresql/15/bin/pg_dump', version: '15.18', status: 'found' as const, requiredTools: ['pg_dump', 'pg_restore', 'psql'] };
  it.each([
    ['no tools needed', null, null, null, { ready: true, tone: 'ok' }],
    ['found and new enough', found, { compatible: true, clientVersion: '15.18', serverVersion: '15.3' }, null,
      { ready: true, tone: 'ok', text: 'Using pg_dump 15.18 at /usr/lib/postgresql/15/bin/pg_dump.' }],
    ['found but older', found, { compatible: false, message: 'pg_dump 15.18 is older than the server (major 16).' }, null,
      { ready: false, tone: 'warn', text: 'pg_dump 15.18 is older than the server (major 16).' }],
    ['missing', { ...found, status: 'not_found' as const, path: undefined, version: undefined }, null, null,
      { ready: false, tone: 'error', text: 'pg_dump was not found. Install it (pg_dump, pg_restore, psql) or give its path below.' }],
    ['a version check that failed', found, null, "Failed to run 'pg_dump': timed out after 10 s", { ready: false, tone: 'error' }],
  ] as const)('%s', (_, status, version, error, expected) => {
    expect(toolView(status, version, error)).toMatchObject(expected);
  });

  it('reads the major of a server version text', () => {
    expect(majorOf('PostgreSQL 15.3 (Debian 15.3-1) on x86_64')).toBe(15);
    expect(majorOf('10.11.19-MariaDB')).toBe(10);
    expect(majorOf(null)).toBeUndefined();
    expect(majorOf('99999999999.1')).toBeUndefined();
  });
});

describe('the chosen restore file and the saved tool path', () => {
  it.each([
    [{ format: 'binary', size: 8192, extension: 'db' }, 'SQLite database file (replaces the database)', true],
    [{ format: 'custom', size: 10, extension: 'dump' }, 'pg_dump custom archive', true],
    [{ format: 'rdb', size: 10, extension: 'rdb' }, 'Redis RDB snapshot', true],
    [{ format: 'unknown', size: 10, extension: 'txt' }, 'Not a backup format this connection restores (.txt)', false],
    [{ format: 'unknown', size: 10, extension: '' }, 'Not a backup format this connection restores (no extension)', false],
  ])('%o reads as %s', (d, text, known) => {
    expect(restoreFileKind(d)).toEqual({ text, known });
  });

  it('finds the custom path of the engine only', () => {
    const configs = [
      { databaseType: 'mysql', pathMode: 'custom_path' as const, customPath: '/opt/mysqldump' },
      { databaseType: 'postgresql', pathMode: 'custom_path' as const, customPath: '/opt/pg_dump' },
    ];
    expect(savedToolPath(configs, 'postgresql')).toBe('/opt/pg_dump');
    expect(savedToolPath(configs, 'redis')).toBeNull();
    expect(savedToolPath([{ databaseType: 'postgresql', pathMode: 'auto_detect' }], 'postgresql')).toBeNull();
  });
});
