import { describe, expect, it } from 'vitest';
import { Api } from '../../../client/api';
import { ScriptedBridge } from '../../../client/testing/scripted';
import { BackupJob } from '../model';
import {
  COMMON_DEFAULTS, MYSQL_BACKUP_DEFAULTS, PG_BACKUP_DEFAULTS, PG_RESTORE_DEFAULTS, commonFields, compressionsFor, jobsOf, mysqlBackupRecord,
  pgBackupRecord, pgRestoreRecord, restoreWarning, singleTransactionOffered,
} from './engineOptions';

describe('engine option records', () => {
  it.each([
    ['a custom archive keeps its jobs to itself', 'custom', { ...PG_BACKUP_DEFAULTS, parallelJobs: 4 },
      { format: 'custom', noOwner: false, noPrivileges: false, useInserts: false }],
    ['a directory archive is written by several jobs', 'directory', { ...PG_BACKUP_DEFAULTS, parallelJobs: 4, noOwner: true },
      { format: 'directory', noOwner: true, noPrivileges: false, useInserts: false, parallelJobs: 4 }],
    ['no job count leaves the member out', 'directory', PG_BACKUP_DEFAULTS,
      { format: 'directory', noOwner: false, noPrivileges: false, useInserts: false }],
  ] as const)('PostgreSQL backup: %s', (_, format, choices, expected) => {
    expect(pgBackupRecord(format, choices)).toEqual(expected);
  });

  it('sends every restore switch, one transaction by default, jobs only when given', () => {
    expect(pgRestoreRecord(PG_RESTORE_DEFAULTS)).toEqual({
      dropExisting: false, createDatabase: false, singleTransaction: true, noOwner: false, noPrivileges: false,
    });
    expect(pgRestoreRecord({ ...PG_RESTORE_DEFAULTS, dropExisting: true, parallelJobs: 2 })).toMatchObject({ dropExisting: true, parallelJobs: 2 });
  });

  it.each([
    ['the defaults keep one transaction', {}, true, true],
    ['creating the database drops it', { createDatabase: true }, false, false],
    ['several jobs drop it', { parallelJobs: 4 }, false, false],
    ['one job keeps it', { parallelJobs: 1 }, true, true],
  ] as const)('PostgreSQL restore: %s', (_, patch, offered, sent) => {
    const choices = { ...PG_RESTORE_DEFAULTS, ...patch };
    expect(singleTransactionOffered(choices)).toBe(offered);
    expect(pgRestoreRecord(choices).singleTransaction).toBe(sent);
  });

  it.each([
    ['custom', ['none', 'gzip'], { compression: 'gzip' }],
    ['plain', ['none', 'gzip'], { compression: 'gzip' }],
    ['directory', ['none', 'gzip'], { compression: 'gzip' }],
    ['tar', ['none'], {}],
  ] as const)('PostgreSQL %s archives offer %j', (format, offered, sent) => {
    expect(compressionsFor(format)).toEqual(offered);
    expect(commonFields({ ...COMMON_DEFAULTS, compression: 'gzip' }, 'postgresql', format)).toEqual(sent);
  });

  it('keeps the MySQL dump as a backup without options would run it', () => {
    // An empty record would turn routines and triggers off: the form sends them all.
    expect(mysqlBackupRecord(MYSQL_BACKUP_DEFAULTS)).toEqual({
      singleTransaction: true, includeRoutines: true, includeTriggers: true, includeEvents: false, addDropDatabase: false,
    });
  });

  it.each([
    ['defaults send nothing', COMMON_DEFAULTS, 'postgresql', {}],
    ['schema only and gzip for PostgreSQL', { scope: 'schema_only', compression: 'gzip' }, 'postgresql', { scope: 'schema_only', compression: 'gzip' }],
    ['no compression for a MariaDB dump', { scope: 'data_only', compression: 'gzip' }, 'mariadb', { scope: 'data_only' }],
  ] as const)('scope and compression: %s', (_, choices, engine, expected) => {
    expect(commonFields(choices, engine)).toEqual(expected);
  });

  it.each([['4', 4], [' 12 ', 12], ['0', null], ['65', null], ['2.5', null], ['-1', null], ['', null], ['x', null]] as const)(
    'parallel jobs %j read as %j', (text, n) => { expect(jobsOf(text)).toBe(n); });

  it('warns of what a restore cannot undo', () => {
    expect(restoreWarning('postgresql', '/b/shop.sql')).toMatch(/psql as your own user, its meta-commands included/);
    expect(restoreWarning('postgresql', '/b/shop.dump')).toBeNull();
    expect(restoreWarning('mariadb', '/b/shop.sql')).toMatch(/not transactional/);
    expect(restoreWarning('sqlite', '/b/shop.sql')).toBeNull();
  });
});

describe('a refused restore', () => {
  it('keeps the core code so the dialog can ask before overwriting', async () => {
    const bridge = new ScriptedBridge().on('restores_start', () => { throw { code: 'BACKUP_012', message: 'Restore target database exists; confirmation required' }; });
    const job = new BackupJob(new Api(bridge), () => {});
    const end = await job.run('restore', { connectionId: 'c', inputPath: '/b/x' });
    expect(end.phase).toBe('error');
    expect(end.errorCode).toBe('BACKUP_012');
    expect(end.error).toBe('Restore target database exists; confirmation required');
  });
});
