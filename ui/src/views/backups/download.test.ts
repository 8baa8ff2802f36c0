import { describe, expect, it } from 'vitest';
import { Api } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { ToolDownload, downloadOffer } from './download';

const pgStatus = { downloadable: true, databaseType: 'postgresql', toolName: 'pg_dump', version: '16', downloadSizeMb: 12.5, serverMajor: 16 };

describe('the download offer', () => {
  it.each([
    ['a download for the server major', pgStatus, false, { kind: 'download', label: 'Download pg_dump 16 (12.5 MB)', major: 16 }],
    ['MongoDB without a size or major', { downloadable: true, databaseType: 'mongodb', toolName: 'mongodump', version: '100.9.5' }, false,
      { kind: 'download', label: 'Download mongodump 100.9.5', major: undefined }],
    ['the manual way', { downloadable: false, databaseType: 'mysql', toolName: 'mysqldump', version: '', installInstructions: 'Install MySQL' }, false,
      { kind: 'manual', instructions: 'Install MySQL' }],
    ['nothing to say', { downloadable: false, databaseType: 'redis', toolName: 'native', version: '' }, false, { kind: 'none' }],
    ['tools already fine', pgStatus, true, { kind: 'none' }],
    ['no answer yet', null, false, { kind: 'none' }],
  ] as const)('%s', (_, status, ready, expected) => {
    expect(downloadOffer(status, ready)).toEqual(expected);
  });
});

describe('a tool download', () => {
  it('sends the major as "major", follows progress forward only while it runs, and ends on the answer', async () => {
    let finish!: (r: unknown) => void;
    const bridge = new ScriptedBridge().on('cli_tools_download', () => new Promise((r) => { finish = r; }));
    const download = new ToolDownload(new Api(bridge), () => {});
    bridge.emit('backup://download-progress', { phase: 'downloading', percent: 50, message: 'stale' });
    const done = download.run('postgresql', 16);
    await Promise.resolve();
    expect(bridge.called('cli_tools_download').map((c) => c.args)).toEqual([{ databaseType: 'postgresql', major: 16 }]);
    bridge.emit('backup://download-progress', { phase: 'downloading', percent: 35, bytesDownloaded: 5, bytesTotal: 10, message: 'Downloading... 5 B / 10 B' });
    bridge.emit('backup://download-progress', { phase: 'extracting', percent: 75, message: 'Extracting archive...' });
    bridge.emit('backup://download-progress', { phase: 'downloading', percent: 70, message: 'late chunk' });
    expect(download.state).toMatchObject({ phase: 'running', percent: 75, message: 'late chunk' });
    finish(null);
    expect(await done).toMatchObject({ phase: 'done', percent: 100, error: null });
    bridge.emit('backup://download-progress', { phase: 'downloading', percent: 5, message: 'after' });
    expect(download.state.percent).toBe(100);
  });

  it('reports a refusal with its message and leaves out an absent major', async () => {
    const bridge = new ScriptedBridge().on('cli_tools_download', () =>
      Promise.reject({ code: 'BACKUP_010', message: 'Manifest signature verification failed' }));
    const download = new ToolDownload(new Api(bridge), () => {});
    const s = await download.run('mongodb');
    expect(bridge.called('cli_tools_download').map((c) => c.args)).toEqual([{ databaseType: 'mongodb' }]);
    expect(s.phase).toBe('error');
    expect(s.error).toContain('Manifest signature verification failed');
  });
});
