// The outside agents' write requests that wait for the user: the list the core
// sends, what the page adds to each entry (the statement's kind), and the answers.
import type { Api, PendingApproval } from '../../client/api';
import { CommandError, errorText } from '../../client/bridge';

export type ApprovalDecision = 'approve' | 'deny';

export interface ApprovalEntry {
  request: PendingApproval;
  /// Only execute_statement may write, so every request comes from it.
  tool: 'execute_statement';
  /// The statement's kind as the connection's classifier names it; null until known.
  verdict: string | null;
  /// Why the last answer did not go through.
  error: string | null;
  busy: boolean;
}

export const GONE_TEXT = 'already answered, expired or withdrawn';

export class ApprovalsModel {
  entries: ApprovalEntry[] = [];
  open = false;

  constructor(private readonly api: Api, private readonly changed: () => void, private readonly notice: (text: string) => void) {}

  /// The list as it stands when the page starts.
  async fill() {
    try {
      this.onList(await this.api.mcpApprovalsList());
    } catch (e) {
      this.notice(errorText(e));
    }
  }

  /// The core's whole pending list: it replaces the entries; a non-empty one raises
  /// the dialog, an empty one closes it.
  onList(list: PendingApproval[]) {
    const known = new Map(this.entries.map((e) => [e.request.id, e]));
    const sorted = [...list].sort((a, b) => a.requestedAt - b.requestedAt);
    this.entries = sorted.map((request) => {
      const old = known.get(request.id);
      return old ? { ...old, request } : { request, tool: 'execute_statement', verdict: null, error: null, busy: false };
    });
    this.open = this.entries.length > 0;
    for (const e of this.entries) {
      if (!known.has(e.request.id)) void this.classify(e.request);
    }
    this.changed();
  }

  close() {
    this.open = false;
    this.changed();
  }

  async answer(id: string, decision: ApprovalDecision) {
    const entry = this.entries.find((e) => e.request.id === id);
    if (!entry || entry.busy) return;
    this.update(id, { busy: true, error: null });
    try {
      await this.api.mcpApprovalsAnswer(id, decision);
      this.update(id, { busy: false });
    } catch (e) {
      const text = e instanceof CommandError && e.code === 'MCP_004' ? GONE_TEXT : errorText(e);
      // The core's fresh list may already have dropped the entry.
      if (this.entries.some((x) => x.request.id === id)) this.update(id, { busy: false, error: text });
      else this.notice(`Agent request: ${text}`);
    }
  }

  private async classify(request: PendingApproval) {
    try {
      const { kind } = await this.api.classify(request.connectionId, request.statement);
      this.update(request.id, { verdict: kind });
    } catch {
      // Shown as not known; the request itself is still complete.
    }
  }

  private update(id: string, change: Partial<ApprovalEntry>) {
    let found = false;
    this.entries = this.entries.map((e) => {
      if (e.request.id !== id) return e;
      found = true;
      return { ...e, ...change };
    });
    if (found) this.changed();
  }
}

/// "4:05" until `expiresAt`, "expired" once it has passed.
export function timeLeft(expiresAt: number, now: number): string {
  const seconds = Math.floor((expiresAt - now) / 1000);
  if (seconds <= 0) return 'expired';
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
