// The statement history: newest first, for one connection or all, with search, a
// status filter, open in a new tab, delete and clear.
import type { ComponentChild } from 'preact';
import { useState } from 'preact/hooks';
import type { HistoryEntry } from '../../client/api';
import { Dialog } from '../../shared/dialogs/Dialog';
import { countText, formatCount } from '../../shared/format';
import { AppState, allConnections } from '../../app/state';
import { HistoryModel, StatusFilter, originBadge } from './model';

/// Marks drawn after a row's status; other views add theirs (who ran the statement).
export const historyBadges: Array<(e: HistoryEntry) => ComponentChild> = [
  (e) => {
    const badge = originBadge(e.origin);
    return badge ? <span class={`badge ${badge.kind}`} title={badge.title}>{badge.text}</span> : null;
  },
];

const STATUSES: StatusFilter[] = ['all', 'success', 'error', 'cancelled', 'timeout'];

export function HistoryPanel(props: { state: AppState; model: HistoryModel }) {
  const { state, model } = props;
  const [confirm, setConfirm] = useState<{ kind: 'clear' } | { kind: 'delete'; entry: HistoryEntry } | null>(null);
  const q = model.query;
  const connections = allConnections(state.tree);
  const scopeName = q.connectionId ? state.connection(q.connectionId)?.name ?? q.connectionId : 'every connection';

  return (
    <section class="side-body history-panel" aria-label="History">
      <div class="toolbar">
        <select aria-label="History of" value={q.connectionId ?? ''} onChange={(e) => void model.set({ connectionId: (e.target as HTMLSelectElement).value || null })}>
          <option value="">All connections</option>
          {connections.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
        <select aria-label="Status" value={q.status} onChange={(e) => void model.set({ status: (e.target as HTMLSelectElement).value as StatusFilter })}>
          {STATUSES.map((s) => <option key={s} value={s}>{s === 'all' ? 'Any status' : s}</option>)}
        </select>
        <span class="spacer" />
        <button class="danger" disabled={model.entries.length === 0} onClick={() => setConfirm({ kind: 'clear' })}>Clear…</button>
      </div>
      <input class="search" type="search" aria-label="Search history" placeholder="Search statements…" value={q.term}
        onInput={(e) => void model.set({ term: (e.target as HTMLInputElement).value })} />
      {model.stats && (
        <div class="history-stats muted">
          {formatCount(model.stats.totalQueries)} run · {formatCount(model.stats.failedQueries)} failed · {Math.round(model.stats.averageExecutionTime)} ms average
        </div>
      )}
      {model.error && <div class="banner error" role="alert">{model.error}</div>}
      <ol class="history-list" aria-label="History entries">
        {model.entries.map((e) => (
          <li key={e.id} class="history-entry" data-status={e.status}>
            <div class="history-meta">
              <time dateTime={e.executedAt} title={e.executedAt}>{new Date(e.executedAt).toLocaleString()}</time>
              <span class={'badge status-' + e.status}>{e.status}</span>
              {historyBadges.map((b, i) => <span key={i}>{b(e)}</span>)}
              <span class="muted">{e.executionTime} ms{e.rowCount !== undefined ? ` · ${countText(e.rowCount, 'row')}` : ''}</span>
              {!q.connectionId && <span class="muted conn-name">{state.connection(e.connectionId)?.name ?? ''}</span>}
              <span class="spacer" />
              <button class="small" onClick={() => void state.openEditor(state.connection(e.connectionId) ? e.connectionId : null, e.query, state.connection(e.connectionId) && e.database ? e.database : null)} title="Open in a new query tab">Open</button>
              <button class="icon" aria-label="Delete this entry" onClick={() => setConfirm({ kind: 'delete', entry: e })}>✕</button>
            </div>
            <code class="history-sql">{e.query}</code>
            {e.error && <div class="error">{e.error}</div>}
          </li>
        ))}
      </ol>
      {model.next !== null && (
        <button class="history-more" disabled={model.loading} onClick={() => void model.more()}>Show older entries</button>
      )}
      {model.entries.length === 0 && !model.error && <div class="empty">{q.term || q.status !== 'all' ? 'Nothing matches.' : 'No statements yet.'}</div>}
      {confirm && (
        <Dialog title={confirm.kind === 'clear' ? 'Clear history' : 'Delete entry'} onClose={() => setConfirm(null)}>
          <p>{confirm.kind === 'clear' ? `Delete the whole history of ${scopeName}? This cannot be undone.` : 'Delete this statement from the history?'}</p>
          {confirm.kind === 'delete' && <pre class="ddl">{confirm.entry.query}</pre>}
          <div class="buttons"><span class="spacer" />
            <button onClick={() => setConfirm(null)}>Cancel</button>
            <button class="primary danger" onClick={() => { const c = confirm; setConfirm(null); void (c.kind === 'clear' ? model.clear() : model.remove(c.entry.id)); }}>
              {confirm.kind === 'clear' ? 'Clear' : 'Delete'}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
