// A MongoDB collection opened from the tree: its documents page by page in _id order,
// narrowed by a query document, each one editable, read from the database it is listed in.
import { useEffect, useMemo, useState } from 'preact/hooks';
import type { Connection, QueryResult } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { Grid } from '../../shared/grid/Grid';
import { RowStore } from '../../shared/grid/rowStore';
import { DocumentResults, ResultMode } from './DocumentResults';
import { browseStatement, countOf, countStatement, filterDocument, presentCells, relaxedValue } from './documents';

const SIZES = [10, 50, 200];

export function CollectionView(props: { state: AppState; connection: Connection; database: string; collection: string; sessionId: string }) {
  const { state, connection, database, collection } = props;
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(50);
  const [result, setResult] = useState<QueryResult | null>(null);
  const [total, setTotal] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  // The query document typed, and the one applied (checked) that the reads use.
  const [typed, setTyped] = useState('');
  const [filter, setFilter] = useState('{}');
  const [filterError, setFilterError] = useState<string | null>(null);
  // Kept here so that a filter applied or another page keeps the view the person chose.
  const [mode, setMode] = useState<ResultMode>('tree');
  const statement = browseStatement(collection, page, pageSize, filter);

  useEffect(() => {
    let live = true;
    setError(null);
    const options = { database, sessionId: props.sessionId };
    state.api.execute(connection.id, statement, options).then((r) => { if (live) setResult(r); }, (e) => { if (live) { setResult(null); setError(errorText(e)); } });
    state.api.execute(connection.id, countStatement(collection, filter), options).then((r) => { if (live) setTotal(countOf(r)); }, () => { if (live) setTotal(null); });
    return () => { live = false; };
  }, [statement, version]);

  const apply = () => {
    try {
      const checked = filterDocument(typed);
      setFilterError(null);
      setFilter(checked);
      setPage(0);
      // The same filter again reads again: the documents may have changed.
      if (checked === filter) setVersion(version + 1);
    } catch (e) {
      setFilterError((e as Error).message);
    }
  };

  // Missing fields are absent cells, stored nulls stay null. The grid shows the relaxed
  // form; the documents, and every edit, keep the canonical rows the core answered.
  const cells = useMemo(() => {
    const store = new RowStore();
    if (result) {
      const shown = presentCells(result.columns, result.rows, result.rowFields).map((row) => row.map((v) => (v === undefined ? v : relaxedValue(v))));
      store.append(shown as QueryResult['rows']);
    }
    return store;
  }, [result]);

  const shown = result?.rows.length ?? 0;
  const first = page * pageSize;
  const last = total === null ? shown === pageSize : first + shown >= total;
  return (
    <section class="doc collection-view" aria-label={`Collection ${collection}`}>
      <div class="toolbar">
        <strong>{database} · {collection}</strong>
        <button class="small" onClick={() => setVersion(version + 1)}>Refresh</button>
        <span class="spacer" />
        <span class="muted page-info">{shown === 0 ? 'No documents' : `${first + 1}–${first + shown}`}{total !== null ? ` of ${total}` : ''}</span>
        <button class="small" aria-label="Previous page" disabled={page === 0} onClick={() => setPage(page - 1)}>‹</button>
        <button class="small" aria-label="Next page" disabled={last} onClick={() => setPage(page + 1)}>›</button>
        <select name="collectionPageSize" aria-label="Documents per page" value={pageSize} onChange={(e) => { setPageSize(Number((e.target as HTMLSelectElement).value)); setPage(0); }}>
          {SIZES.map((n) => <option key={n} value={n}>{n} per page</option>)}
        </select>
      </div>
      <form class="toolbar collection-filter" onSubmit={(e) => { e.preventDefault(); apply(); }}>
        <label for={`filter-${props.sessionId}`}>Filter</label>
        <input id={`filter-${props.sessionId}`} name="collectionFilter" class="mono" aria-label="Filter documents by a query document"
          placeholder='{name: "Ada", age: {$gt: 30}}' value={typed} aria-invalid={filterError ? true : undefined}
          onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        <button class="small" type="submit">Apply</button>
        <button class="small" type="button" disabled={filter === '{}' && typed === ''} onClick={() => { setTyped(''); setFilterError(null); setFilter('{}'); setPage(0); }}>Clear</button>
      </form>
      {filterError && <div class="field-error" role="alert">{filterError}</div>}
      {error && <div class="banner error" role="alert">{error}</div>}
      {result && (
        <DocumentResults key={`${statement}:${version}`} state={state} connectionId={connection.id} sessionId={props.sessionId} database={database}
          statement={statement} columns={result.columns} count={result.rows.length} row={(i) => result.rows[i]} fields={result.rowFields ?? true}
          mode={mode} onMode={setMode}
          grid={<Grid label={`Documents of ${collection}`} columns={result.columns} count={cells.length} row={(i) => cells.get(i)} version={version}
            copyText={(text) => state.api.copyText(text).catch((e) => state.notify(errorText(e), true))} />} />
      )}
    </section>
  );
}
