// One SQL editor tab: CodeMirror with the engine's dialect, runs streamed into a
// grid, cancel, plans, and the session's transaction.
import { useEffect, useRef, useState } from 'preact/hooks';
import { EditorState } from '@codemirror/state';
import { EditorView as CodeView, keymap, lineNumbers, highlightActiveLine, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching, syntaxHighlighting, defaultHighlightStyle } from '@codemirror/language';
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { sql, SQLite, PostgreSQL, MySQL, MariaSQL, StandardSQL } from '@codemirror/lang-sql';
import type { ExplainResult, PlanNode } from '../../client/api';
import { CommandError, errorText, isAppError } from '../../client/bridge';
import { newQueryId } from '../../client/stream';
import { Grid } from '../../shared/grid/Grid';
import { formatCount } from '../../shared/format';
import { useStream } from '../../shared/grid/useStream';
import { engineSpec } from '../../shared/forms/engines';
import { allConnections, AppState } from '../../app/state';
import { RunScope, Statement, statementsToRun } from './statements';
import { errorSpot, inEditor } from './errorSpot';
import { errorMarkField, setErrorMark } from './errorMark';
import type { EditorTab } from './tabs';
import { ExportResultButton } from '../transfer/TransferDialogs';
import { DocumentResults } from '../mongodb/DocumentResults';
import { shellLanguage } from '../mongodb/language';

const DIALECTS = { sqlite: SQLite, postgresql: PostgreSQL, mysql: MySQL, mariadb: MariaSQL, standard: StandardSQL };

interface RunNote {
  text: string;
  ok: boolean;
  // Where in the editor the engine said the error is.
  at?: { from: number; to: number; line: number; column: number };
}

export function EditorView(props: { state: AppState; tab: EditorTab }) {
  const { state, tab } = props;
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<CodeView | null>(null);
  const stream = useStream(state.api);
  const [notes, setNotes] = useState<RunNote[]>([]);
  const [plan, setPlan] = useState<ExplainResult | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const [running, setRunning] = useState(false);
  const cancelled = useRef(false);
  const writeQuery = useRef<string | null>(null);
  const lastRead = useRef('');
  const connection = tab.connectionId ? state.connection(tab.connectionId) ?? null : null;
  const dialect = connection ? engineSpec(connection.type).dialect : 'standard';
  const actions = useRef({ run: (_: RunScope) => {}, cancel: () => {} });

  useEffect(() => {
    if (!host.current) return;
    const lang = connection?.type === 'mongodb' ? shellLanguage() : dialect ? sql({ dialect: DIALECTS[dialect], upperCaseKeywords: true }) : [];
    const v = new CodeView({
      parent: host.current,
      state: EditorState.create({
        doc: tab.text,
        extensions: [
          lineNumbers(), history(), drawSelection(), highlightActiveLine(), bracketMatching(), highlightSelectionMatches(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }), lang, errorMarkField,
          keymap.of([
            { key: 'Mod-Enter', run: () => { actions.current.run('statement'); return true; } },
            { key: 'Mod-Shift-Enter', run: () => { actions.current.run('script'); return true; } },
            { key: 'Escape', run: () => { actions.current.cancel(); return false; } },
            ...searchKeymap, ...defaultKeymap, ...historyKeymap, indentWithTab,
          ]),
          CodeView.updateListener.of((u) => { if (u.docChanged) state.editors.setText(tab.id, u.state.doc.toString()); }),
          CodeView.contentAttributes.of({ 'aria-label': 'SQL editor' }),
        ],
      }),
    });
    view.current = v;
    v.focus();
    return () => v.destroy();
  }, [tab.id, dialect, connection?.type === 'mongodb']);

  const run = async (scope: RunScope) => {
    const v = view.current;
    if (!v || running) return;
    if (!tab.connectionId) { setNotes([{ text: 'Choose a connection for this tab first.', ok: false }]); return; }
    const sel = v.state.selection.main;
    const list = statementsToRun(v.state.doc.toString(), { from: sel.from, to: sel.to }, scope);
    if (list.length === 0) { setNotes([{ text: 'Nothing to run.', ok: false }]); return; }
    setRunning(true);
    v.dispatch({ effects: setErrorMark.of(null) });
    setPlan(null);
    setSelected(null);
    cancelled.current = false;
    const out: RunNote[] = [];
    for (const st of list) {
      if (cancelled.current) break;
      const head = st.text.length > 80 ? st.text.slice(0, 77) + '…' : st.text;
      // Reads stream into the grid; the core streams nothing else, so writes and DDL run as one call.
      let readOnly = true;
      try {
        readOnly = (await state.api.classify(tab.connectionId, st.text)).isReadOnly;
      } catch { /* let the run itself report what is wrong */ }
      if (!readOnly) {
        const queryId = newQueryId();
        writeQuery.current = queryId;
        try {
          const r = await state.api.execute(tab.connectionId, st.text, { queryId, sessionId: tab.id, tabId: tab.id, saveToHistory: true, userAuthored: true });
          out.push({ text: `${head} — ${r.totalRows ?? 0} rows affected`, ok: true });
        } catch (e) {
          out.push(failed(v, st, head, errorText(e), e instanceof CommandError && isAppError(e.detail) ? e.detail.context : undefined));
          break;
        } finally {
          writeQuery.current = null;
        }
        continue;
      }
      lastRead.current = st.text;
      const handle = stream.start(tab.connectionId, st.text, { sessionId: tab.id, tabId: tab.id, saveToHistory: true, userAuthored: true, autoLimit: { mode: 'fromPreference' } });
      const final = await handle.finished;
      if (final.phase === 'done') {
        const limited = final.autoLimitApplied !== null ? ` (limited to ${final.autoLimitApplied} rows)` : '';
        out.push({ text: `${head} — ${final.columns.length ? `${final.count} rows` : 'done'}${limited} in ${final.elapsedMs ?? 0} ms`, ok: true });
      } else {
        out.push(final.phase === 'error' ? failed(v, st, head, final.error ?? 'failed') : { text: `${head} — ${final.error ?? final.phase}`, ok: false });
        break;
      }
    }
    setNotes(out);
    setRunning(false);
  };
  // The engine's spot is marked when its message names one; otherwise the failed
  // statement is selected so the user sees where the script stopped.
  const failed = (v: CodeView, st: Statement, head: string, message: string, context?: unknown): RunNote => {
    const spot = connection ? errorSpot(connection.type, message, st.text, context) : null;
    if (!spot) {
      v.dispatch({ selection: { anchor: st.from, head: st.to } });
      return { text: `${head} — ${message}`, ok: false };
    }
    const range = inEditor(spot, st.from);
    const line = v.state.doc.lineAt(range.from);
    const at = { ...range, line: line.number, column: range.from - line.from + 1 };
    v.dispatch({ effects: setErrorMark.of({ ...range, message }), selection: { anchor: range.from }, scrollIntoView: true });
    return { text: `${head} — ${message}`, ok: false, at };
  };
  const showSpot = (at: { from: number }) => {
    const v = view.current;
    if (!v) return;
    v.dispatch({ selection: { anchor: at.from }, scrollIntoView: true });
    v.focus();
  };
  const cancel = () => {
    cancelled.current = true;
    if (writeQuery.current) void state.api.cancel(writeQuery.current).catch((e) => state.notify(errorText(e), true));
    void stream.cancel().catch((e) => state.notify(errorText(e), true));
  };
  actions.current = { run, cancel };

  const explain = async (analyze: boolean) => {
    const v = view.current;
    if (!v || !tab.connectionId) return;
    const sel = v.state.selection.main;
    const [st] = statementsToRun(v.state.doc.toString(), { from: sel.from, to: sel.to }, 'statement');
    if (!st) return;
    try {
      const result = analyze ? await state.api.explainAnalyze(tab.connectionId, st.text) : await state.api.explain(tab.connectionId, st.text);
      setPlan(result);
      setNotes([]);
    } catch (e) {
      setNotes([{ text: errorText(e), ok: false }]);
    }
  };

  const connections = allConnections(state.tree).filter((c) => state.stateOf(c.id) === 'connected');
  const s = stream.state;
  const tx = tab.tx;
  return (
    <section class="doc editor-view" aria-label={tab.title}>
      <div class="toolbar">
        <label>Connection <select aria-label="Connection of this tab" value={tab.connectionId ?? ''} onChange={(e) => state.editors.bind(tab.id, (e.target as HTMLSelectElement).value)}>
          <option value="" disabled>Choose…</option>
          {connections.map((c) => <option value={c.id}>{c.name}</option>)}
          {connection && !connections.includes(connection) && <option value={connection.id}>{connection.name} (not connected)</option>}
        </select></label>
        <button class="primary" disabled={running} onClick={() => run('statement')} title="Run the statement under the cursor, or the selection (Ctrl+Enter)">Run</button>
        <button disabled={running} onClick={() => run('script')} title="Run every statement (Ctrl+Shift+Enter)">Run script</button>
        <button disabled={!running} onClick={cancel} title="Cancel the running statement (Escape)">Cancel</button>
        <button disabled={running} onClick={() => explain(false)}>Explain</button>
        <button disabled={running} onClick={() => explain(true)}>Explain analyze</button>
        <span class="spacer" />
        <span class={'tx tx-' + tx} role="status" aria-label="Transaction state">{tx === 'active' ? 'In transaction' : tx === 'busy' ? 'Working…' : 'Auto-commit'}</span>
        <button disabled={tx !== 'idle' || !tab.connectionId} onClick={() => state.editors.begin(tab.id)}>Begin</button>
        <button disabled={tx !== 'active'} onClick={() => state.editors.commit(tab.id)}>Commit</button>
        <button disabled={tx !== 'active'} onClick={() => state.editors.rollback(tab.id)}>Rollback</button>
      </div>
      {tab.error && <div class="banner error" role="alert">{tab.error}<button class="icon" aria-label="Dismiss" onClick={() => state.editors.setError(tab.id, null)}>✕</button></div>}
      <div class="editor-host" ref={host} />
      <div class="results">
        {notes.length > 0 && (
          <ul class="run-notes" aria-label="Run results">
            {notes.map((n, i) => (
              <li key={i} class={n.ok ? 'ok' : 'error'}>
                {n.text}
                {n.at && <button class="link error-at" onClick={() => showSpot(n.at!)} title="Put the cursor where the error is">line {n.at.line}, column {n.at.column}</button>}
              </li>
            ))}
          </ul>
        )}
        {plan ? <PlanView plan={plan} /> : s && s.columns.length > 0 ? (() => {
          const grid = <Grid label="Query results" columns={s.columns} count={s.count} row={(i) => s.rows.get(i)} selected={selected} onSelect={setSelected} version={stream.version} />;
          return connection?.type === 'mongodb' && tab.connectionId
            ? <DocumentResults key={lastRead.current} state={state} connectionId={tab.connectionId} sessionId={tab.id} statement={lastRead.current} columns={s.columns} count={s.count} row={(i) => s.rows.get(i)} grid={grid} />
            : grid;
        })() : null}
        <div class="statusbar" role="status">
          {s && s.phase === 'running' && <span>Running… {formatCount(s.count)} rows</span>}
          {s && s.phase === 'done' && <span>{formatCount(s.count)} rows in {s.elapsedMs ?? 0} ms{s.autoLimitApplied !== null ? ` · auto-limit ${s.autoLimitApplied} applied` : ''}</span>}
          {s && s.phase === 'done' && s.columns.length > 0 && tab.connectionId && <ExportResultButton state={state} connectionId={tab.connectionId} query={lastRead.current} />}
          {s && (s.phase === 'error' || s.phase === 'cancelled') && <span class="error">{s.error}</span>}
        </div>
      </div>
    </section>
  );
}

function PlanTree(props: { node: PlanNode }) {
  return (
    <li>
      {props.node.label}
      {props.node.children && props.node.children.length > 0 && <ul>{props.node.children.map((c, i) => <PlanTree key={i} node={c} />)}</ul>}
    </li>
  );
}

function PlanView(props: { plan: ExplainResult }) {
  return (
    <div class="plan" aria-label="Query plan">
      {props.plan.tree ? <ul class="plan-tree"><PlanTree node={props.plan.tree} /></ul> : null}
      <details><summary>Raw plan</summary><pre class="ddl">{props.plan.raw}</pre></details>
    </div>
  );
}
