// The outside agents' write requests that wait for the user: the list the core
// sends, what the page adds to each entry (the statement's kind), and the answers.
import type { Api, ApprovalWithdrawal, PendingApproval } from '../../client/api';
import { CommandError, errorText } from '../../client/bridge';
import { visibleText } from '../../shared/visible';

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
export const WITHDRAWN_TEXT = 'Agent request withdrawn before you answered (the agent stopped waiting, or it lapsed); nothing ran';

/// The notice of a request withdrawn for `reason`, as the core words it.
export function withdrawnText(reason: string, approved: boolean): string {
  return approved ? `Approved agent write withdrawn before it ran (${reason}); nothing ran`
    : `Agent request withdrawn (${reason}); nothing ran`;
}

/// The statement's first line, cut to 80 characters, hidden characters shown.
function preview(statement: string): string {
  const first = visibleText(statement.split('\n')[0]);
  const chars = [...first];
  return chars.length > 80 ? chars.slice(0, 80).join('') + '…' : first + (statement.includes('\n') ? ' …' : '');
}

/// The scroll position of a statement's box, as the element reports it.
export interface ScrollBox {
  scrollTop: number;
  clientHeight: number;
  scrollHeight: number;
}

/// Whether the box shows its last line: a box the text fits in always does.
export function reachedEnd(box: ScrollBox): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= 1;
}

/// "3 lines, 42 characters": characters are code points, as the user counts them.
export function statementSize(text: string): string {
  const lines = text.split('\n').length;
  const chars = [...text].length;
  return `${lines} ${lines === 1 ? 'line' : 'lines'}, ${chars} ${chars === 1 ? 'character' : 'characters'}`;
}

export class ApprovalsModel {
  entries: ApprovalEntry[] = [];
  open = false;
  /// The request the dialog brings into view when it is reopened from the list.
  focus: string | null = null;
  /// Requests whose statement box has been shown to its end.
  private seen = new Set<string>();
  /// Requests this page sent an answer for.
  private answered = new Set<string>();
  /// Why listed requests were withdrawn, told just before the list they left.
  private reasons = new Map<string, string>();

  constructor(private readonly api: Api, private readonly changed: () => void, private readonly notice: (text: string) => void) {}

  /// The list as it stands when the page starts.
  async fill() {
    try {
      this.onList(await this.api.mcpApprovalsList());
    } catch (e) {
      this.notice(errorText(e));
    }
  }

  /// The core's whole pending list: it replaces the entries; a request not seen before
  /// raises the dialog, an empty list closes it. A dialog the user dismissed stays
  /// closed for the requests it showed: the badge counts them and its list reopens them.
  onList(list: PendingApproval[]) {
    const known = new Map(this.entries.map((e) => [e.request.id, e]));
    // A request that leaves the list unanswered was withdrawn (its agent hung
    // up, settings changed) or lapsed: the user is told that nothing ran.
    const still = new Set(list.map((r) => r.id));
    for (const [id, old] of known) {
      if (still.has(id) || this.answered.has(id)) continue;
      const reason = this.reasons.get(id);
      this.notice(`${reason ? withdrawnText(reason, false) : WITHDRAWN_TEXT}: ${preview(old.request.statement)}`);
    }
    for (const id of [...this.reasons.keys()]) if (!still.has(id)) this.reasons.delete(id);
    for (const id of [...this.answered]) if (!still.has(id)) this.answered.delete(id);
    const sorted = [...list].sort((a, b) => a.requestedAt - b.requestedAt);
    this.entries = sorted.map((request) => {
      const old = known.get(request.id);
      return old ? { ...old, request } : { request, tool: 'execute_statement', verdict: null, error: null, busy: false };
    });
    const fresh = this.entries.some((e) => !known.has(e.request.id));
    this.open = this.entries.length > 0 && (this.open || fresh);
    if (!this.open || (this.focus && !this.entries.some((e) => e.request.id === this.focus))) this.focus = null;
    const listed = new Set(this.entries.map((e) => e.request.id));
    for (const id of [...this.seen]) if (!listed.has(id)) this.seen.delete(id);
    for (const e of this.entries) {
      if (!known.has(e.request.id)) void this.classify(e.request);
    }
    this.changed();
  }

  /// Withdrawn requests, told before the list they leave: a listed one's reason
  /// goes into the notice when it leaves; an approved one, no longer listed, is
  /// told at once, as the user thinks it ran.
  onWithdrawn(withdrawn: ApprovalWithdrawal[]) {
    for (const w of withdrawn) {
      if (w.approved) this.notice(`${withdrawnText(w.reason, true)}: ${w.connectionName}: ${preview(w.statement)}`);
      else this.reasons.set(w.id, w.reason);
    }
  }

  close() {
    this.open = false;
    this.focus = null;
    this.changed();
  }

  /// Raises the dialog again on the waiting requests, with request `id` in view.
  reopen(id: string | null = null) {
    if (this.entries.length === 0) return;
    this.open = true;
    this.focus = id && this.entries.some((e) => e.request.id === id) ? id : null;
    this.changed();
  }

  /// "Shop: DELETE FROM t WHERE id = 5" for the list of waiting requests.
  label(entry: ApprovalEntry): string {
    return `${entry.request.connectionName}: ${preview(entry.request.statement)}`;
  }

  /// Whether the whole statement of request `id` has been on screen; until then
  /// the dialog keeps Approve disabled.
  seenEnd(id: string): boolean {
    return this.seen.has(id);
  }

  /// The statement box of `id` was drawn or scrolled.
  noteScroll(id: string, box: ScrollBox) {
    if (this.seen.has(id) || !reachedEnd(box)) return;
    if (!this.entries.some((e) => e.request.id === id)) return;
    this.seen.add(id);
    this.changed();
  }

  async answer(id: string, decision: ApprovalDecision) {
    const entry = this.entries.find((e) => e.request.id === id);
    if (!entry || entry.busy) return;
    this.answered.add(id);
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
