import { describe, expect, it } from 'vitest';
import type { VNode } from 'preact';
import { Api, Connection, McpStatus } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { McpSettingsBody } from './McpSettingsPanel';
import { McpSettingsModel, ROTATE_QUESTION, TOKEN_MASK } from './settings';

const TOKEN = 'qv_mcp_5eCr3t-t0ken-value';
const stopped: McpStatus = { enabled: false, running: false, port: 5225, endpoint: null, lastError: null, recentLogs: [] };
const running = (port: number, logs: string[] = []): McpStatus => ({ enabled: true, running: true, port, endpoint: `http://127.0.0.1:${port}/mcp`, lastError: null, recentLogs: logs });

function setup(connections: Connection[] = []) {
  let status = stopped;
  const asked: string[] = [];
  const notices: string[] = [];
  let answer = true;
  let token = TOKEN;
  const bridge = new ScriptedBridge()
    .on('mcp_get_status', () => status)
    .on('mcp_set_enabled', (a) => (status = a.enabled ? running(status.port, ['10:00:00 listening on http://127.0.0.1:5225/mcp']) : stopped))
    .on('mcp_set_port', (a) => (status = { ...status, port: Number(a.port) }))
    .on('mcp_get_token', () => token)
    .on('mcp_rotate_token', () => { token = 'qv_mcp_renewed'; return (status = { ...status, recentLogs: [...status.recentLogs, '10:01:00 access token regenerated'] }); })
    .on('plugin:clipboard-manager|write_text', () => null)
    .on('connections_update', () => ({}));
  let reloads = 0;
  const model = new McpSettingsModel(new Api(bridge), () => {}, {
    connections: () => connections,
    reloadTree: async () => { reloads++; },
    notify: (t) => notices.push(t),
    confirm: (q) => { asked.push(q); return answer; },
  });
  return { bridge, model, asked, notices, setAnswer: (a: boolean) => { answer = a; }, setStatus: (s: McpStatus) => { status = s; }, reloads: () => reloads };
}

// Every string drawn, and the strings drawn inside elements of the given class.
function texts(node: unknown, out: string[] = []): string[] {
  if (typeof node === 'string' || typeof node === 'number') out.push(String(node));
  else if (Array.isArray(node)) node.forEach((n) => texts(n, out));
  else if (node && typeof node === 'object' && 'props' in node) texts((node as VNode<Record<string, unknown>>).props.children, out);
  return out;
}
function inClass(node: unknown, cls: string): string[] {
  if (Array.isArray(node)) return node.flatMap((n) => inClass(n, cls));
  if (node && typeof node === 'object' && 'props' in node) {
    const p = (node as VNode<Record<string, unknown>>).props;
    if (typeof p.class === 'string' && p.class.split(' ').includes(cls)) return texts(p.children);
    return inClass(p.children, cls);
  }
  return [];
}
const drawn = (model: McpSettingsModel) => McpSettingsBody({ model });

describe('the MCP server section', () => {
  it('shows a stopped server with no endpoint and no last error, and a running one with both', async () => {
    const { model, setStatus } = setup();
    await model.refresh();
    let view = drawn(model);
    expect(inClass(view, 'mcp-running')).toEqual(['Stopped']);
    expect(inClass(view, 'mcp-endpoint')).toEqual(['—']);
    expect(inClass(view, 'mcp-last-error')).toEqual([]);
    expect(model.portText()).toBe('5225');

    setStatus({ ...running(5300, ['09:59:58 ERROR could not bind 127.0.0.1:5225: Address already in use', '10:00:00 listening on http://127.0.0.1:5300/mcp']), lastError: 'could not bind 127.0.0.1:5225: Address already in use' });
    await model.refresh();
    view = drawn(model);
    expect(inClass(view, 'mcp-running')).toEqual(['Running']);
    expect(inClass(view, 'mcp-endpoint')).toEqual(['http://127.0.0.1:5300/mcp']);
    expect(inClass(view, 'mcp-last-error')).toEqual(['could not bind 127.0.0.1:5225: Address already in use']);
    expect(inClass(view, 'mcp-log')).toEqual(['09:59:58 ERROR could not bind 127.0.0.1:5225: Address already in use', '10:00:00 listening on http://127.0.0.1:5300/mcp']);
  });

  it('sends each command its exact arguments and shows the status it answers', async () => {
    const { bridge, model } = setup();
    await model.refresh();
    await model.setEnabled(true);
    expect(model.status?.endpoint).toBe('http://127.0.0.1:5225/mcp');
    model.editPort(' 5300 ');
    await model.setPort();
    expect(model.portText()).toBe('5300');
    await model.showToken();
    await model.rotateToken();
    await model.setEnabled(false);
    expect(bridge.calls.filter((c) => c.cmd.startsWith('mcp_'))).toEqual([
      { cmd: 'mcp_get_status', args: {} },
      { cmd: 'mcp_set_enabled', args: { enabled: true } },
      { cmd: 'mcp_set_port', args: { port: 5300 } },
      { cmd: 'mcp_get_token', args: {} },
      { cmd: 'mcp_rotate_token', args: {} },
      { cmd: 'mcp_get_token', args: {} },
      { cmd: 'mcp_set_enabled', args: { enabled: false } },
    ]);
    expect(model.status).toEqual(stopped);
  });

  it.each<[string, string, string | null]>([
    ['a port below 1024 goes to the core, which refuses it', '1023', '1023'],
    ['1024 is sent', '1024', '1024'],
    ['above 65535 is never sent', '65536', null],
    ['letters are never sent', '52x5', null],
    ['an empty port is never sent', '', null],
  ])('%s', async (_, typed, sent) => {
    const { bridge, model } = setup();
    await model.setPort(typed);
    expect(bridge.called('mcp_set_port').map((c) => String(c.args.port))).toEqual(sent === null ? [] : [sent]);
    if (sent === null) expect(model.error).toBe('The port must be a whole number from 1024 to 65535');
  });

  it('shows the core\'s refusals: MCP_002 with its text, MCP_001 with the port and the reason', async () => {
    const { bridge, model, setStatus } = setup();
    bridge.on('mcp_set_port', (a) => { throw { code: 'MCP_002', message: 'MCP server port must be between 1024 and 65535', context: { port: String(a.port) }, category: 'SYSTEM' }; });
    await model.setPort('1023');
    expect(model.error).toBe('MCP server port must be between 1024 and 65535');
    expect(inClass(drawn(model), 'error')).toContain('MCP server port must be between 1024 and 65535');

    bridge.on('mcp_set_enabled', () => {
      setStatus({ ...stopped, lastError: 'could not bind 127.0.0.1:5225: Address already in use', recentLogs: ['10:00:00 ERROR could not bind 127.0.0.1:5225: Address already in use'] });
      throw { code: 'MCP_001', message: 'Could not start the MCP server on that port', context: { port: '5225', reason: 'Address already in use' }, category: 'SYSTEM' };
    });
    await model.setEnabled(true);
    expect(model.error).toBe('Could not start the MCP server on that port (port 5225: Address already in use)');
    // The refusal's log line and last error are read at once.
    expect(model.status?.lastError).toBe('could not bind 127.0.0.1:5225: Address already in use');
    expect(model.status?.enabled).toBe(false);
    // A later success clears the message.
    bridge.on('mcp_set_enabled', () => running(5225));
    await model.setEnabled(true);
    expect(model.error).toBeNull();
  });

  it('masks the token until Show, never draws it in the log, and copies it without keeping it', async () => {
    const { bridge, model, setStatus, notices } = setup();
    setStatus(running(5225, ['10:00:00 listening on http://127.0.0.1:5225/mcp']));
    await model.refresh();
    expect(texts(drawn(model))).not.toContain(TOKEN);
    expect(inClass(drawn(model), 'mcp-token')).toEqual([TOKEN_MASK]);

    await model.copyToken();
    expect(bridge.called('plugin:clipboard-manager|write_text').map((c) => c.args)).toEqual([{ text: TOKEN }]);
    expect(notices).toContain('Access token copied');
    expect(model.token).toBeNull();
    expect(texts(drawn(model)).join('\n')).not.toContain(TOKEN);

    await model.showToken();
    const view = drawn(model);
    expect(inClass(view, 'mcp-token')).toEqual([TOKEN]);
    expect(inClass(view, 'mcp-log').join('\n')).not.toContain(TOKEN);
    expect(texts(view).filter((t) => t.includes(TOKEN))).toEqual([TOKEN]);

    model.hideToken();
    expect(texts(drawn(model)).join('\n')).not.toContain(TOKEN);
  });

  it('asks before renewing the token, and a shown token becomes the new one', async () => {
    const { bridge, model, asked, setAnswer } = setup();
    await model.showToken();
    setAnswer(false);
    await model.rotateToken();
    expect(asked).toEqual([ROTATE_QUESTION]);
    expect(bridge.called('mcp_rotate_token')).toHaveLength(0);
    expect(model.token).toBe(TOKEN);

    setAnswer(true);
    await model.rotateToken();
    expect(bridge.called('mcp_rotate_token')).toHaveLength(1);
    expect(model.token).toBe('qv_mcp_renewed');
    expect(model.status?.recentLogs).toEqual(['10:01:00 access token regenerated']);
  });
});

describe('connections agents may use', () => {
  const pg: Connection = {
    id: 'c-pg', name: 'Prod', type: 'postgresql', favorite: true, readOnly: true, status: 'inactive', color: '#aa3300', icon: 'db',
    notes: 'primary', tags: ['t-eu'], groupId: 'g1',
    config: {
      type: 'postgresql', host: 'db.local', port: 5433, database: 'app', readonly: true, queryTimeout: 30000, applicationName: 'bi',
      auth: { type: 'password', username: 'app', hasPassword: true },
      ssl: { mode: 'verify-full', caCert: '/etc/ca.pem' },
      sshTunnel: { enabled: true, host: 'bastion', port: 2222, username: 'me', authMethod: 'agent' },
      mcpExposed: false,
    },
  };
  const file: Connection = { id: 'c-f', name: 'Local', type: 'sqlite', favorite: false, readOnly: false, status: 'inactive', config: { type: 'sqlite', filePath: '/data/shop.db', mcpExposed: true } };

  it('draws a check box per saved connection, ticked when exposed', () => {
    const { model } = setup([pg, file]);
    const boxes: Array<[string, boolean]> = [];
    const walk = (n: unknown) => {
      if (Array.isArray(n)) n.forEach(walk);
      else if (n && typeof n === 'object' && 'props' in n) {
        const v = n as VNode<Record<string, unknown>>;
        if (v.type === 'input' && String(v.props['aria-label']).startsWith('Expose ')) boxes.push([String(v.props['aria-label']), !!v.props.checked]);
        walk(v.props.children);
      }
    };
    walk(drawn(model));
    expect(boxes).toEqual([['Expose Prod to agents', false], ['Expose Local to agents', true]]);
  });

  it('writes the whole record back with only mcpExposed changed, the stored password kept', async () => {
    const { bridge, model, reloads } = setup([pg, file]);
    await model.setExposed(pg, true);
    expect(bridge.called('connections_update').map((c) => c.args)).toEqual([{
      id: 'c-pg',
      data: {
        name: 'Prod', type: 'postgresql', favorite: true, readOnly: true, color: '#aa3300', icon: 'db', notes: 'primary', tags: ['t-eu'], groupId: 'g1',
        // Every stored setting goes back, the password as "kept" and never as text.
        config: { ...pg.config, mcpExposed: true },
      },
    }]);
    await model.setExposed(file, false);
    expect(bridge.called('connections_update')[1].args).toEqual({
      id: 'c-f', data: { name: 'Local', type: 'sqlite', favorite: false, readOnly: false, config: { type: 'sqlite', filePath: '/data/shop.db', mcpExposed: false } },
    });
    expect(reloads()).toBe(2);
  });

  it('shows a refused update by the connection\'s name and leaves the box free again', async () => {
    const { bridge, model } = setup([file]);
    bridge.on('connections_update', () => { throw { code: 'CONN_002', message: 'Connection not found' }; });
    await model.setExposed(file, false);
    expect(model.error).toBe('Local: Connection not found');
    expect(model.saving.size).toBe(0);
  });
});
