// One SQL editor tab: CodeMirror with the engine's dialect, runs streamed into a
// grid, cancel, plans, and the session's transaction.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Compartment, EditorState } from '@codemirror/state';
import { autocompletion, completionKeymap } from '@codemirror/autocomplete';
import { EditorView as CodeView, keymap, lineNumbers, highlightActiveLine, drawSelection } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { bracketMatching } from '@codemirror/language';
import { searchKeymap, highlightSelectionMatches } from '@codemirror/search';
import { sql, SQLite, PostgreSQL, MySQL, MariaSQL, StandardSQL } from '@codemirror/lang-sql';
import type { AutoLimit, Cell, ExplainResult, PlanNode, ResultColumn, SchemaSnapshot } from '../../client/api';
import { CommandError, errorText, isAppError } from '../../client/bridge';
import { newQueryId } from '../../client/stream';
import { Grid } from '../../shared/grid/Grid';
import { countText } from '../../shared/format';
import { useStream } from '../../shared/grid/useStream';
import { RowStore } from '../../shared/grid/rowStore';
import { ReadableError, readableError } from '../../shared/errors';
import { ErrorMessage } from '../../shared/ErrorMessage';
import { engineSpec } from '../../shared/forms/engines';
import { allConnections, AppState } from '../../app/state';
import { RunScope, Statement, statementsToRun } from './statements';
import { errorSpot, inEditor } from './errorSpot';
import { errorMarkField, setErrorMark } from './errorMark';
import { currentNotes, notConnectedText, READ_ONLY_RESULT, stoppedText } from './runNotes';
import { editableColumns, resultTable, saveResultCell } from './resultEdit';
import { saveNote } from '../table/storedRow';
import type { EditorTab } from './tabs';
import { ExportResultButton } from '../transfer/TransferDialogs';
import { DocumentResults } from '../mongodb/DocumentResults';
import { shellLanguage } from '../mongodb/language';
import { relaxedValue } from '../mongodb/documents';
import { editorTheme } from './theme';
import { planFacts, planFactText } from './plan';
import { Splitter } from '../../shared/Splitter';
import { editorShare } from '../../app/layout';
import { CurrentPlace } from '../catalogue/ConnectionActions';
import { toolbarFit } from './toolbarFit';

const DIALECTS = { sqlite: SQLite, postgresql: PostgreSQL, mysql: MySQL, mariadb: MariaSQL, standard: StandardSQL };

/// What one statement of a run gave: its line in the results list and, when the core
/// returned columns, its rows.
export interface StatementResult {
  head: string;
  ok: boolean;
  text: string;
  error?: ReadableError;
  // Where in the editor the engine said the error is.
  at?: { from: number; to: number; line: number; column: number };
  statement?: string;
  // Came from the read path, so running it again changes nothing.
  read?: boolean;
  columns?: ResultColumn[];
  rows?: RowStore;
  count?: number;
  elapsedMs?: number | null;
  autoLimitApplied?: number | null;
  /// MongoDB: the rows whose documents lack a field or order theirs otherwise.
  rowFields?: Map<number, number[]>;
  // The tab's connection exists but is not open: the line offers Connect.
  connect?: boolean;
}

/// Engines whose tabs pick the database their statements run in.
const DATABASE_PER_SESSION = ['postgresql', 'cockroachdb', 'redshift', 'mysql', 'mariadb'];

/// The snapshot's tables and columns as the SQL completion reads them.
export function completionSchema(snapshot: Pick<SchemaSnapshot, 'tables'> | null): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const t of snapshot?.tables ?? []) out[t.name] = (t.columns ?? []).map((c) => c.name);
  return out;
}

export function storeOf(rows: Cell[][]): RowStore {
  const store = new RowStore();
  store.append(rows);
  return store;
}

/// The result shown after a run: the last one with rows, else the last one.
export function resultToShow(results: StatementResult[]): number | null {
  for (let i = results.length - 1; i >= 0; i--) if (results[i].columns && results[i].columns!.length > 0) return i;
  return results.length ? results.length - 1 : null;
}

interface Tool { key: string; label: string; rank: number; after?: boolean; disabled: boolean; onClick: () => void; title?: string }

export function EditorView(props: { state: AppState; tab: EditorTab; active?: boolean }) {
  const { state, tab } = props;
  const host = useRef<HTMLDivElement>(null);
  // The editor's height and the tab's as a drag of the line below the editor starts.
  const split = useRef({ start: 0, height: 0 });
  const view = useRef<CodeView | null>(null);
  const stream = useStream(state.api);
  const [results, setResults] = useState<StatementResult[]>([]);
  const [shown, setShown] = useState<number | null>(null);
  const [plan, setPlan] = useState<ExplainResult | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  // Bumped by each saved cell of a result, so its grid redraws the stored value.
  const [edits, setEdits] = useState(0);
  const [running, setRunning] = useState(false);
  const [databases, setDatabases] = useState<string[]>([]);
  const cancelled = useRef(false);
  const writeQuery = useRef<string | null>(null);
  const connection = tab.connectionId ? state.connection(tab.connectionId) ?? null : null;
  const dialect = connection ? engineSpec(connection.type).dialect : 'standard';
  const actions = useRef({ run: (_: RunScope) => {}, cancel: () => {} });
  const language = useRef(new Compartment());
  const [schema, setSchema] = useState<Record<string, string[]>>({});
  const picksDatabase = !!connection && DATABASE_PER_SESSION.includes(connection.type);
  const connected = !!connection && state.stateOf(connection.id) === 'connected';
  const database = tab.database ?? connection?.config.database ?? null;
  // Connected from elsewhere (the sidebar, another tab), the tab says "not connected" no longer.
  useEffect(() => {
    if (!connected) return;
    setResults((r) => currentNotes(r, true));
    if (tab.errorCode === 'CONN_002') state.editors.setError(tab.id, null);
  }, [connected]);
  const bar = useRef<HTMLDivElement>(null);
  // Measured with every button on the line, then laid out with what fits.
  const [fit, setFit] = useState({ measuring: true, shown: [] as number[], narrow: false });
  const remeasure = () => setFit((f) => (f.measuring ? f : { ...f, measuring: true }));
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let width = -1;
    const watch = new ResizeObserver(() => { if (el.clientWidth !== width) { width = el.clientWidth; remeasure(); } });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  // What the pickers and the transaction state show changes their widths.
  useEffect(remeasure, [connection?.id, database, tab.tx, state.zoom, state.tree]);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!fit.measuring || !el) return;
    const style = getComputedStyle(el);
    const kids = Array.from(el.children) as HTMLElement[];
    const width = (k: Element) => k.getBoundingClientRect().width;
    // Boxes are read in the window's pixels, the style in the page's: under a zoom they differ.
    const scale = el.offsetWidth > 0 ? width(el) / el.offsetWidth : 1;
    const fixed = kids.filter((k) => !k.dataset.tool && k.dataset.measure !== 'more' && !k.classList.contains('spacer'));
    const labels = fixed.filter((k) => k.dataset.measure === 'picker')
      .reduce((a, k) => a + width(k) - width(k.querySelector('select') ?? k), 0);
    const toolWidth = (key: string) => { const b = el.querySelector(`:scope > [data-tool="${key}"]`); return b ? width(b) : 0; };
    const more = kids.find((k) => k.dataset.measure === 'more');
    const result = toolbarFit({
      room: width(el) - scale * (el.offsetWidth - el.clientWidth + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight)),
      gap: scale * (parseFloat(style.columnGap) || 0),
      fixed: fixed.reduce((a, k) => a + width(k), 0), fixedCount: fixed.length, labels,
      more: more ? width(more) : 0, tools: tools.map((t) => toolWidth(t.key)), ranks: tools.map((t) => t.rank),
    });
    setFit({ measuring: false, ...result });
  });

  useEffect(() => {
    if (!host.current) return;
    const lang = connection?.type === 'mongodb' ? shellLanguage() : dialect ? sql({ dialect: DIALECTS[dialect], upperCaseKeywords: true, schema }) : [];
    const v = new CodeView({
      parent: host.current,
      state: EditorState.create({
        doc: tab.text,
        extensions: [
          lineNumbers(), history(), drawSelection(), highlightActiveLine(), bracketMatching(), highlightSelectionMatches(),
          editorTheme, language.current.of(lang), errorMarkField,
          autocompletion(),
          keymap.of([
            { key: 'Mod-Enter', run: () => { actions.current.run('statement'); return true; } },
            { key: 'Mod-Shift-Enter', run: () => { actions.current.run('script'); return true; } },
            { key: 'Escape', run: () => { actions.current.cancel(); return false; } },
            ...completionKeymap, ...searchKeymap, ...defaultKeymap, ...historyKeymap, indentWithTab,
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

  // Back in front: the editor measures itself again and takes the keyboard.
  useEffect(() => {
    if (props.active === false || !view.current) return;
    view.current.requestMeasure();
    view.current.focus();
  }, [props.active]);

  useEffect(() => {
    if (!picksDatabase || !connected || !connection) { setDatabases([]); return; }
    let live = true;
    state.api.databases(connection.id).then((list) => { if (live) setDatabases(list); }, () => { if (live) setDatabases([]); });
    return () => { live = false; };
  }, [connection?.id, picksDatabase, connected]);

  // Completion knows the tables and columns of the database the tab runs in.
  useEffect(() => {
    const of = database ?? (connection?.type === 'sqlite' ? 'main' : null);
    if (!connected || !connection || !of) { setSchema({}); return; }
    let live = true;
    state.api.schema(connection.id, of).then((snap) => { if (live) setSchema(completionSchema(snap)); }, () => { if (live) setSchema({}); });
    return () => { live = false; };
  }, [connection?.id, database, connected]);
  useEffect(() => {
    if (!view.current || !dialect) return;
    view.current.dispatch({ effects: language.current.reconfigure(sql({ dialect: DIALECTS[dialect], upperCaseKeywords: true, schema })) });
  }, [schema]);

  const runOptions = () => (picksDatabase && tab.database ? { database: tab.database } : {});

  const readStatement = async (st: Statement, head: string, autoLimit: AutoLimit): Promise<StatementResult> => {
    const handle = stream.start(tab.connectionId!, st.text, { sessionId: tab.id, tabId: tab.id, saveToHistory: true, userAuthored: true, autoLimit, ...runOptions() });
    const final = await handle.finished;
    if (final.phase === 'done') {
      const limited = final.autoLimitApplied !== null ? ` (limited to ${countText(final.autoLimitApplied, 'row')})` : '';
      return {
        head, ok: true, statement: st.text, read: true,
        text: `${head} — ${final.columns.length ? countText(final.count, 'row') : 'done'}${limited} in ${final.elapsedMs ?? 0} ms`,
        columns: final.columns, rows: final.rows, count: final.count, elapsedMs: final.elapsedMs, autoLimitApplied: final.autoLimitApplied,
        rowFields: final.rowFields,
      };
    }
    const v = view.current!;
    if (final.phase === 'error') return failed(v, st, head, final.error ?? 'failed');
    // A cancelled read says so in words; the core's code stays behind Details.
    const error = readableError(final.error ?? 'The query was cancelled');
    return { head, ok: false, error, text: `${head} — ${error.message}` };
  };

  const run = async (scope: RunScope) => {
    const v = view.current;
    if (!v || running) return;
    // Each run replaces the whole result area: nothing of an earlier run stays under it.
    setPlan(null);
    setSelected(null);
    setShown(null);
    stream.clear();
    if (!tab.connectionId) { setResults([{ head: '', ok: false, text: 'Choose a connection for this tab first.' }]); return; }
    if (connection && !connected) { setResults([{ head: '', ok: false, text: notConnectedText(connection.name), connect: true }]); return; }
    const sel = v.state.selection.main;
    const list = statementsToRun(v.state.doc.toString(), { from: sel.from, to: sel.to }, scope);
    if (list.length === 0) { setResults([{ head: '', ok: false, text: 'Nothing to run.' }]); return; }
    setResults([]);
    if (!(await state.editors.ensureBound(tab.id))) return;
    setRunning(true);
    v.dispatch({ effects: setErrorMark.of(null) });
    cancelled.current = false;
    const out: StatementResult[] = [];
    for (const st of list) {
      if (cancelled.current) break;
      const head = st.text.length > 80 ? st.text.slice(0, 77) + '…' : st.text;
      // Reads stream into the grid; the core streams nothing else, so writes and DDL run as one call.
      let readOnly = true;
      try {
        readOnly = (await state.api.classify(tab.connectionId, st.text)).isReadOnly;
      } catch { /* let the run itself report what is wrong */ }
      let result: StatementResult;
      if (!readOnly) {
        const queryId = newQueryId();
        writeQuery.current = queryId;
        try {
          const r = await state.api.execute(tab.connectionId, st.text, { queryId, sessionId: tab.id, tabId: tab.id, saveToHistory: true, userAuthored: true, ...runOptions() });
          // RETURNING, PRAGMA, SHOW and the like answer with rows: show them.
          result = r.columns && r.columns.length > 0
            ? { head, ok: true, statement: st.text, text: `${head} — ${countText(r.rows.length, 'row')}`, columns: r.columns, rows: storeOf(r.rows), count: r.rows.length }
            : { head, ok: true, text: `${head} — ${countText(r.totalRows ?? 0, 'row')} affected` };
        } catch (e) {
          result = failed(v, st, head, errorText(e), e instanceof CommandError && isAppError(e.detail) ? e.detail.context : undefined, e);
        } finally {
          writeQuery.current = null;
        }
      } else {
        result = await readStatement(st, head, { mode: 'fromPreference' });
      }
      out.push(result);
      setResults([...out]);
      if (!result.ok) break;
    }
    const show = resultToShow(out);
    const stopped = !out[out.length - 1]?.ok && !cancelled.current ? stoppedText(out.length, list.length) : null;
    if (stopped) setResults([...out, { head: '', ok: false, text: stopped }]);
    setShown(show);
    stream.clear();
    setRunning(false);
  };

  /// Runs one shown read again without the row limit.
  const fetchAll = async (index: number) => {
    const r = results[index];
    if (!r?.statement || running || !tab.connectionId) return;
    setRunning(true);
    setShown(null);
    const again = await readStatement({ text: r.statement, from: 0, to: 0 }, r.head, { mode: 'disabled' });
    const next = results.map((x, i) => (i === index ? again : x));
    setResults(next);
    setShown(index);
    stream.clear();
    setRunning(false);
  };

  // The engine's spot is marked when its message names one; otherwise the failed
  // statement is selected so the user sees where the script stopped.
  const failed = (v: CodeView, st: Statement, head: string, message: string, context?: unknown, raw?: unknown): StatementResult => {
    const error = readableError(raw ?? message);
    const spot = connection ? errorSpot(connection.type, message, st.text, context) : null;
    const base = { head, ok: false, error, text: `${head} — ${error.message}` };
    if (!spot) {
      v.dispatch({ selection: { anchor: st.from, head: st.to } });
      return base;
    }
    const range = inEditor(spot, st.from);
    const line = v.state.doc.lineAt(range.from);
    const at = { ...range, line: line.number, column: range.from - line.from + 1 };
    v.dispatch({ effects: setErrorMark.of({ ...range, message }), selection: { anchor: range.from }, scrollIntoView: true });
    return { ...base, at };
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
    // A refused plan leaves no earlier plan or rows behind it.
    setPlan(null);
    setResults([]);
    setShown(null);
    stream.clear();
    try {
      const result = analyze ? await state.api.explainAnalyze(tab.connectionId, st.text, tab.id) : await state.api.explain(tab.connectionId, st.text, tab.id);
      setPlan(result);
    } catch (e) {
      const error = readableError(e);
      setResults([{ head: '', ok: false, error, text: error.message }]);
    }
  };

  const connections = allConnections(state.tree).filter((c) => state.stateOf(c.id) === 'connected');
  const s = stream.state;
  const live = running && s && s.phase === 'running' ? s : null;
  const result = shown !== null ? results[shown] : null;
  const tx = tab.tx;
  // The buttons after Run and Cancel; `rank` is the order they keep their place on a narrow line.
  // Cancel is not among them: a running statement's way out stays on the line at every size.
  const tools: Tool[] = [
    { key: 'script', label: 'Run script', rank: 0, disabled: running, onClick: () => run('script'), title: 'Run every statement (Ctrl+Shift+Enter)' },
    { key: 'explain', label: 'Explain', rank: 5, disabled: running, onClick: () => explain(false), title: "Show the statement's plan without running it" },
    { key: 'analyze', label: 'Analyze', rank: 6, disabled: running, onClick: () => explain(true), title: 'Run the statement and show its plan with the real rows and times' },
    { key: 'begin', label: 'Begin', rank: 2, after: true, disabled: tx !== 'idle' || !tab.connectionId, onClick: () => state.editors.begin(tab.id) },
    { key: 'commit', label: 'Commit', rank: 3, after: true, disabled: tx !== 'active', onClick: () => state.editors.commit(tab.id) },
    { key: 'rollback', label: 'Rollback', rank: 4, after: true, disabled: tx !== 'active', onClick: () => state.editors.rollback(tab.id) },
  ];
  const inline = (t: Tool) => fit.measuring || fit.shown.includes(tools.indexOf(t));
  const toolButton = (t: Tool) => <button key={t.key} data-tool={t.key} disabled={t.disabled} onClick={t.onClick} title={t.title}>{t.label}</button>;
  return (
    <section class="doc editor-view" aria-label={tab.title}>
      <div class="toolbar editor-toolbar" ref={bar}>
        <label class={'picker' + (fit.narrow && !fit.measuring ? ' narrow' : '')} title="Connection" data-measure="picker">Connection <select aria-label="Connection of this tab" value={tab.connectionId ?? ''} onChange={(e) => state.editors.bind(tab.id, (e.target as HTMLSelectElement).value)}>
          <option value="" disabled>Choose…</option>
          {connections.map((c) => <option value={c.id}>{c.name}</option>)}
          {connection && !connections.includes(connection) && <option value={connection.id}>{connection.name} (not connected)</option>}
        </select></label>
        {picksDatabase && (
          <label class={'picker' + (fit.narrow && !fit.measuring ? ' narrow' : '')} title="Database" data-measure="picker">Database <select aria-label="Database of this tab" value={database ?? ''} disabled={tx !== 'idle'}
            onChange={(e) => { const picked = (e.target as HTMLSelectElement).value; state.editors.setDatabase(tab.id, picked === connection?.config.database ? null : picked); }}>
            {!database && <option value="" disabled>Choose…</option>}
            {database && !databases.includes(database) && <option value={database}>{database}</option>}
            {databases.map((d) => <option value={d}>{d}</option>)}
          </select></label>
        )}
        <button class="primary" disabled={running} onClick={() => run('statement')} title="Run the statement under the cursor, or the selection (Ctrl+Enter)">Run</button>
        <button disabled={!running} onClick={cancel} title="Cancel the running statement (Escape)">Cancel</button>
        {tools.filter((t) => !t.after && inline(t)).map(toolButton)}
        <span class="spacer" />
        <span class={'tx tx-' + tx} role="status" aria-label="Transaction state">{tx === 'active' ? 'In transaction' : tx === 'busy' ? 'Working…' : 'Auto-commit'}</span>
        {tools.filter((t) => t.after && inline(t)).map(toolButton)}
        {(fit.measuring || fit.shown.length < tools.length) && (
          <details class="menu toolbar-more" data-measure="more">
            <summary aria-label="More editor actions" title="More editor actions">⋯</summary>
            <div class="menu-items">{tools.filter((t) => !inline(t)).map((t) => toolButton(t))}</div>
          </details>
        )}
      </div>
      {tab.error && <div class="banner error" role="alert">
        {tab.errorCode === 'CONN_002' && connection && !connected
          ? <>{notConnectedText(connection.name)} <button class="small" onClick={() => void state.connect(connection)}>Connect</button></> : tab.error}
        <button class="icon" aria-label="Dismiss" onClick={() => state.editors.setError(tab.id, null)}>✕</button></div>}
      <div class="editor-host" ref={host} style={{ height: `${state.layout.editor * 100}%` }} />
      <Splitter axis="y" label="Resize the editor and its results"
        onStart={() => { split.current = { start: host.current?.offsetHeight ?? 0, height: host.current?.parentElement?.offsetHeight ?? 0 }; }}
        onMove={(d) => state.setLayout({ editor: editorShare(split.current.start + d, split.current.height) }, false)}
        onEnd={() => { state.setLayout({}, true); view.current?.requestMeasure(); }} />
      <div class="results">
        {results.length > 0 && (
          <ul class="run-notes" aria-label="Run results">
            {results.map((n, i) => (
              <li key={i} class={n.ok ? 'ok' : 'error'} aria-current={i === shown ? 'true' : undefined}>
                {n.error ? <ErrorMessage error={n.error} lead={n.head ? `${n.head} — ` : ''} /> : n.text}
                {n.connect && connection && <> <button class="small connect-tab" onClick={() => void state.connect(connection)}>Connect</button></>}
                {n.at && <button class="link error-at" onClick={() => showSpot(n.at!)} title="Put the cursor where the error is">line {n.at.line}, column {n.at.column}</button>}
                {n.columns && n.columns.length > 0 && results.length > 1 && i !== shown && <button class="link show-rows" onClick={() => { setSelected(null); setShown(i); }}>show rows</button>}
              </li>
            ))}
          </ul>
        )}
        {plan ? <PlanView plan={plan} />
          : live && live.columns.length > 0 ? <Grid label="Query results" columns={live.columns} count={live.count} row={(i) => live.rows.get(i)} version={stream.version} />
          : result?.columns && result.columns.length > 0 && result.rows ? (() => {
            // MongoDB's cells are shown relaxed (a date before 1970 as its date too); the
            // documents and their edits keep the cells as they came.
            const mongo = connection?.type === 'mongodb';
            const rowAt = (i: number) => { const r = result.rows!.get(i); return mongo && r ? r.map((v) => (v === undefined ? v : relaxedValue(v))) as typeof r : r; };
            // A SQL result of one table's rows is edited as that table is; any other shows
            // no key mark, which would promise an edit that cannot follow.
            const columns = result.columns!;
            const own = !mongo && connection && tab.connectionId && resultTable(columns) ? tab.connectionId : null;
            const onEdit = own && connection ? async (index: number, col: number, text: string) => {
              try {
                const row = result.rows!.get(index);
                const saved = await saveResultCell(state.api, connection.type, own, database ?? '', columns, row, col, text);
                if (saved.kind === 'refused') { state.notify(saved.message, true); return false; }
                if (saved.kind === 'none') { state.notify('No row was changed: it may have been changed or deleted elsewhere. Run the query again to see it as it is.', true); return false; }
                if (saved.kind === 'saved') {
                  for (const [i, cell] of saved.cells) result.rows!.set(index, i, cell);
                  setEdits((n) => n + 1);
                  const note = saveNote(saved.column, saved.answer);
                  state.notify(note ?? `Saved ${saved.column}`);
                }
                return true;
              } catch (e) { state.notify(errorText(e), true); return false; }
            } : undefined;
            const grid = <Grid key={shown} label="Query results" columns={own ? editableColumns(columns) : columns} count={result.count ?? 0} row={rowAt} selected={selected} onSelect={setSelected} version={(shown ?? 0) + edits}
              keyMarks={mongo || !!own} onEdit={onEdit} onEditRefused={mongo || own ? undefined : () => state.notify(READ_ONLY_RESULT)}
              copyText={(text) => state.api.copyText(text).catch((e) => state.notify(errorText(e), true))} />;
            return connection?.type === 'mongodb' && tab.connectionId && result.read && result.statement
              ? <DocumentResults key={`${shown}:${result.statement}`} state={state} connectionId={tab.connectionId} sessionId={tab.id} statement={result.statement} columns={result.columns} count={result.count ?? 0} row={(i) => result.rows!.get(i)} grid={grid}
                fields={(i) => result.rowFields?.get(i) ?? null} />
              : grid;
          })() : null}
        <div class="statusbar" role="status">
          {live && <span>Running… {countText(live.count, 'row')}</span>}
          {!live && running && <span>Running…</span>}
          {!running && result?.columns && result.columns.length > 0 && (
            <span>
              {countText(result.count ?? 0, 'row')}{result.elapsedMs !== undefined ? ` in ${result.elapsedMs ?? 0} ms` : ''}
              {result.autoLimitApplied ? ` · auto-limit ${result.autoLimitApplied} applied` : ''}
              {result.autoLimitApplied && result.statement && (result.count ?? 0) >= result.autoLimitApplied
                ? <> · <button class="link fetch-all" onClick={() => fetchAll(shown!)}>{countText(result.count ?? 0, 'row')} shown — fetch all</button></> : null}
            </span>
          )}
          {/* Export runs the statement again, so only a read is offered. */}
          {!running && result?.read && result.statement && tab.connectionId && result.columns && result.columns.length > 0
            && <ExportResultButton state={state} connectionId={tab.connectionId} database={tab.database} query={result.statement} />}
          {!running && result && !result.ok && <span class="error">{result.error?.message ?? result.text}</span>}
          <span class="spacer" />
          <CurrentPlace state={state} connectionId={tab.connectionId ?? null} database={picksDatabase ? tab.database : null} version={running ? 'running' : results.length} />
        </div>
      </div>
    </section>
  );
}

function PlanTree(props: { node: PlanNode; root: PlanNode }) {
  const { node, root } = props;
  const facts = planFacts(node, root);
  const text = planFactText(facts);
  return (
    <li class="plan-node">
      <div class="plan-line">
        <span class="plan-share" aria-hidden="true"><span style={{ width: `${Math.round((facts.share ?? 0) * 100)}%` }} /></span>
        <strong class="plan-label">{node.label}</strong>
        {node.detail && <span class="plan-detail">{node.detail}</span>}
        {text.length > 0 && <span class={'plan-facts' + (facts.misestimate !== null ? ' misestimate' : '')}>{text.join(' · ')}</span>}
      </div>
      {node.children && node.children.length > 0 && <ul>{node.children.map((c, i) => <PlanTree key={i} node={c} root={root} />)}</ul>}
    </li>
  );
}

function PlanView(props: { plan: ExplainResult }) {
  const [raw, setRaw] = useState(!props.plan.tree);
  return (
    <div class="plan" aria-label="Query plan">
      {props.plan.tree && <button class="small plan-raw-toggle" aria-pressed={raw} onClick={() => setRaw(!raw)}>{raw ? 'Plan tree' : 'Raw plan'}</button>}
      {raw ? <pre class="ddl plan-raw">{props.plan.raw}</pre> : <ul class="plan-tree"><PlanTree node={props.plan.tree!} root={props.plan.tree!} /></ul>}
    </div>
  );
}
