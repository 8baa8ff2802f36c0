// The settings page's section for the local MCP server.
import { useEffect, useState } from 'preact/hooks';
import type { AppState } from '../../app/state';
import { allConnections } from '../../app/state';
import { McpSettingsModel, TOKEN_MASK } from './settings';

/// How often the status and log are read again while the section is shown.
const REFRESH_MS = 2000;

export function McpSettingsPanel(props: { state: AppState }) {
  const { state } = props;
  const [, setTick] = useState(0);
  const [model] = useState(() => new McpSettingsModel(state.api, () => setTick((n) => n + 1), {
    connections: () => allConnections(state.tree),
    reloadTree: () => state.reloadTree(),
    notify: (text) => state.notify(text),
    confirm: (q) => confirm(q),
  }));
  useEffect(() => {
    void model.refresh();
    const timer = setInterval(() => { if (!model.busy) void model.refresh(); }, REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  return <McpSettingsBody model={model} />;
}

/// The section drawn from the model alone, so it can be checked without a page.
export function McpSettingsBody(props: { model: McpSettingsModel }) {
  const { model } = props;
  const s = model.status;
  const connections = model.connections();
  return (
    <div class="mcp-settings">
      <p class="muted">Lets AI agents on this computer read your exposed connections; every write waits for your approval.</p>
      <div class="mcp-server-row">
        <label class="check">
          <input type="checkbox" name="mcpEnabled" aria-label="Run the MCP server" checked={!!s?.enabled} disabled={!s || model.busy}
            onChange={(e) => void model.setEnabled((e.target as HTMLInputElement).checked)} />
          Run the MCP server
        </label>
        <label>
          Port{' '}
          <input name="mcpPort" class="mcp-port" inputMode="numeric" value={model.portText()} disabled={model.busy}
            onInput={(e) => model.editPort((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => { if (e.key === 'Enter') void model.setPort((e.target as HTMLInputElement).value); }} />
        </label>
        <button disabled={model.busy || model.portDraft === null} onClick={() => void model.setPort()}>Save port</button>
      </div>
      {model.error && <p class="error" role="alert">{model.error}</p>}
      <dl class="about mcp-status" aria-label="MCP server status">
        <dt>Status</dt><dd class="mcp-running">{!s ? 'Loading…' : s.running ? 'Running' : 'Stopped'}</dd>
        <dt>Endpoint</dt><dd class="mono mcp-endpoint">{s?.endpoint ?? '—'}</dd>
        {s?.lastError && <><dt>Last error</dt><dd class="error mcp-last-error">{s.lastError}</dd></>}
      </dl>
      <div class="mcp-token-row">
        <span>Access token</span>
        <code class="mcp-token" aria-label="Access token">{model.token ?? TOKEN_MASK}</code>
        {model.token === null
          ? <button disabled={model.busy} onClick={() => void model.showToken()}>Show</button>
          : <button onClick={() => model.hideToken()}>Hide</button>}
        <button disabled={model.busy} onClick={() => void model.copyToken()}>Copy</button>
        <button class="danger" disabled={model.busy} onClick={() => void model.rotateToken()}>Rotate</button>
      </div>
      <h4>Connections agents may use</h4>
      {connections.length === 0 ? <p class="muted">There are no saved connections.</p> : (
        <ul class="mcp-exposed plain-list" aria-label="Connections agents may use">
          {connections.map((c) => (
            <li key={c.id} data-connection={c.name}>
              <label class="check">
                <input type="checkbox" aria-label={`Expose ${c.name} to agents`} checked={!!c.config.mcpExposed} disabled={model.saving.has(c.id)}
                  onChange={(e) => void model.setExposed(c, (e.target as HTMLInputElement).checked)} />
                {c.name} <span class="muted">{c.type}</span>
              </label>
            </li>
          ))}
        </ul>
      )}
      <h4>Recent log</h4>
      <ol class="mcp-log mono" aria-label="MCP server log">
        {(s?.recentLogs ?? []).map((line, i) => <li key={i}>{line}</li>)}
        {s && s.recentLogs.length === 0 && <li class="muted">Nothing logged yet.</li>}
      </ol>
    </div>
  );
}
