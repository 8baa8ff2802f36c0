// The local MCP server's settings: switch it on and off, move its port, its status and
// recent log, the bearer token agents present, and which connections agents may see.
import type { Api, Connection, McpStatus } from '../../client/api';
import { buildFormData, valuesFromConnection } from '../../shared/forms/engines';
import { readableError } from '../../shared/errors';

export const TOKEN_MASK = '••••••••••••••••••••••••';
export const ROTATE_QUESTION = 'Renew the access token? Agents using the current token are refused until they are given the new one, and the requests waiting for your approval are withdrawn.';

/// A failure as the panel shows it: a bind failure names the port and the system's reason.
export function mcpErrorText(e: unknown): string {
  const r = readableError(e);
  const { port, reason } = r.extra;
  if (reason) return `${r.message} (port ${port ?? '?'}: ${reason})`;
  return [r.message, r.detail].filter(Boolean).join(' — ');
}

/// The port as typed, or why it cannot be sent. Ports below 1024 are the core's to refuse.
export function parsePort(text: string): { ok: true; port: number } | { ok: false; error: string } {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t) || Number(t) > 65535) return { ok: false, error: 'The port must be a whole number from 1024 to 65535' };
  return { ok: true, port: Number(t) };
}

/// The update that exposes a connection to agents or hides it: the whole record as the
/// form would save it (the update replaces it), with only `mcpExposed` changed.
export function exposedUpdate(c: Connection, exposed: boolean) {
  const v = valuesFromConnection(c);
  v.kept = { ...v.kept!, config: { ...v.kept!.config, mcpExposed: exposed } };
  return buildFormData(v);
}

export class McpSettingsModel {
  status: McpStatus | null = null;
  error: string | null = null;
  /// The port as typed; null shows the saved one.
  portDraft: string | null = null;
  /// Held only while shown.
  token: string | null = null;
  busy = false;
  /// Connections whose check box is being saved.
  saving = new Set<string>();

  constructor(
    private readonly api: Api,
    private readonly changed: () => void,
    private readonly deps: { connections: () => Connection[]; reloadTree: () => Promise<void>; notify: (text: string) => void; confirm: (q: string) => boolean },
  ) {}

  connections(): Connection[] { return this.deps.connections(); }
  portText(): string { return this.portDraft ?? (this.status ? String(this.status.port) : ''); }

  async refresh() {
    try {
      this.status = await this.api.mcpGetStatus();
    } catch (e) {
      this.error = mcpErrorText(e);
    }
    this.changed();
  }

  private async run(what: () => Promise<McpStatus | void>) {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    this.changed();
    try {
      const status = await what();
      if (status) this.status = status;
    } catch (e) {
      this.error = mcpErrorText(e);
      // A refused change can still have changed the log or the last error.
      await this.api.mcpGetStatus().then((s) => { this.status = s; }, () => {});
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  setEnabled(enabled: boolean) { return this.run(() => this.api.mcpSetEnabled(enabled)); }

  setPort(text: string = this.portText()) {
    const parsed = parsePort(text);
    if (!parsed.ok) { this.error = parsed.error; this.changed(); return Promise.resolve(); }
    return this.run(async () => {
      const status = await this.api.mcpSetPort(parsed.port);
      this.portDraft = null;
      return status;
    });
  }

  editPort(text: string) { this.portDraft = text; this.changed(); }

  showToken() { return this.run(async () => { this.token = await this.api.mcpGetToken(); }); }
  hideToken() { this.token = null; this.changed(); }

  /// Copies the token whether or not it is shown; a hidden one is not kept afterwards.
  copyToken() {
    return this.run(async () => {
      const token = this.token ?? await this.api.mcpGetToken();
      await this.api.copyText(token);
      this.deps.notify('Access token copied');
    });
  }

  rotateToken() {
    if (!this.deps.confirm(ROTATE_QUESTION)) return Promise.resolve();
    return this.run(async () => {
      const status = await this.api.mcpRotateToken();
      // A token on show is the old one now.
      if (this.token !== null) this.token = await this.api.mcpGetToken();
      this.deps.notify('Access token renewed');
      return status;
    });
  }

  async setExposed(c: Connection, exposed: boolean) {
    const built = exposedUpdate(c, exposed);
    if (!built.ok) {
      this.error = `${c.name}: ${Object.values(built.errors).join('; ')}`;
      this.changed();
      return;
    }
    this.saving.add(c.id);
    this.error = null;
    this.changed();
    try {
      await this.api.updateConnection(c.id, built.data);
      await this.deps.reloadTree();
    } catch (e) {
      this.error = `${c.name}: ${mcpErrorText(e)}`;
    } finally {
      this.saving.delete(c.id);
      this.changed();
    }
  }
}
