// The window's layout: the catalogue on the left, open tables and editor tabs on
// the right, the execution log below, prompts from the core over everything.
import { Component, ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Catalogue } from '../views/catalogue/Catalogue';
import { CollectionView } from '../views/mongodb/CollectionView';
import { TableView } from '../views/table/TableView';
import { EditorView } from '../views/editor/EditorView';
import { SettingsView, AboutInfo } from '../views/settings/SettingsView';
import { PromoBanner } from '../views/maker/MakerViews';
import { Dialog, Field } from '../shared/dialogs/Dialog';
import { ApprovalsBadge, ApprovalsDialog } from '../views/mcp/ApprovalsDialog';
import { AppState, statementLabel, useAppState } from './state';
import { otherKeyTypeWarning } from './hostKey';
import { SideButtons, SidePanel, sideOf } from '../views/queries/SidePanel';
import { TransferHost } from '../views/transfer/TransferDialogs';
import { RedisView } from '../views/redis/RedisView';
import { Splitter } from '../shared/Splitter';
import { sidebarWidth } from './layout';
import { countText } from '../shared/format';

export function App(props: { state: AppState; about: AboutInfo | null }) {
  const { state } = props;
  useAppState(state);
  const [showLog, setShowLog] = useState(false);
  const side = sideOf(state);
  // The saved query a tab is bound to goes with it, so a reopened tab still saves into it.
  const closeTab = (id: string, force = false) => state.closeDoc(id, force, side.queries.boundTo(id));
  const reopenTab = async () => {
    const queryId = await state.reopenClosed();
    if (queryId && state.activeDoc) side.queries.bind(state.activeDoc, queryId);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key === ',') { e.preventDefault(); state.openSettings(); }
      else if (mod && (e.key === '+' || e.key === '=')) { e.preventDefault(); state.setZoom(1); }
      else if (mod && e.key === '-') { e.preventDefault(); state.setZoom(-1); }
      else if (mod && e.key === '0') { e.preventDefault(); state.setZoom(0); }
      else if (mod && e.shiftKey && e.key.toLowerCase() === 't') { e.preventDefault(); void reopenTab(); }
      else if (mod && e.key.toLowerCase() === 't' && !e.shiftKey) {
        e.preventDefault();
        const connected = [...state.status.values()].find((s) => s.state === 'connected');
        void state.newQueryTab(state.selectedConnection ?? connected?.connectionId ?? null);
      } else if (mod && !e.shiftKey && e.key.toLowerCase() === 'w') {
        // Ctrl+W is the page's: it closes the tab, never the window (that is Ctrl+Shift+W).
        e.preventDefault();
        if (state.activeDoc && !state.settingsOpen && !state.closing) void closeTab(state.activeDoc);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const doc = state.docs.find((d) => d.id === state.activeDoc) ?? null;
  const strip = useRef<HTMLDivElement>(null);
  // The tab in front is scrolled into the strip when many tabs overflow it, again
  // whenever the strip's room changes (the window, the zoom, a side panel, the agent
  // requests' badge). Only the strip scrolls: scrollIntoView would also move the
  // window's own panes. The strip is the tabs' offset parent, so these are page pixels
  // under any zoom. Where the buttons beside it leave less room than the tab in front
  // needs, the strip takes a line of its own and the buttons go under it.
  useEffect(() => {
    const s = strip.current;
    const bar = s?.parentElement;
    if (!s || !bar) return;
    const keep = () => {
      const tab = s.querySelector<HTMLElement>('.doc-tab.active');
      let others = 0;
      for (const c of Array.from(bar.children) as HTMLElement[]) {
        if (c === s || c.classList.contains('spacer')) continue;
        const style = getComputedStyle(c);
        others += c.offsetWidth + parseFloat(style.marginLeft) + parseFloat(style.marginRight);
      }
      const crowded = !!tab && bar.clientWidth - others < tab.offsetWidth;
      if (bar.classList.contains('crowded') !== crowded) bar.classList.toggle('crowded', crowded);
      if (!tab) return;
      const [start, end] = [tab.offsetLeft, tab.offsetLeft + tab.offsetWidth];
      if (start < s.scrollLeft) s.scrollLeft = start;
      else if (end > s.scrollLeft + s.clientWidth) s.scrollLeft = Math.min(start, end - s.clientWidth);
    };
    // The room keep() last saw: the observer's first delivery after observe(), and any
    // that changes nothing, must not pull back a strip the user has scrolled since.
    let seen = '';
    const room = () => [bar.clientWidth, ...Array.from(bar.children).map((c) => (c as HTMLElement).offsetWidth),
      s.querySelector<HTMLElement>('.doc-tab.active')?.offsetWidth ?? 0].join(',');
    const keepIfResized = () => {
      const now = room();
      if (now === seen) return;
      seen = now;
      keep();
    };
    // On the next frame: what keep() changes must not resize what is being observed
    // within the same delivery.
    const sizes = new ResizeObserver(() => requestAnimationFrame(keepIfResized));
    const watch = () => {
      sizes.disconnect();
      sizes.observe(bar);
      for (const c of Array.from(bar.children)) sizes.observe(c);
      const tab = s.querySelector('.doc-tab.active');
      if (tab) sizes.observe(tab);
    };
    // A badge that comes or goes is a child added or removed.
    const children = new MutationObserver(() => { watch(); seen = room(); keep(); });
    children.observe(bar, { childList: true });
    watch();
    seen = room();
    keep();
    return () => { sizes.disconnect(); children.disconnect(); };
  }, [state.activeDoc, state.docs.length, state.settingsOpen, state.zoom]);
  // The sidebar's width as a drag starts, and the window's, in page pixels.
  const sidebarDrag = useRef({ start: 0, window: 0 });
  const title = (d: (typeof state.docs)[number]) => (d.kind === 'table' ? `${d.table} · ${state.connection(d.connectionId)?.name ?? ''}`
    : d.kind === 'redis' ? `Keys · ${state.connection(d.connectionId)?.name ?? ''}` : state.editors.tabs.find((t) => t.id === d.id)?.title ?? 'Query');
  return (
    <div class={'app' + (sideOf(state).open ? ' with-side' : '')}
      style={{ ...(state.zoom !== 1 ? { zoom: String(state.zoom) } : {}), ...(state.layout.sidebar !== null ? { '--sidebar': `${state.layout.sidebar}px` } : {}) }}>
      <Catalogue state={state} />
      <main class="workspace">
        <Splitter axis="x" label="Resize the sidebar" class="sidebar-splitter"
          onStart={() => {
            const nav = document.querySelector<HTMLElement>('nav.catalogue');
            const app = nav?.parentElement;
            sidebarDrag.current = { start: nav?.offsetWidth ?? 260, window: app?.offsetWidth ?? window.innerWidth };
          }}
          onMove={(d) => state.setLayout({ sidebar: sidebarWidth(sidebarDrag.current.start + d, sidebarDrag.current.window) }, false)}
          onEnd={() => state.setLayout({}, true)} />
        <div class="doc-tabs">
        <div class="doc-tab-strip" role="tablist" aria-label="Open tabs" ref={strip}
          onWheel={(e) => { if (e.deltaY && strip.current) { strip.current.scrollLeft += e.deltaY; e.preventDefault(); } }}>
          {state.docs.map((d) => (
            <div key={d.id} role="tab" aria-selected={d.id === state.activeDoc && !state.settingsOpen} class={'doc-tab' + (d.id === state.activeDoc && !state.settingsOpen ? ' active' : '')}
              tabIndex={0} onClick={() => state.activate(d.id)} onKeyDown={(e) => { if (e.key === 'Enter') state.activate(d.id); }}>
              {d.kind === 'table' ? '▦ ' : d.kind === 'redis' ? '◇ ' : '✎ '}{title(d)}
              <button class="icon" aria-label={`Close ${title(d)}`} onClick={(e) => { e.stopPropagation(); void closeTab(d.id); }}>✕</button>
            </div>
          ))}
        </div>
          <button class="icon new-tab" aria-label="New query tab (Ctrl+T)" title="New query tab (Ctrl+T)" onClick={() => {
            const connected = [...state.status.values()].find((s) => s.state === 'connected');
            void state.newQueryTab(state.selectedConnection ?? connected?.connectionId ?? null);
          }}>+</button>
          <details class="menu tab-menu">
            <summary aria-label="Tab actions" title="Tab actions">⋯</summary>
            <div class="menu-items">
              <button disabled={state.editors.closed.length === 0} onClick={() => void reopenTab()}>
                Reopen closed tab{state.editors.closed[0] ? ` “${state.editors.closed[0].title}”` : ''} (Ctrl+Shift+T)
              </button>
            </div>
          </details>
          <span class="spacer" />
          <ApprovalsBadge model={state.approvals} />
          <SideButtons state={state} />
          <button class="icon" aria-label="Settings (Ctrl+,)" title="Settings (Ctrl+,)" onClick={() => state.openSettings()}>⚙</button>
        </div>
        <div class="doc-area">
          {/* Every open tab stays drawn, the inactive ones hidden, so a tab keeps its
              rows, scroll position, sort and filter while another is in front. */}
          {state.docs.map((d) => {
            const shown = d.id === doc?.id && !state.settingsOpen;
            let body = null;
            if (d.kind === 'table') {
              const c = state.connection(d.connectionId);
              body = !c ? null : c.type === 'mongodb'
                ? <CollectionView state={state} connection={c} database={d.database} collection={d.table} sessionId={d.id} />
                : <TableView state={state} connection={c} database={d.database} table={d.table} schema={d.schema} tableType={d.tableType} filter={d.filter} />;
            } else if (d.kind === 'redis') {
              const c = state.connection(d.connectionId);
              body = c ? <RedisView state={state} connection={c} /> : null;
            } else {
              const tab = state.editors.tabs.find((t) => t.id === d.id);
              body = tab ? <EditorView state={state} tab={tab} active={shown} /> : null;
            }
            return <Pane key={d.id} id={d.id} shown={shown}>{body}</Pane>;
          })}
          {state.settingsOpen ? <SettingsView state={state} about={props.about} /> : !doc ? <Welcome /> : null}
        </div>
        <PromoBanner state={state} />
        <div class={'log-panel' + (showLog ? ' open' : '')}>
          <button class="log-toggle" aria-expanded={showLog} onClick={() => setShowLog(!showLog)}>Execution log ({state.log.length})</button>
          {showLog && (
            <ol class="log" aria-label="Execution log">
              {state.log.map((l) => (
                <li key={l.id} class={l.isError ? 'error' : ''}>
                  <span class="muted">{new Date(l.timestamp).toLocaleTimeString()}</span> <span class="badge">{statementLabel(l)}</span>{' '}
                  <code>{l.statement}</code>{' '}
                  <span class="muted">{l.executionTimeMs ?? 0} ms{l.rowCount !== null ? ` · ${countText(l.rowCount, 'row')}` : ''}{l.rowsAffected !== null ? ` · ${l.rowsAffected} affected` : ''}</span>
                  {l.errorMessage && <div class="error">{l.errorMessage}</div>}
                </li>
              ))}
            </ol>
          )}
        </div>
      </main>
      <SidePanel state={state} />
      <TransferHost state={state} />
      {state.hostKeys[0] && <HostKeyDialog state={state} />}
      {state.passwordFor && <PasswordDialog state={state} />}
      {state.closing && <CloseTabDialog state={state} close={closeTab} />}
      {state.approvals.open && <ApprovalsDialog model={state.approvals} />}
      <div class="notices" aria-live="polite">
        {state.notices.map((n) => <div key={n.id} class={'notice' + (n.error ? ' error' : '')} role={n.error ? 'alert' : 'status'}>{n.text}</div>)}
      </div>
    </div>
  );
}

type PaneProps = { id: string; shown: boolean; children: ComponentChildren };

/// One open tab's area. A hidden tab is not drawn again for changes elsewhere in the
/// window (its own rows and runs still update it); it catches up when shown. It is
/// taken out of the layout while hidden (a hidden but laid-out grid of many rows
/// still costs the compositor), so its scroll positions are kept here and put back.
class Pane extends Component<PaneProps> {
  private el: HTMLDivElement | null = null;
  private scrolls: Array<[Element, number, number]> = [];
  shouldComponentUpdate(next: PaneProps) {
    if (this.props.shown && !next.shown && this.el) {
      this.scrolls = Array.from(this.el.querySelectorAll('*'))
        .filter((e) => e.scrollTop > 0 || e.scrollLeft > 0)
        .map((e) => [e, e.scrollTop, e.scrollLeft]);
    }
    return next.shown || this.props.shown;
  }
  componentDidUpdate(prev: PaneProps) {
    if (!prev.shown && this.props.shown) {
      for (const [e, top, left] of this.scrolls) { e.scrollTop = top; e.scrollLeft = left; }
      this.scrolls = [];
    }
  }
  render() {
    const { id, shown, children } = this.props;
    return <div ref={(e) => { this.el = e; }} class={'doc-pane' + (shown ? ' active' : '')} aria-hidden={!shown} data-doc={id}>{children}</div>;
  }
}

function Welcome() {
  return (
    <section class="doc welcome">
      <h2>Quorvelin</h2>
      <p>Create a connection on the left, or add the sample database from the ⋯ menu, then connect and open a table or a query tab.</p>
      <ul class="keys">
        <li><kbd>Ctrl</kbd>+<kbd>T</kbd> new query tab · <kbd>Ctrl</kbd>+<kbd>W</kbd> close tab · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>T</kbd> reopen it · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>W</kbd> close the window</li>
        <li><kbd>Ctrl</kbd>+<kbd>Enter</kbd> run statement · <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>Enter</kbd> run script · <kbd>Esc</kbd> cancel</li>
        <li><kbd>Ctrl</kbd>+<kbd>F</kbd> find in results · <kbd>Ctrl</kbd>+<kbd>,</kbd> settings</li>
      </ul>
    </section>
  );
}

/// Closing a query tab whose text is not saved: Save keeps it (into its saved query, or
/// through the Save query dialog) and closes the tab; Discard closes it; Cancel keeps it open.
function CloseTabDialog(props: { state: AppState; close: (id: string, force: boolean) => Promise<void> }) {
  const { state } = props;
  const id = state.closing!;
  const tab = state.editors.tabs.find((t) => t.id === id);
  const cancel = () => { state.closing = null; state.changed(); };
  if (!tab) { queueMicrotask(cancel); return null; }
  const save = () => {
    state.closing = null;
    state.changed();
    sideOf(state).saveTab(id, () => { void props.close(id, true); });
  };
  return (
    <Dialog title={`Close ${tab.title}?`} onClose={cancel}>
      <p>{tab.savedText ? `${tab.title} has changes that are not saved.` : `${tab.title} holds text that is not saved.`} Save it before closing the tab?</p>
      <div class="buttons"><span class="spacer" />
        <button onClick={cancel}>Cancel</button>
        <button class="danger" onClick={() => void props.close(id, true)}>Discard</button>
        <button class="primary" onClick={save}>Save</button>
      </div>
    </Dialog>
  );
}

function HostKeyDialog(props: { state: AppState }) {
  const p = props.state.hostKeys[0];
  const warning = otherKeyTypeWarning(p);
  return (
    <Dialog title="Unknown SSH host key" onClose={() => props.state.answerHostKey(p, false)}>
      <p>The SSH server <strong>{p.host}:{p.port}</strong> presented a key this machine does not know:</p>
      <p class="mono fingerprint">{p.keyType ? p.keyType + ' ' : ''}{p.fingerprint}</p>
      {warning && <p class="warning" role="alert">{warning}</p>}
      <p>Trust it only if it matches the fingerprint the server's administrator gave you.</p>
      <div class="buttons"><span class="spacer" />
        <button onClick={() => props.state.answerHostKey(p, false)}>Refuse</button>
        <button class="primary" onClick={() => props.state.answerHostKey(p, true)}>Trust and connect</button>
      </div>
    </Dialog>
  );
}

function PasswordDialog(props: { state: AppState }) {
  const c = props.state.passwordFor!;
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    await props.state.connect(c, password);
    setBusy(false);
  };
  return (
    <Dialog title={`Password for ${c.name}`} onClose={() => props.state.dismissPassword()}>
      <form class="form" onSubmit={submit}>
        <Field label={`Password of ${c.config.auth?.username ?? 'the user'}`} hint="Kept for this session only">
          <input type="password" name="runtimePassword" autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </Field>
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={() => props.state.dismissPassword()}>Cancel</button>
          <button class="primary" type="submit" disabled={busy}>Connect</button>
        </div>
      </form>
    </Dialog>
  );
}
