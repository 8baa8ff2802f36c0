// The editor's tabs: each one an editor session in the core, bound to a connection,
// with its transaction state as the core last reported it.
import type { Api } from '../../client/api';
import { CommandError, errorText } from '../../client/bridge';

export type TxState = 'idle' | 'active' | 'busy';

export interface EditorTab {
  id: string;  // also the session's id
  title: string;
  connectionId: string | null;
  /// The database statements run in, where the engine keeps several apart; null for the connection's own.
  database: string | null;
  text: string;
  tx: TxState;
  error: string | null;
  /// The core's code for `error`, so the tab can tell a closed connection from a missing one.
  errorCode?: string | null;
  /// Whether the core's session is bound to `connectionId` yet (a restored tab binds on its first run).
  bound: boolean;
  /// The text as last saved (a saved query's text), empty for a tab never saved: closing asks when `text` differs.
  savedText: string;
}

/// A closed tab as Reopen brings it back.
export interface ClosedTab {
  title: string;
  connectionId: string | null;
  database: string | null;
  text: string;
  savedText: string;
  /// The saved query the tab was bound to, so Ctrl+S after a reopen updates it.
  queryId?: string;
}

/// How many closed tabs can be reopened, the latest first.
export const CLOSED_TABS_KEPT = 10;

/// Whether closing the tab would lose typed text: it differs from what was saved.
export function hasUnsavedText(tab: Pick<EditorTab, 'text' | 'savedText'>): boolean {
  return tab.text !== tab.savedText;
}

/// The setting that keeps the open tabs' text across a restart or a crash.
export const KEPT_TABS_KEY = 'page.editor_tabs';
const KEEP_AFTER_MS = 400;

interface KeptTab {
  active?: boolean;
  title: string;
  connectionId: string | null;
  database: string | null;
  text: string;
  savedText?: string;
}

/// Reads the kept tabs; anything unreadable counts as none, never as an error.
export function parseKeptTabs(text: string | null | undefined): KeptTab[] {
  if (!text) return [];
  try {
    const list = JSON.parse(text);
    if (!Array.isArray(list)) return [];
    return list
      .filter((t) => t && typeof t === 'object' && typeof t.text === 'string')
      .map((t) => ({
        title: typeof t.title === 'string' ? t.title : 'Query',
        connectionId: typeof t.connectionId === 'string' ? t.connectionId : null,
        database: typeof t.database === 'string' ? t.database : null,
        text: t.text,
        ...(typeof t.savedText === 'string' ? { savedText: t.savedText } : {}),
        ...(t.active === true ? { active: true } : {}),
      }));
  } catch {
    return [];
  }
}

const codeOf = (e: unknown) => (e instanceof CommandError ? e.code : null);

let counter = 0;
const newTabId = () => `tab-${Date.now().toString(36)}-${++counter}`;

export class EditorTabs {
  tabs: EditorTab[] = [];
  activeId: string | null = null;
  /// Closed tabs, the latest first, for Reopen closed tab.
  closed: ClosedTab[] = [];
  private listeners = new Set<() => void>();
  private keepTimer: ReturnType<typeof setTimeout> | null = null;
  private keeping: Promise<void> = Promise.resolve();

  constructor(private readonly api: Api) {}

  /// Writes the tabs' text to the settings store soon; `now` writes at once and waits for it.
  keep(now = false): Promise<void> {
    if (this.keepTimer) clearTimeout(this.keepTimer);
    this.keepTimer = null;
    const write = () => {
      const kept: KeptTab[] = this.tabs.map((t) => ({ title: t.title, connectionId: t.connectionId, database: t.database, text: t.text,
        ...(t.savedText ? { savedText: t.savedText } : {}), ...(t.id === this.activeId ? { active: true } : {}) }));
      this.keeping = this.keeping.then(() => this.api.setSetting(KEPT_TABS_KEY, JSON.stringify(kept))).then(() => {}, () => {});
      return this.keeping;
    };
    if (now) return write();
    this.keepTimer = setTimeout(() => { this.keepTimer = null; void write(); }, KEEP_AFTER_MS);
    return this.keeping;
  }

  /// Opens the tabs kept by the last run, unbound until their first run.
  async restore(): Promise<EditorTab[]> {
    let kept: KeptTab[] = [];
    try {
      kept = parseKeptTabs((await this.api.getSetting(KEPT_TABS_KEY))?.value);
    } catch { /* nothing kept */ }
    const out: EditorTab[] = [];
    let front: string | null = null;
    for (const k of kept) {
      const id = newTabId();
      try { await this.api.createSession(id); } catch { continue; }
      const tab: EditorTab = { id, title: k.title, connectionId: k.connectionId, database: k.database, text: k.text, tx: 'idle', error: null, bound: false, savedText: k.savedText ?? '' };
      this.tabs.push(tab);
      out.push(tab);
      if (k.active) front = id;
    }
    if (out.length) {
      this.activeId = front ?? out[out.length - 1].id;
      this.changed();
    }
    return out;
  }

  /// Tabs whose text would be missed if the window closed now.
  withText(): EditorTab[] { return this.tabs.filter((t) => t.text.trim() !== ''); }

  /// Binds a restored tab's session before it runs; false (with the tab's error set) when that fails.
  async ensureBound(id: string): Promise<boolean> {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab || !tab.connectionId) return false;
    if (tab.bound) return true;
    try {
      await this.api.bindSession(id, tab.connectionId);
      this.patch(id, { bound: true, error: null });
      return true;
    } catch (e) {
      this.patch(id, { error: errorText(e), errorCode: codeOf(e) });
      return false;
    }
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private changed() {
    this.tabs = [...this.tabs];
    for (const fn of this.listeners) fn();
  }
  get active(): EditorTab | null {
    return this.tabs.find((t) => t.id === this.activeId) ?? null;
  }
  private patch(id: string, change: Partial<EditorTab>) {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    // A new message brings its own code, or none.
    if ('error' in change && !('errorCode' in change)) change = { ...change, errorCode: null };
    Object.assign(tab, change);
    this.changed();
  }

  async open(connectionId: string | null, text = '', database: string | null = null, from?: { title: string; savedText: string }): Promise<EditorTab> {
    const id = newTabId();
    await this.api.createSession(id);
    if (connectionId) await this.api.bindSession(id, connectionId);
    const n = this.tabs.length + 1;
    const tab: EditorTab = { id, title: from?.title ?? `Query ${n}`, connectionId, database, text, tx: 'idle', error: null, bound: !!connectionId, savedText: from?.savedText ?? '' };
    this.tabs.push(tab);
    this.activeId = id;
    this.changed();
    void this.keep();
    return tab;
  }

  /// Closing a tab in a transaction rolls it back first, so nothing is left holding locks.
  async close(id: string, queryId?: string): Promise<void> {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (tab.tx === 'active') {
      try { await this.api.rollback(id); } catch { /* the session goes anyway */ }
    }
    try { await this.api.closeSession(id); } catch { /* already gone in the core */ }
    const index = this.tabs.indexOf(tab);
    this.tabs.splice(index, 1);
    // An empty tab never saved is nothing to bring back.
    if (tab.text !== '' || tab.savedText !== '') {
      const { title, connectionId, database, text, savedText } = tab;
      this.closed = [{ title, connectionId, database, text, savedText, ...(queryId ? { queryId } : {}) }, ...this.closed].slice(0, CLOSED_TABS_KEPT);
    }
    if (this.activeId === id) this.activeId = this.tabs[Math.min(index, this.tabs.length - 1)]?.id ?? null;
    this.changed();
    void this.keep(true);
  }

  /// Opens the last closed tab again with its text, connection and database; null when
  /// none is left. A connection deleted since leaves the tab unbound.
  async reopen(connectionExists: (id: string) => boolean = () => true): Promise<{ tab: EditorTab; queryId?: string } | null> {
    const last = this.closed[0];
    if (!last) return null;
    const connectionId = last.connectionId && connectionExists(last.connectionId) ? last.connectionId : null;
    let tab: EditorTab;
    try {
      tab = await this.open(connectionId, last.text, connectionId ? last.database : null, { title: last.title, savedText: last.savedText });
    } catch (e) {
      // A connection that cannot be bound now still gives the text back, unbound.
      if (!connectionId) throw e;
      tab = await this.open(null, last.text, null, { title: last.title, savedText: last.savedText });
    }
    this.closed = this.closed.filter((c) => c !== last);
    this.changed();
    return { tab, queryId: last.queryId };
  }

  /// The tab's text was saved as it is now: closing it no longer asks.
  markSaved(id: string, text: string) {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    tab.savedText = text;
    void this.keep();
  }

  select(id: string) {
    if (this.tabs.some((t) => t.id === id)) {
      this.activeId = id;
      this.changed();
      void this.keep();
    }
  }

  setText(id: string, text: string) {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab || tab.text === text) return;
    tab.text = text;  // no redraw: the editor owns its text
    void this.keep();
  }

  setDatabase(id: string, database: string | null) {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab || tab.database === database) return;
    if (tab.tx === 'active') {
      this.patch(id, { error: 'Commit or roll back the open transaction before changing the database.' });
      return;
    }
    this.patch(id, { database, error: null });
    void this.keep();
  }

  async bind(id: string, connectionId: string): Promise<void> {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab || tab.connectionId === connectionId) return;
    if (tab.tx === 'active') {
      this.patch(id, { error: 'Commit or roll back the open transaction before changing the connection.' });
      return;
    }
    try {
      await this.api.bindSession(id, connectionId);
      this.patch(id, { connectionId, database: null, bound: true, error: null });
      void this.keep();
    } catch (e) {
      this.patch(id, { error: errorText(e) });
    }
  }

  private async transition(id: string, run: () => Promise<unknown>, after: TxState) {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab || tab.tx === 'busy') return;
    const before = tab.tx;
    this.patch(id, { tx: 'busy', error: null });
    try {
      await run();
      this.patch(id, { tx: after });
    } catch (e) {
      // Ask the core what state the session is really in rather than guess.
      let actual: TxState = before;
      try { actual = (await this.api.inTransaction(id)) ? 'active' : 'idle'; } catch { /* keep the last known */ }
      this.patch(id, { tx: actual, error: errorText(e), errorCode: codeOf(e) });
    }
  }
  begin(id: string) { return this.transition(id, () => this.api.begin(id), 'active'); }
  commit(id: string) { return this.transition(id, () => this.api.commit(id), 'idle'); }
  rollback(id: string) { return this.transition(id, () => this.api.rollback(id), 'idle'); }

  /// Titles of the tabs holding an open transaction on a connection.
  inTransactionOn(connectionId: string): string[] {
    return this.tabs.filter((t) => t.connectionId === connectionId && t.tx === 'active').map((t) => t.title);
  }

  /// A connection went away (or came back): its tabs' transactions may be gone with it, so ask the core.
  async recheck(connectionId: string): Promise<void> {
    for (const tab of this.tabs.filter((t) => t.connectionId === connectionId && t.tx === 'active')) {
      let open = true;
      try { open = await this.api.inTransaction(tab.id); } catch { /* keep the last known */ }
      if (!open && tab.tx === 'active') this.patch(tab.id, { tx: 'idle', error: 'The connection was closed; its open transaction was rolled back.' });
    }
  }

  setError(id: string, error: string | null) { this.patch(id, { error }); }
}
