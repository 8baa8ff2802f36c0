// A MongoDB tab's results: documents as an expandable tree, the grid, or raw Extended
// JSON, and a document edited and written back through the core.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { Cell, ResultColumn } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog } from '../../shared/dialogs/Dialog';
import type { AppState } from '../../app/state';
import { Doc, RowFields, collectionOf, findByIdStatement, leafText, parseEdited, replaceStatement, rowsToDocuments, summary } from './documents';

const SHOWN = 500;

export type ResultMode = 'tree' | 'grid' | 'json';

function Node(props: { name: string; value: unknown; depth: number }) {
  const leaf = leafText(props.value);
  if (leaf !== null) return <li class="doc-leaf"><span class="doc-key">{props.name}</span>: <span class="doc-value mono">{leaf}</span></li>;
  const entries = Array.isArray(props.value) ? props.value.map((v, i) => [String(i), v] as const) : Object.entries(props.value as Doc);
  return (
    <li>
      <details open={props.depth < 1}>
        <summary><span class="doc-key">{props.name}</span> <span class="muted">{summary(props.value)}</span></summary>
        <ul class="doc-tree">{entries.map(([k, v]) => <Node key={k} name={k} value={v} depth={props.depth + 1} />)}</ul>
      </details>
    </li>
  );
}

export function DocumentResults(props: {
  state: AppState; connectionId: string; sessionId: string; statement: string; columns: ResultColumn[]; count: number;
  /// The database the documents were read from, when not the session's own.
  database?: string;
  /// Which fields each row holds, when the result says (see `rowsToDocuments`): the
  /// result's list, true for every row whole, or per row (null: the row is whole).
  fields?: RowFields | true | ((i: number) => number[] | null);
  row: (i: number) => Cell[] | undefined; grid: ComponentChildren;
  /// The view shown, when the caller keeps it across new results (a filter applied).
  mode?: ResultMode; onMode?: (mode: ResultMode) => void;
}) {
  const [ownMode, setOwnMode] = useState<ResultMode>('tree');
  const mode = props.mode ?? ownMode;
  const setMode = props.onMode ?? setOwnMode;
  const [editing, setEditing] = useState<{ index: number; doc: Doc; text: string; error: string | null } | null>(null);
  const [edited, setEdited] = useState<Map<number, Doc>>(new Map());
  const n = Math.min(props.count, SHOWN);
  const rows: Cell[][] = [];
  for (let i = 0; i < n; i++) rows.push(props.row(i) ?? []);
  const given = props.fields;
  const fields = typeof given === 'function' ? rows.map((_, i) => given(i)) : given;
  const docs = rowsToDocuments(props.columns, rows, fields).map((d, i) => edited.get(i) ?? d);
  const collection = collectionOf(props.statement);

  const where = { sessionId: props.sessionId, ...(props.database ? { database: props.database } : {}) };
  // A list cannot tell a stored null from a field the document lacks, and a query's
  // results come in relaxed form (36 for a NumberInt): the edit starts only from the
  // document read again on its own, canonical, in its stored field order, nulls kept,
  // so writing it back loses nothing and changes no type.
  const edit = async (index: number, listed: Doc) => {
    let doc: Doc | undefined;
    try {
      const r = await props.state.api.execute(props.connectionId, findByIdStatement(collection!, listed._id), where);
      [doc] = rowsToDocuments(r.columns, r.rows, r.rowFields ?? true);
    } catch (e) {
      props.state.notify(`The document could not be read again to edit it: ${errorText(e)}`, true);
      return;
    }
    if (!doc) {
      props.state.notify('The document is no longer in the collection; read the documents again to see what is stored.', true);
      return;
    }
    setEdited(new Map(edited).set(index, doc));
    setEditing({ index, doc, text: JSON.stringify(doc, null, 2), error: null });
  };

  const save = async () => {
    if (!editing || !collection) return;
    try {
      const doc = parseEdited(editing.text, editing.doc);
      await props.state.api.execute(props.connectionId, replaceStatement(collection, doc), { ...where, saveToHistory: true, userAuthored: true });
      setEdited(new Map(edited).set(editing.index, doc));
      setEditing(null);
      props.state.notify('Document saved');
    } catch (e) {
      setEditing({ ...editing, error: errorText(e) });
    }
  };

  return (
    <div class="doc-results">
      <div class="toolbar" role="tablist" aria-label="Result view">
        {(['tree', 'grid', 'json'] as const).map((m) => (
          <button key={m} role="tab" aria-selected={mode === m} class={mode === m ? 'primary small' : 'small'} onClick={() => setMode(m)}>
            {m === 'tree' ? 'Documents' : m === 'grid' ? 'Grid' : 'Extended JSON'}
          </button>
        ))}
        {props.count > SHOWN && mode !== 'grid' && <span class="muted">the first {SHOWN} documents</span>}
      </div>
      {mode === 'grid' ? props.grid : mode === 'json' ? (
        <pre class="ddl doc-json" aria-label="Extended JSON">{docs.map((d) => JSON.stringify(d, null, 2)).join('\n')}</pre>
      ) : (
        <ol class="doc-list" aria-label="Documents">
          {docs.map((d, i) => (
            <li key={i} class="document" data-id={leafText(d._id) ?? ''}>
              <div class="doc-head">
                <span class="mono">{leafText(d._id) ?? `#${i + 1}`}</span>
                <span class="spacer" />
                {collection && '_id' in d && <button class="small" onClick={() => void edit(i, d)}>Edit</button>}
              </div>
              <ul class="doc-tree">{Object.entries(d).filter(([k]) => k !== '_id').map(([k, v]) => <Node key={k} name={k} value={v} depth={0} />)}</ul>
            </li>
          ))}
        </ol>
      )}
      {editing && (
        <Dialog wide title={`Edit document in ${collection}`} onClose={() => setEditing(null)}>
          <p class="hint">Extended JSON; the document is written back whole with replaceOne.</p>
          <textarea aria-label="Document" class="mono" rows={16} value={editing.text} onInput={(e) => setEditing({ ...editing, text: (e.target as HTMLTextAreaElement).value, error: null })} />
          {editing.error && <div class="field-error" role="alert">{editing.error}</div>}
          <div class="buttons"><span class="spacer" />
            <button onClick={() => setEditing(null)}>Cancel</button>
            <button class="primary" onClick={() => void save()}>Save</button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
