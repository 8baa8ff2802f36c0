import { describe, expect, it } from 'vitest';
import { Api } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { EXPORT_FILE_NAME, openImportFile, saveExportFile, summaryText } from './transfer';

describe('the connection file through the choosers', () => {
  it('writes the export where the person chose, and nothing when they cancel', async () => {
    let answer: string | null = '/home/me/conns.json';
    const bridge = new ScriptedBridge()
      .on('plugin:dialog|save', () => answer)
      .on('plugin:fs|write_text_file', () => null);
    const api = new Api(bridge);
    expect(await saveExportFile(api, '{"v":1}')).toBe('/home/me/conns.json');
    expect(bridge.called('plugin:dialog|save')[0].args).toEqual({ title: 'Export connections', defaultPath: EXPORT_FILE_NAME });
    expect(bridge.called('plugin:fs|write_text_file').map((c) => c.args)).toEqual([{ path: '/home/me/conns.json', contents: '{"v":1}' }]);
    answer = null;
    expect(await saveExportFile(api, '{"v":1}')).toBeNull();
    expect(bridge.called('plugin:fs|write_text_file')).toHaveLength(1);
  });

  it('reads the picked file for the import, and passes a refusal on', async () => {
    let answer: string | null = '/tmp/in.json';
    const bridge = new ScriptedBridge()
      .on('plugin:dialog|open', () => answer)
      .on('plugin:fs|read_text_file', (args) => {
        if (args.path !== '/tmp/in.json') throw 'forbidden path: ' + String(args.path);
        return '{"format":"x"}';
      });
    const api = new Api(bridge);
    expect(await openImportFile(api)).toEqual({ path: '/tmp/in.json', text: '{"format":"x"}' });
    expect(bridge.called('plugin:dialog|open')[0].args).toEqual({ title: 'Import connections', multiple: false });
    answer = '/etc/shadow';
    await expect(openImportFile(api)).rejects.toThrow('forbidden path: /etc/shadow');
    answer = null;
    expect(await openImportFile(api)).toBeNull();
    expect(bridge.called('plugin:fs|read_text_file')).toHaveLength(2);
  });
});

describe('summaryText', () => {
  const none = { connectionsImported: 0, connectionsSkipped: 0, connectionsOverwritten: 0, groupsCreated: 0, tagsImported: 0, warnings: [] };
  it.each([
    [none, 'Connections: 0 imported'],
    [{ ...none, connectionsImported: 3, connectionsSkipped: 1, groupsCreated: 1, tagsImported: 2 }, 'Connections: 3 imported, 1 skipped, 1 group created, 2 tags created'],
    [{ ...none, connectionsOverwritten: 2 }, 'Connections: 0 imported, 2 overwritten'],
  ])('%j', (s, text) => expect(summaryText(s)).toBe(text));
});
