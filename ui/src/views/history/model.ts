// The statement history as its view shows it: one connection or all of them, a search,
// a status filter, and a reload whenever the core says the history changed.
import type { Api, HistoryEntry, HistoryOrigin, HistoryStatistics, HistoryStatus } from '../../client/api';
import { HISTORY_UPDATED_EVENT } from '../../client/api';
import { errorText } from '../../client/bridge';

const APPROVAL_WORDS: Record<string, string> = {
  approved: 'approved', denied: 'denied', timed_out: 'unanswered', expired: 'expired', revoked: 'withdrawn',
};

/** The badge of a row another program ran: for an outside agent its name, the tool and the user's answer to a write. */
export function originBadge(origin?: HistoryOrigin): { text: string; title: string; kind: string } | null {
  if (!origin) return null;
  if (origin.channel !== 'mcp') {
    return { text: origin.client || origin.channel, title: [origin.channel, origin.client, origin.tool].filter(Boolean).join(' · '), kind: 'origin' };
  }
  const approval = origin.approval ? APPROVAL_WORDS[origin.approval] ?? origin.approval : undefined;
  const text = ['agent', origin.client, origin.tool, approval].filter(Boolean).join(' · ');
  const title = `Run by the outside agent "${origin.client}" through ${origin.tool}` + (approval ? `; the write was ${approval}` : '');
  return { text, title, kind: `origin agent${origin.approval ? ` approval-${origin.approval}` : ''}` };
}

export type StatusFilter = 'all' | HistoryStatus;

export interface HistoryQuery {
  connectionId: string | null;  // null: every connection
  term: string;
  status: StatusFilter;
}

const LIMIT = 500;

const folded = (s: string) => s.normalize('NFKC').toLocaleLowerCase();

/// Newest first; ties (the same millisecond) by the store's id, which only grows.
export function newestFirst(a: HistoryEntry, b: HistoryEntry): number {
  const t = Date.parse(b.executedAt) - Date.parse(a.executedAt);
  return t !== 0 && !Number.isNaN(t) ? t : Number(b.id) - Number(a.id);
}

export function matches(e: HistoryEntry, q: HistoryQuery): boolean {
  if (q.status !== 'all' && e.status !== q.status) return false;
  if (q.connectionId && e.connectionId !== q.connectionId) return false;
  return !q.term.trim() || folded(e.query).includes(folded(q.term.trim()));
}

export class HistoryModel {
  query: HistoryQuery = { connectionId: null, term: '', status: 'all' };
  entries: HistoryEntry[] = [];
  stats: HistoryStatistics | null = null;
  error: string | null = null;
  loading = false;
  /** Where the shown list's older entries go on; null when none are left. */
  next: string | null = null;
  private asked = 0;
  private again = false;
  /// Pages shown; a reload on "history-updated" keeps that depth.
  private pages = 1;

  /// `connections` names every connection of the catalogue: clearing across
  /// connections asks the core about each one.
  constructor(private readonly api: Api, private readonly connections: () => string[], private readonly changed: () => void) {}

  /// While `shown` says no, updates are left for the reload that opening the view does.
  listen(shown: () => boolean = () => true): () => void {
    return this.api.bridge.listen(HISTORY_UPDATED_EVENT, () => { if (shown()) void this.reload(); });
  }

  set(change: Partial<HistoryQuery>) {
    this.query = { ...this.query, ...change };
    this.pages = 1;
    return this.reload();
  }

  /// Reloads coalesce: a burst of updates while one load runs costs one more load.
  async reload(): Promise<void> {
    if (this.loading) { this.again = true; return; }
    this.loading = true;
    do {
      this.again = false;
      const asked = ++this.asked;
      const q = this.query;
      try {
        const [{ entries, next }, stats] = await Promise.all([this.fetch(q), q.connectionId ? this.api.historyStatistics(q.connectionId) : Promise.resolve(null)]);
        if (asked === this.asked) {
          this.entries = entries.filter((e) => matches(e, q)).sort(newestFirst);
          this.next = next;
          this.stats = stats;
          this.error = null;
        }
      } catch (e) {
        this.error = errorText(e);
      }
    } while (this.again);
    this.loading = false;
    this.changed();
  }

  /// The next older page of the shown list, after the entries already shown.
  async more(): Promise<void> {
    const q = this.query;
    const after = this.next;
    if (this.loading || after === null) return;
    this.loading = true;
    const asked = ++this.asked;
    try {
      const page = await this.page(q, LIMIT, after);
      if (asked === this.asked) {
        const shown = new Set(this.entries.map((e) => e.id));
        this.entries = [...this.entries, ...page.entries.filter((e) => !shown.has(e.id) && matches(e, q))].sort(newestFirst);
        this.next = page.next;
        this.pages += 1;
        this.error = null;
      }
    } catch (e) {
      this.error = errorText(e);
    }
    this.loading = false;
    if (this.again) {
      void this.reload();
      return;
    }
    this.changed();
  }

  private fetch(q: HistoryQuery): Promise<{ entries: HistoryEntry[]; next: string | null }> {
    return this.page(q, LIMIT * this.pages);
  }

  /// Every view pages by keyset: one connection's history or every one's, or a search
  /// of either, so a deep page costs what the first does.
  private page(q: HistoryQuery, limit: number, after = '') {
    const term = q.term.trim();
    if (term) return this.api.searchHistoryPage(q.connectionId, term, limit, after);
    return q.connectionId ? this.api.historyPage(q.connectionId, limit, after) : this.api.recentHistoryPage(limit, after);
  }

  async remove(id: string) {
    try {
      await this.api.deleteHistoryEntry(id);
    } catch (e) {
      this.error = errorText(e);
      this.changed();
      return;
    }
    this.entries = this.entries.filter((e) => e.id !== id);
    this.changed();
    await this.reload();
  }

  /// Clears the shown connection's history, or every connection's; connections that
  /// only the listing knows (since removed from the catalogue) are cleared too.
  async clear() {
    const ids = this.query.connectionId ? [this.query.connectionId] : [...new Set([...this.connections(), ...this.entries.map((e) => e.connectionId)])];
    try {
      for (const id of ids) await this.api.clearHistory(id);
    } catch (e) {
      this.error = errorText(e);
    }
    await this.reload();
  }
}
