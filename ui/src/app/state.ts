// The page's shared state: the catalogue, live connection states, prompts from the
// core, the open documents and the execution log. Views read it and call its actions.
import { useEffect, useState } from 'preact/hooks';
import { MCP_APPROVALS_EVENT, MCP_APPROVALS_WITHDRAWN_EVENT } from '../client/api';
import type { Api, ApprovalWithdrawal, PendingApproval, Connection, ConnectionStatusEvent, ConnectionTree, ExecutionLogEntry, HostKeyPrompt, Tag, TreeGroup } from '../client/api';
import { connectFailure } from '../shared/errors';
import { errorText } from '../client/bridge';
import { EditorTabs, hasUnsavedText } from '../views/editor/tabs';
import { ApprovalsModel } from '../views/mcp/approvals';
import type { FilterRow } from '../views/table/filters';
import { applyTheme, readTheme, THEME_KEY, ThemeChoice } from './theme';
import { DEFAULT_LAYOUT, Layout, LAYOUT_KEY, readLayout } from './layout';
import { KeptWidths, keepWidths, readKeptWidths, Widths, WIDTHS_KEY } from '../shared/grid/keptWidths';

export type Doc =
  | { kind: 'table'; id: string; connectionId: string; database: string; table: string; schema: string | null; tableType: string; filter?: TableFilter }
  | { kind: 'editor'; id: string }
  | { kind: 'redis'; id: string; connectionId: string };

/// Filter rows a table tab is opened with (or, when already open, given anew: `seq` tells them apart).
export interface TableFilter {
  rows: FilterRow[];
  seq: number;
}

export interface Notice {
  id: number;
  text: string;
  error: boolean;
}

const LOG_LIMIT = 500;
export const ZOOM_KEY = 'page.zoom';
export const ZOOM_STEPS = [0.67, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

/// The zoom after Ctrl+plus (+1), Ctrl+minus (-1) or Ctrl+0 (0), along fixed steps.
export function nextZoom(current: number, step: -1 | 0 | 1): number {
  if (step === 0) return 1;
  let at = ZOOM_STEPS.findIndex((z) => z >= current - 1e-9);
  if (at === -1) at = ZOOM_STEPS.length - 1;
  // Off the steps, a step goes to the nearest one in its direction.
  if (ZOOM_STEPS[at] > current + 1e-9) return step > 0 ? ZOOM_STEPS[at] : ZOOM_STEPS[Math.max(0, at - 1)];
  return ZOOM_STEPS[Math.min(ZOOM_STEPS.length - 1, Math.max(0, at + step))];
}

export class AppState {
  tree: ConnectionTree = { groups: [], ungroupedConnections: [] };
  tags: Tag[] = [];
  status = new Map<string, ConnectionStatusEvent>();
  hostKeys: HostKeyPrompt[] = [];
  passwordFor: Connection | null = null;
  log: ExecutionLogEntry[] = [];
  docs: Doc[] = [];
  activeDoc: string | null = null;
  settingsOpen = false;
  zoom = 1;
  theme: ThemeChoice = 'system';
  layout: Layout = { ...DEFAULT_LAYOUT };
  selectedConnection: string | null = null;
  /// The query tab whose close waits for Save, Discard or Cancel.
  closing: string | null = null;
  notices: Notice[] = [];
  readonly editors: EditorTabs;
  readonly approvals: ApprovalsModel;
  private listeners = new Set<() => void>();
  private noticeId = 0;
  private filterSeq = 0;
  private treeAsked = 0;
  private treeShown = 0;
  version = 0;

  constructor(readonly api: Api) {
    this.editors = new EditorTabs(api);
    this.editors.subscribe(() => this.changed());
    this.approvals = new ApprovalsModel(api, () => this.changed(), (text) => this.notify(text, true));
  }

  subscribe(fn: () => void) {
    this.listeners.add(fn);
    return () => { this.listeners.delete(fn); };
  }
  changed() {
    this.version++;
    for (const fn of this.listeners) fn();
  }

  /// Subscribes the core's events; returns the unsubscribe.
  listen(): () => void {
    const b = this.api.bridge;
    const offs = [
      b.listen<ConnectionStatusEvent>('conn://status', ({ payload }) => this.onStatus(payload)),
      b.listen<HostKeyPrompt>('ssh-host-key-prompt', ({ payload }) => { this.hostKeys = [...this.hostKeys, payload]; this.changed(); }),
      b.listen<ExecutionLogEntry>('execution-log', ({ payload }) => {
        this.log = [payload, ...this.log].slice(0, LOG_LIMIT);
        this.changed();
      }),
      b.listen('menu:open-settings', () => this.openSettings()),
      b.listen<PendingApproval[]>(MCP_APPROVALS_EVENT, ({ payload }) => this.approvals.onList(payload)),
      b.listen<ApprovalWithdrawal[]>(MCP_APPROVALS_WITHDRAWN_EVENT, ({ payload }) => this.approvals.onWithdrawn(payload)),
      b.listen('menu:close-window', () => { void this.closeWindow(); }),
    ];
    return () => offs.forEach((off) => off());
  }

  onStatus(s: ConnectionStatusEvent) {
    const known = this.status.get(s.connectionId);
    // Events may arrive out of order; the state version says which is newer.
    if (known && known.stateVersion > s.stateVersion) return;
    this.status.set(s.connectionId, s);
    // A closed connection ends its transactions on the server; the tabs' badges follow.
    if (s.state !== 'connected' && s.state !== 'connecting') void this.editors.recheck(s.connectionId);
    this.changed();
  }

  stateOf(id: string): string {
    return this.status.get(id)?.state ?? 'disconnected';
  }

  notify(text: string, error = false) {
    const id = ++this.noticeId;
    this.notices = [...this.notices, { id, text, error }].slice(-4);
    this.changed();
    setTimeout(() => { this.notices = this.notices.filter((n) => n.id !== id); this.changed(); }, error ? 9000 : 4000);
  }

  async reloadTree() {
    // Answers may come back out of order; a tree asked for earlier must never
    // replace one asked for later (it could predate a move or an expand).
    const asked = ++this.treeAsked;
    try {
      const tree = await this.api.tree();
      if (asked < this.treeShown) return;
      this.treeShown = asked;
      this.tree = tree;
      this.applySwitchedDatabases();
      this.changed();
    } catch (e) {
      this.notify(errorText(e), true);
    }
  }

  async reloadTags() {
    try {
      this.tags = await this.api.tags();
      this.changed();
    } catch (e) {
      this.notify(errorText(e), true);
    }
  }

  connection(id: string): Connection | undefined {
    return allConnections(this.tree).find((c) => c.id === id);
  }

  /// The engine of the connection the tab in front works on, if any.
  activeConnectionType(): string | null {
    const doc = this.docs.find((d) => d.id === this.activeDoc);
    const id = !doc ? null : doc.kind === 'editor' ? this.editors.tabs.find((t) => t.id === doc.id)?.connectionId ?? null : doc.connectionId;
    return id ? this.connection(id)?.type ?? null : null;
  }

  /// A live connection switched to another database works there until it is closed;
  /// the saved settings keep theirs. Every view reads the connection's database from
  /// its settings, so the live one is written into the page's copy.
  private switchedDatabases = new Map<string, string>();

  noteSwitchedDatabase(id: string, database: string) {
    this.switchedDatabases.set(id, database);
    this.applySwitchedDatabases();
    this.changed();
  }

  private savedDatabases = new Map<string, string | undefined>();

  private applySwitchedDatabases() {
    if (this.switchedDatabases.size === 0) return;
    for (const c of allConnections(this.tree)) {
      const db = this.switchedDatabases.get(c.id);
      if (db === undefined || c.config.database === db) continue;
      this.savedDatabases.set(c.id, c.config.database);
      c.config = { ...c.config, database: db };
    }
  }

  /// The connection as saved, for the form: a live switch is not a change of its settings.
  saved(c: Connection): Connection {
    if (!this.switchedDatabases.has(c.id) || !this.savedDatabases.has(c.id)) return c;
    return { ...c, config: { ...c.config, database: this.savedDatabases.get(c.id) } };
  }

  private forgetSwitchedDatabase(id: string) {
    this.savedDatabases.delete(id);
    if (this.switchedDatabases.delete(id)) void this.reloadTree();
  }

  /// The connection a new query tab waits for: opened once it connects, also after its password is asked.
  private tabAfterConnect: string | null = null;

  /// True once the connection is open; false when it failed or waits for its password.
  async connect(c: Connection, password?: string): Promise<boolean> {
    this.forgetSwitchedDatabase(c.id);
    try {
      await this.api.connect(c.id, password);
      this.passwordFor = null;
      this.changed();
    } catch (e) {
      const text = errorText(e);
      if (needsPassword(c, text) && password === undefined) {
        this.passwordFor = c;
        this.changed();
      } else {
        // A wrong password typed leaves its question open; anything else ends the wait.
        if (this.passwordFor?.id !== c.id && this.tabAfterConnect === c.id) this.tabAfterConnect = null;
        // In words first; the server's own text follows for whoever needs it.
        const failure = connectFailure(e);
        this.notify(failure.extra.server ? `${c.name}: ${failure.message} ${failure.extra.server}` : `${c.name}: ${text}`, true);
      }
      return false;
    }
    if (this.tabAfterConnect === c.id) {
      this.tabAfterConnect = null;
      await this.openEditor(c.id);
    }
    return true;
  }

  /// The password question closed without connecting: a tab waiting for it is not opened.
  dismissPassword() {
    if (this.passwordFor && this.tabAfterConnect === this.passwordFor.id) this.tabAfterConnect = null;
    this.passwordFor = null;
    this.changed();
  }

  /// Ctrl+T and "+": a query tab on the connection, which is connected first when it
  /// is not (asking for its password where one is needed); a tab bound to a closed
  /// connection would only answer that it is not found.
  async newQueryTab(connectionId: string | null) {
    const c = connectionId ? this.connection(connectionId) : undefined;
    if (!c || this.stateOf(c.id) === 'connected') {
      await this.openEditor(c ? c.id : null);
      return;
    }
    this.tabAfterConnect = c.id;
    await this.connect(c);
  }

  async disconnect(c: Connection) {
    try {
      await this.api.disconnect(c.id);
      this.forgetSwitchedDatabase(c.id);
      this.docs = this.docs.filter((d) => d.kind === 'editor' || d.connectionId !== c.id);
      if (!this.docs.some((d) => d.id === this.activeDoc)) this.activeDoc = this.docs[0]?.id ?? null;
      this.changed();
    } catch (e) {
      this.notify(errorText(e), true);
    }
  }

  async answerHostKey(p: HostKeyPrompt, trusted: boolean) {
    this.hostKeys = this.hostKeys.filter((h) => h.requestId !== p.requestId);
    this.changed();
    try {
      await this.api.answerHostKey(p.requestId, trusted);
    } catch (e) {
      this.notify(errorText(e), true);
    }
  }

  /// The schema the listing gives goes with the table: a table of the same name may
  /// sit in another schema, and a bare name is looked up in the session's own.
  /// `filter`: show only the rows it picks (the referenced row of a foreign key).
  openTable(connectionId: string, database: string, table: string, tableType: string, schema: string | null = null, filter?: FilterRow[]) {
    const id = `table:${JSON.stringify([connectionId, database, schema ?? '', table])}`;
    const given = filter ? { rows: filter, seq: ++this.filterSeq } : undefined;
    if (!this.docs.some((d) => d.id === id)) this.docs = [...this.docs, { kind: 'table', id, connectionId, database, table, schema: schema || null, tableType, filter: given }];
    else if (given) this.docs = this.docs.map((d) => (d.id === id && d.kind === 'table' ? { ...d, filter: given } : d));
    this.activeDoc = id;
    this.settingsOpen = false;
    this.changed();
  }

  /// A Redis connection's key browser, one per connection.
  openRedis(connectionId: string) {
    const id = `redis:${connectionId}`;
    if (!this.docs.some((d) => d.id === id)) this.docs = [...this.docs, { kind: 'redis', id, connectionId }];
    this.activeDoc = id;
    this.settingsOpen = false;
    this.changed();
  }

  /// Brings back the query tabs of the last run, text and all.
  async restoreEditors() {
    const tabs = await this.editors.restore();
    if (tabs.length === 0) return;
    this.docs = [...this.docs, ...tabs.map((t) => ({ kind: 'editor' as const, id: t.id }))];
    this.activeDoc ??= this.editors.activeId ?? tabs[tabs.length - 1].id;
    this.changed();
  }

  /// The window's Close: asks first while a query tab holds text, and keeps that text for the next start.
  async closeWindow(ask: (question: string) => boolean = (q) => window.confirm(q)): Promise<boolean> {
    const typed = this.editors.withText();
    if (typed.length > 0) {
      const names = typed.map((t) => t.title).join(', ');
      if (!ask(`Close the window? ${typed.length === 1 ? 'The query tab' : 'The query tabs'} ${names} ${typed.length === 1 ? 'holds' : 'hold'} text that is not saved to a file. It comes back when Quorvelin starts again.`)) return false;
    }
    await this.editors.keep(true);
    try {
      await this.api.exit();
    } catch (e) {
      this.notify(errorText(e), true);
      return false;
    }
    return true;
  }

  async openEditor(connectionId: string | null, text = '', database: string | null = null, from?: { title: string; savedText: string }) {
    try {
      const tab = await this.editors.open(connectionId, text, database, from);
      this.docs = [...this.docs, { kind: 'editor', id: tab.id }];
      this.activeDoc = tab.id;
      this.settingsOpen = false;
      this.changed();
    } catch (e) {
      this.notify(errorText(e), true);
    }
  }

  /// Closes a tab. A query tab whose text differs from what was saved is not closed
  /// but asked about (`closing`); `force` closes it anyway (the question's Discard).
  /// `queryId`: the saved query the tab is bound to, kept for a reopen.
  async closeDoc(id: string, force = false, queryId?: string) {
    const doc = this.docs.find((d) => d.id === id);
    if (!doc) return;
    if (doc.kind === 'editor') {
      const tab = this.editors.tabs.find((t) => t.id === id);
      if (!force && tab && hasUnsavedText(tab)) {
        this.activate(id);
        this.closing = id;
        this.changed();
        return;
      }
      if (this.closing === id) this.closing = null;
      await this.editors.close(id, queryId);
    }
    const index = this.docs.indexOf(doc);
    this.docs = this.docs.filter((d) => d.id !== id);
    if (this.activeDoc === id) this.activeDoc = this.docs[Math.min(index, this.docs.length - 1)]?.id ?? null;
    this.changed();
  }

  /// Opens the last closed query tab again, in front; the saved query it was bound to, if any.
  async reopenClosed(): Promise<string | undefined> {
    try {
      const back = await this.editors.reopen((c) => !!this.connection(c));
      if (!back) { this.notify('No closed tab to reopen.'); return undefined; }
      this.docs = [...this.docs, { kind: 'editor', id: back.tab.id }];
      this.activeDoc = back.tab.id;
      this.settingsOpen = false;
      this.changed();
      return back.queryId;
    } catch (e) {
      this.notify(errorText(e), true);
      return undefined;
    }
  }

  activate(id: string) {
    this.activeDoc = id;
    this.settingsOpen = false;
    if (this.editors.tabs.some((t) => t.id === id)) this.editors.select(id);
    this.changed();
  }

  /// Zooms the whole page and keeps the choice for the next start.
  setZoom(step: -1 | 0 | 1) {
    this.zoom = nextZoom(this.zoom, step);
    this.changed();
    void this.api.setSetting(ZOOM_KEY, String(this.zoom)).catch(() => {});
  }
  /// A zoom picked in Settings: one of the steps.
  setZoomTo(zoom: number) {
    if (!ZOOM_STEPS.includes(zoom)) return;
    this.zoom = zoom;
    this.changed();
    void this.api.setSetting(ZOOM_KEY, String(zoom)).catch(() => {});
  }
  setTheme(theme: ThemeChoice) {
    this.theme = theme;
    applyTheme(theme);
    this.changed();
    void this.api.setSetting(THEME_KEY, theme).catch((e) => this.notify(errorText(e), true));
  }
  async restoreTheme() {
    try {
      this.theme = readTheme((await this.api.getSetting(THEME_KEY))?.value);
      applyTheme(this.theme);
      this.changed();
    } catch { /* the system's */ }
  }
  async restoreZoom() {
    try {
      const z = Number((await this.api.getSetting(ZOOM_KEY))?.value);
      if (z >= 0.5 && z <= 3) { this.zoom = z; this.changed(); }
    } catch { /* the default */ }
  }

  private keptWidths: KeptWidths = {};
  private widthsSave: ReturnType<typeof setTimeout> | null = null;
  /// The column widths the person set for one table, or undefined before any.
  columnWidths(key: string): Widths | undefined {
    return this.keptWidths[key];
  }
  /// Keeps one table's column widths; stored once a drag has come to rest, not on every move.
  keepColumnWidths(key: string, widths: Widths) {
    this.keptWidths = keepWidths(this.keptWidths, key, widths);
    if (this.widthsSave) clearTimeout(this.widthsSave);
    this.widthsSave = setTimeout(() => {
      this.widthsSave = null;
      void this.api.setSetting(WIDTHS_KEY, JSON.stringify(this.keptWidths)).catch(() => {});
    }, 400);
  }
  async restoreColumnWidths() {
    try {
      let kept = readKeptWidths((await this.api.getSetting(WIDTHS_KEY))?.value);
      // Widths set while the settings were still being read are the newer ones.
      for (const [key, widths] of Object.entries(this.keptWidths)) kept = keepWidths(kept, key, widths);
      this.keptWidths = kept;
      this.changed();
    } catch { /* none kept */ }
  }

  /// Changes the sidebar or the editor split; `keep` stores it (at the end of a drag, not on every move).
  setLayout(change: Partial<Layout>, keep: boolean) {
    this.layout = { ...this.layout, ...change };
    this.changed();
    if (keep) void this.api.setSetting(LAYOUT_KEY, JSON.stringify(this.layout)).catch(() => {});
  }
  async restoreLayout() {
    try {
      this.layout = readLayout((await this.api.getSetting(LAYOUT_KEY))?.value);
      this.changed();
    } catch { /* the default */ }
  }

  openSettings() {
    this.settingsOpen = true;
    this.changed();
  }
  closeSettings() {
    this.settingsOpen = false;
    this.changed();
  }
}

/// The log's badge: the core files INSERT, DELETE and the like under one kind of
/// change; the person reads what the statement did.
export function statementLabel(entry: Pick<ExecutionLogEntry, 'statement' | 'statementType'>): string {
  const verb = /^\s*([A-Za-z]+)/.exec(entry.statement)?.[1]?.toUpperCase();
  return verb && ['INSERT', 'UPDATE', 'DELETE', 'REPLACE', 'MERGE'].includes(verb) ? verb : entry.statementType;
}

export function allConnections(tree: ConnectionTree): Connection[] {
  const out = [...tree.ungroupedConnections];
  const walk = (groups: TreeGroup[]) => {
    for (const g of groups) {
      out.push(...g.connections);
      if (g.children) walk(g.children);
    }
  };
  walk(tree.groups);
  return out;
}

/// A connect failure that a password typed now could mend.
export function needsPassword(c: Connection, message: string): boolean {
  const auth = c.config.auth;
  if (!auth || auth.type !== 'password') return false;
  if (!auth.hasPassword || c.config.credentialsNeedReentry) return true;
  return /password|authentication|access denied|auth/i.test(message);
}

export function useAppState(state: AppState): number {
  const [, setTick] = useState(0);
  useEffect(() => state.subscribe(() => setTick((n) => n + 1)), [state]);
  return state.version;
}
