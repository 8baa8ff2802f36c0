// A MongoDB collection opened from the tree: its documents page by page in _id order,
// each one editable, read from the database it is listed in.
import { useEffect, useState } from 'preact/hooks';
import type { Connection, QueryResult } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { DocumentResults } from './DocumentResults';
import { browseStatement, countOf, countStatement } from './documents';

const SIZES = [10, 50, 200];

export function CollectionView(props: { state: AppState; connection: Connection; database: string; collection: string; sessionId: string }) {
  const { state, connection, database, collection } = props;
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(50);
  const [result, setResult] = useState<QueryResult | null>(null);
  const [total, setTotal] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  const statement = browseStatement(collection, page, pageSize);

  useEffect(() => {
    let live = true;
    setError(null);
    const options = { database, sessionId: props.sessionId };
    state.api.execute(connection.id, statement, options).then((r) => { if (live) setResult(r); }, (e) => { if (live) setError(errorText(e)); });
    state.api.execute(connection.id, countStatement(collection), options).then((r) => { if (live) setTotal(countOf(r)); }, () => { if (live) setTotal(null); });
    return () => { live = false; };
  }, [statement, version]);

  const shown = result?.rows.length ?? 0;
  const first = page * pageSize;
  const last = total === null ? shown === pageSize : first + shown >= total;
  return (
    <section class="collection-view" aria-label={`Collection ${collection}`}>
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
      {error && <div class="banner error">{error}</div>}
      {result && (
        <DocumentResults key={`${statement}:${version}`} state={state} connectionId={connection.id} sessionId={props.sessionId} database={database}
          statement={statement} columns={result.columns} count={result.rows.length} row={(i) => result.rows[i]}
          grid={<table class="plain"><thead><tr>{result.columns.map((c) => <th key={c.name}>{c.name}</th>)}</tr></thead>
            <tbody>{result.rows.map((r, i) => <tr key={i} class="grid-row">{r.map((v, j) => <td key={j} class="mono">{typeof v === 'object' && v !== null ? JSON.stringify(v) : String(v ?? '')}</td>)}</tr>)}</tbody></table>} />
      )}
    </section>
  );
}
