// The editor's tabs: each one an editor session in the core, bound to a connection,
// with its transaction state as the core last reported it.
import type { Api } from '../../client/api';
import { errorText } from '../../client/bridge';

export type TxState = 'idle' | 'active' | 'busy';

export interface EditorTab {
  id: string;  // also the session's id
  title: string;
  connectionId: string | null;
  text: string;
  tx: TxState;
  error: string | null;
}

let counter = 0;
const newTabId = () => `tab-${Date.now().toString(36)}-${++counter}`;

export class EditorTabs {
  tabs: EditorTab[] = [];
  activeId: string | null = null;
  private listeners = new Set<() => void>();

  constructor(private readonly api: Api) {}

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
    Object.assign(tab, change);
    this.changed();
  }

  async open(connectionId: string | null, text = ''): Promise<EditorTab> {
    const id = newTabId();
    await this.api.createSession(id);
    if (connectionId) await this.api.bindSession(id, connectionId);
    const n = this.tabs.length + 1;
    const tab: EditorTab = { id, title: `Query ${n}`, connectionId, text, tx: 'idle', error: null };
    this.tabs.push(tab);
    this.activeId = id;
    this.changed();
    return tab;
  }

  /// Closing a tab in a transaction rolls it back first, so nothing is left holding locks.
  async close(id: string): Promise<void> {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (tab.tx === 'active') {
      try { await this.api.rollback(id); } catch { /* the session goes anyway */ }
    }
    try { await this.api.closeSession(id); } catch { /* already gone in the core */ }
    const index = this.tabs.indexOf(tab);
    this.tabs.splice(index, 1);
    if (this.activeId === id) this.activeId = this.tabs[Math.min(index, this.tabs.length - 1)]?.id ?? null;
    this.changed();
  }

  select(id: string) {
    if (this.tabs.some((t) => t.id === id)) {
      this.activeId = id;
      this.changed();
    }
  }

  setText(id: string, text: string) {
    const tab = this.tabs.find((t) => t.id === id);
    if (tab) tab.text = text;  // no redraw: the editor owns its text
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
      this.patch(id, { connectionId, error: null });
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
      this.patch(id, { tx: actual, error: errorText(e) });
    }
  }
  begin(id: string) { return this.transition(id, () => this.api.begin(id), 'active'); }
  commit(id: string) { return this.transition(id, () => this.api.commit(id), 'idle'); }
  rollback(id: string) { return this.transition(id, () => this.api.rollback(id), 'idle'); }

  setError(id: string, error: string | null) { this.patch(id, { error }); }
}
