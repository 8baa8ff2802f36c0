// The panel beside the tabs for saved queries and history, and Ctrl+S for the tab
// in front: an update when it came from a saved query, the save dialog otherwise.
import { useEffect, useState } from 'preact/hooks';
import { AppState, allConnections } from '../../app/state';
import { HistoryModel } from '../history/model';
import { HistoryPanel } from '../history/HistoryPanel';
import { SavedQueries } from './model';
import { QueriesPanel, QueryDialog, QueryDialogs } from './QueriesPanel';
import { AssistantPanel } from '../assistant/AssistantPanel';

export type SideKind = 'queries' | 'history' | 'assistant';

export class SideState {
  open: SideKind | null = null;
  readonly queries: SavedQueries;
  readonly history: HistoryModel;
  constructor(readonly state: AppState) {
    const changed = () => state.changed();
    this.queries = new SavedQueries(state.api, changed);
    this.history = new HistoryModel(state.api, () => allConnections(state.tree).map((c) => c.id), changed);
  }
  /// Shows a saved-query dialog; set while the panel's host is drawn.
  showDialog: ((d: QueryDialog) => void) | null = null;

  /// Saves a query tab's text: into the saved query it came from, else through the Save
  /// query dialog. `then` runs once the text is saved (never on a refusal or a Cancel).
  saveTab(tabId: string, then?: () => void) {
    const tab = this.state.editors.tabs.find((t) => t.id === tabId);
    if (!tab) return;
    const bound = this.queries.boundTo(tab.id);
    if (!bound) { this.showDialog?.({ kind: 'save', tabId: tab.id, text: tab.text, onSaved: then }); return; }
    const text = tab.text;
    void this.queries.saveText(bound, text, tab.database).then((r) => {
      this.state.notify(r.ok ? `Saved "${r.value.name}"` : r.error, !r.ok);
      if (!r.ok) return;
      this.state.editors.markSaved(tab.id, text);
      then?.();
    });
  }

  toggle(kind: SideKind) {
    this.open = this.open === kind ? null : kind;
    if (this.open === 'queries') void this.queries.reload();
    if (this.open === 'history') void this.history.reload();
    this.state.changed();
  }
}

const sides = new WeakMap<AppState, SideState>();
export function sideOf(state: AppState): SideState {
  let s = sides.get(state);
  if (!s) { s = new SideState(state); sides.set(state, s); }
  return s;
}

export function SideButtons(props: { state: AppState }) {
  const side = sideOf(props.state);
  return (
    <>
      <button class={'icon side-toggle' + (side.open === 'queries' ? ' on' : '')} aria-pressed={side.open === 'queries'} title="Saved queries" onClick={() => side.toggle('queries')}>☰ Queries</button>
      <button class={'icon side-toggle' + (side.open === 'history' ? ' on' : '')} aria-pressed={side.open === 'history'} title="History" onClick={() => side.toggle('history')}>⟲ History</button>
      <button class={'icon side-toggle' + (side.open === 'assistant' ? ' on' : '')} aria-pressed={side.open === 'assistant'} title="Assistant" onClick={() => side.toggle('assistant')}>✦ Assistant</button>
    </>
  );
}

let dialogCount = 0;

export function SidePanel(props: { state: AppState }) {
  const { state } = props;
  const side = sideOf(state);
  const [dialog, setDialog] = useState<{ key: number; d: QueryDialog } | null>(null);
  const show = (d: QueryDialog) => {
    // The folder picker needs the tree even when the panel was never opened.
    if (d.kind === 'save') void side.queries.reload();
    setDialog({ key: ++dialogCount, d });
  };
  side.showDialog = show;

  useEffect(() => side.history.listen(() => side.open === 'history'), [side]);
  useEffect(() => {
    const onKey = async (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== 's' || e.shiftKey) return;
      const tab = state.editors.tabs.find((t) => t.id === state.activeDoc);
      if (!tab || state.settingsOpen) return;
      e.preventDefault();
      side.saveTab(tab.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [side]);

  return (
    <>
      {side.open && (
        <aside class="side-panel" aria-label={side.open === 'queries' ? 'Saved queries panel' : side.open === 'history' ? 'History panel' : 'Assistant panel'}>
          <div class="side-head">
            <strong>{side.open === 'queries' ? 'Saved queries' : side.open === 'history' ? 'History' : 'Assistant'}</strong>
            <span class="spacer" />
            <button class="icon" aria-label="Close the panel" onClick={() => side.toggle(side.open!)}>✕</button>
          </div>
          {side.open === 'queries' ? <QueriesPanel state={state} model={side.queries} dialog={show} />
            : side.open === 'history' ? <HistoryPanel state={state} model={side.history} /> : <AssistantPanel state={state} />}
        </aside>
      )}
      {dialog && <QueryDialogs key={dialog.key} state={state} model={side.queries} dialog={dialog.d} close={() => setDialog(null)} />}
    </>
  );
}
