// One table: its rows streamed in (first rows shown before the rest), or paged when
// sorted or filtered; cell edits, inserts and deletes; its structure.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ApplyChangesResult, Cell, Connection, FilterOperator, QueryResult, ResultColumn, SortCondition } from '../../client/api';
import { readableLine } from '../../shared/errors';
import { Grid } from '../../shared/grid/Grid';
import { countText, formatCount } from '../../shared/format';
import { useStream } from '../../shared/grid/useStream';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { OPEN_TABLE_ROW_LIMIT, qualified, quoteIdent } from '../../shared/sql';
import type { AppState, TableFilter } from '../../app/state';
import { loadTableStructure } from '../browser/details';
import { gridCalls, GridCalls } from './gridTable';
import { buildConditions, FilterRow, filterRowFor, needsValue, OPERATORS, parseSavedFilters, serializeFilters, toggleSort } from './filters';
import { ForeignKey, Reference, referenceAt, referenceFilters } from './references';
import { countIsExact, findLastPage, guessLastPage, pageCount, RowTotal, totalAfterPage, totalText } from './paging';
import { cellsAfterSave, deleteNote, MUTATION_NOTE, saveNote, saveOutcome } from './storedRow';
import { tableWidthKey } from '../../shared/grid/keptWidths';
import { editedCell } from '../../shared/grid/cellEdit';

const PAGE_SIZES = [100, 500, 1000, 5000];

/// A row's primary key as rows_update/rows_delete take it; null when the table has none.
export function primaryKeyOf(columns: ResultColumn[], row: Cell[] | undefined): Record<string, Cell> | null {
  if (!row) return null;
  const key: Record<string, Cell> = {};
  let any = false;
  columns.forEach((c, i) => {
    if (c.primaryKey) {
      key[c.name] = row[i];
      any = true;
    }
  });
  return any ? key : null;
}

/// Where the row with this primary key now sits among `count` rows, from `from` on; -1
/// when it is not (yet) among them. Key cells compare by value, whatever their type.
export function indexOfKey(columns: ResultColumn[], key: Record<string, Cell>, count: number, rowAt: (i: number) => Cell[] | undefined, from = 0): number {
  const at = columns.map((c, i) => (c.primaryKey ? i : -1)).filter((i) => i >= 0);
  if (at.length === 0) return -1;
  const wanted = at.map((i) => JSON.stringify(key[columns[i].name] ?? null));
  for (let r = from; r < count; r++) {
    const row = rowAt(r);
    if (row && at.every((i, k) => JSON.stringify(row[i] ?? null) === wanted[k])) return r;
  }
  return -1;
}

/// The core counts pages from 1 (0 means the first too); the view counts from 0.
export function corePage(index: number): number {
  return index + 1;
}

/// Whether a page after this one can hold rows: not when this one came back short,
/// nor once the page after it was found empty.
export function hasNextPage(size: number, rowsInPage: number, endSeen: boolean): boolean {
  return !endSeen && rowsInPage >= size;
}

/// "Delete the row id = 3?": the prompt names the row by its key.
export function deletePrompt(table: string, key: Record<string, Cell>): string {
  const parts = Object.entries(key).map(([k, v]) => `${k} = ${v === null ? 'NULL' : typeof v === 'object' ? JSON.stringify(v) : String(v)}`);
  return `Delete the row of ${table} where ${parts.join(' and ')}?`;
}

/// The editor's text as a value: the word NULL alone means SQL NULL.
export function editedValue(text: string): Cell {
  return text === 'NULL' ? null : text;
}

export function TableView(props: { state: AppState; connection: Connection; database: string; table: string; schema: string | null; tableType: string; filter?: TableFilter }) {
  const { state, connection, database, table } = props;
  const api = state.api;
  const stream = useStream(api);
  const grid = useMemo(() => gridCalls(api, connection.type, connection.id, database, { name: table, schema: props.schema }),
    [api, connection.type, connection.id, database, table, props.schema]);
  const [paged, setPaged] = useState<QueryResult | null>(null);
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState(500);
  const [sorts, setSorts] = useState<SortCondition[]>([]);
  const [filters, setFilters] = useState<FilterRow[]>([]);
  const [applied, setApplied] = useState<FilterRow[]>([]);
  const [showFilters, setShowFilters] = useState(false);
  const [selected, setSelected] = useState<number | null>(null);
  // After a row is added the rows load again: the selection goes to where its row is then
  // (by key), not to the row number it had. `scanned`: rows already looked through.
  const follow = useRef<{ key: Record<string, Cell>; scanned: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [modal, setModal] = useState<'insert' | 'structure' | null>(null);
  const [pagedVersion, setPagedVersion] = useState(0);
  const [endSeen, setEndSeen] = useState(false);
  // The paged rows' total: the table's count while nothing filters them, else only what the pages told.
  const [total, setTotal] = useState<RowTotal | null>(null);
  // The most rows the pages shown so far prove the table holds.
  const seenRows = useRef(0);
  // Pages asked for, so an answer to an earlier ask (another sort, a page clicked past) is dropped.
  const pageAsk = useRef(0);
  const totalAsk = useRef(0);
  const readOnly = connection.readOnly || !!connection.config.readonly;
  const isView = props.tableType.toLowerCase() !== 'table';
  const widthKey = tableWidthKey(connection.id, database, props.schema, table);

  const usePaging = sorts.length > 0 || applied.some((f) => f.enabled);
  const columns: ResultColumn[] = usePaging ? paged?.columns ?? stream.state?.columns ?? [] : stream.state?.columns ?? [];

  const openStream = () => {
    pageAsk.current++;
    setPaged(null);
    const { query, options } = grid.open();
    stream.start(connection.id, query, options);
  };

  const conditionsFor = (f: FilterRow[]) => {
    const names = (paged?.columns ?? stream.state?.columns ?? []).map((c) => c.name);
    return buildConditions(f, names.length ? names : f.map((r) => r.column));
  };

  // The table's own count, asked afresh when the rows paged change; a filter makes it no total of theirs.
  const askTotal = (f: FilterRow[]) => {
    setTotal(null);
    seenRows.current = 0;
    const asked = ++totalAsk.current;
    if (f.some((r) => r.enabled)) return;
    const exact = countIsExact(connection.type);
    grid.estimatedCount(connection.config.database ?? null).then((n) => {
      // A count asked before the rows changed again (a filter since) is not theirs.
      if (n === null || n < 0 || asked !== totalAsk.current) return;
      // What the pages told meanwhile stands; a count below the rows seen is wrong.
      setTotal((t) => (t?.exact || n < seenRows.current ? t : { count: n, exact }));
    }, () => {});
  };

  /// `fresh`: the rows paged changed (sort, filter, size, refresh), so their total is asked again.
  const loadPage = async (p: number, s = sorts, f = applied, size = pageSize, fresh = true) => {
    const built = conditionsFor(f);
    if (!built.ok) { setError(built.error); return; }
    setLoading(true);
    if (fresh) askTotal(f);
    const asked = ++pageAsk.current;
    try {
      const result = await grid.rows(corePage(p), size, built.conditions, s);
      if (asked !== pageAsk.current) return;
      // A full last page is known as last only once the one after it comes back empty: stay on it.
      if (p > page && p > 0 && result.rows.length === 0) {
        setEndSeen(true);
        setTotal({ count: p * size, exact: true });
        return;
      }
      setEndSeen(false);
      seenRows.current = Math.max(seenRows.current, p * size + result.rows.length);
      setTotal((t) => totalAfterPage(t, p, size, result.rows.length));
      setPaged(result);
      setPage(p);
      setError(null);
      setPagedVersion((n) => n + 1);
    } catch (e) {
      if (asked === pageAsk.current) setError(readableLine(e));
    } finally {
      if (asked === pageAsk.current) setLoading(false);
    }
  };

  // Opened on a referenced row: those filter rows, not the saved ones, and given anew
  // when the open tab is asked for another row.
  const showFiltered = (rows: FilterRow[]) => {
    setFilters(rows);
    setApplied(rows);
    setShowFilters(true);
    setSelected(null);
    void loadPage(0, sorts, rows);
  };
  const [shownFilter, setShownFilter] = useState(props.filter?.seq ?? 0);
  useEffect(() => {
    if (props.filter && props.filter.seq !== shownFilter) { setShownFilter(props.filter.seq); showFiltered(props.filter.rows); }
  }, [props.filter?.seq]);

  const [foreignKeys, setForeignKeys] = useState<ForeignKey[]>([]);
  useEffect(() => {
    if (!isView) loadTableStructure(api, connection.id, database, { name: table, schema: props.schema }, connection.type)
      .then((st) => setForeignKeys(st.data.foreignKeys ?? []), () => {});
    if (props.filter) { showFiltered(props.filter.rows); return; }
    openStream();
    grid.savedFilters().then((saved) => {
      const rows = parseSavedFilters(saved?.filters);
      if (rows.length > 0) {
        setFilters(rows);
        setShowFilters(saved?.show_filters ?? true);
      }
    }, () => {});
  }, []);

  const reload = () => (usePaging ? loadPage(page) : openStream());

  // Last: the page the total points at, then up or down until real rows end there.
  const lastPage = async () => {
    const built = conditionsFor(applied);
    if (!built.ok) { setError(built.error); return; }
    setLoading(true);
    const asked = ++pageAsk.current;
    try {
      const found = await findLastPage((q) => grid.rows(corePage(q), pageSize, built.conditions, sorts), (r) => r.rows.length, pageSize, guessLastPage(total, pageSize));
      if (asked !== pageAsk.current) return;
      setPaged(found.result);
      setPage(found.page);
      setEndSeen(true);
      setTotal({ count: found.page * pageSize + found.result.rows.length, exact: true });
      setError(null);
      setSelected(null);
      setPagedVersion((n) => n + 1);
    } catch (e) {
      if (asked === pageAsk.current) setError(readableLine(e));
    } finally {
      if (asked === pageAsk.current) setLoading(false);
    }
  };
  const pages = total ? pageCount(total.count, pageSize) : null;
  const onLastPage = !paged || endSeen || paged.rows.length < pageSize || (!!total?.exact && page >= pages! - 1);

  const rowAt = (i: number) => (usePaging ? paged?.rows[i] : stream.state?.rows.get(i));
  const count = usePaging ? paged?.rows.length ?? 0 : stream.state?.count ?? 0;

  const onSort = (column: string, additive: boolean) => {
    const next = toggleSort(sorts, column, additive);
    setSorts(next);
    setSelected(null);
    if (next.length === 0 && !applied.some((f) => f.enabled)) openStream();
    else void loadPage(0, next);
  };

  const applyFilters = (rows: FilterRow[] = filters) => {
    const names = columns.map((c) => c.name);
    const built = buildConditions(rows, names);
    if (!built.ok) { setError(built.error); return; }
    setApplied(rows);
    setSelected(null);
    if (!rows.some((f) => f.enabled) && sorts.length === 0) openStream();
    else void loadPage(0, sorts, rows);
  };

  const saveFilters = async () => {
    const saved = serializeFilters(filters);
    if (!saved.ok) { setError(saved.error); return; }
    try {
      await grid.saveFilters(saved.text, showFilters);
      state.notify('Filters saved for this table');
    } catch (e) { setError(readableLine(e)); }
  };

  const onEdit = async (index: number, col: number, text: string): Promise<boolean> => {
    const row = rowAt(index);
    const key = primaryKeyOf(columns, row);
    if (!key) { setError('This table has no primary key, so its rows cannot be edited here.'); return false; }
    const column = columns[col].name;
    // SQLite keeps a storage class per cell, so a number edited into a number stays one.
    const value = editedCell(row?.[col], text, connection.type === 'sqlite');
    if (value === undefined) return true;
    try {
      const answer = await grid.update(key, { [column]: value });
      const outcome = saveOutcome(answer);
      if (outcome === 'none') {
        setError('No row was changed: it may have been changed or deleted elsewhere. Refresh to see the table as it is.');
        return false;
      }
      for (const [i, cell] of cellsAfterSave(columns, col, value, answer)) {
        if (usePaging) { if (row) row[i] = cell; } else stream.state?.rows.set(index, i, cell);
      }
      setError(null);
      setNote(outcome === 'mutation' ? MUTATION_NOTE : saveNote(column, answer));
      if (usePaging) setPagedVersion((n) => n + 1);
      state.notify(outcome === 'mutation' ? `Sent ${column} as a mutation` : `Saved ${column}`);
      return true;
    } catch (e) {
      setError(readableLine(e));
      return false;
    }
  };

  const deleteSelected = async () => {
    if (selected === null) return;
    const key = primaryKeyOf(columns, rowAt(selected));
    if (!key) { setError('This table has no primary key, so its rows cannot be deleted here.'); return; }
    if (!confirm(deletePrompt(props.schema ? `${props.schema}.${table}` : table, key))) return;
    try {
      const answer = await grid.remove(key);
      setSelected(null);
      setError(null);
      setNote(deleteNote(answer));
      reload();
    } catch (e) {
      setError(readableLine(e));
    }
  };

  const openReference = async (ref: Reference) => {
    let rows = referenceFilters(ref);
    if (!rows) {
      try {
        const st = await loadTableStructure(api, connection.id, database, { name: ref.table, schema: ref.schema }, connection.type);
        rows = referenceFilters(ref, st.data.columns.filter((c) => c.isPrimaryKey).map((c) => c.name));
      } catch (e) { setError(readableLine(e)); return; }
    }
    if (!rows) { setError(`The foreign key does not say which columns of ${ref.table} it references.`); return; }
    state.openTable(connection.id, database, ref.table, 'table', ref.schema, rows);
  };

  useEffect(() => {
    const f = follow.current;
    if (!f) return;
    const loaded = usePaging ? !loading && !!paged : stream.state?.phase !== 'running';
    const at = indexOfKey(columns, f.key, count, rowAt, f.scanned);
    if (at >= 0) { follow.current = null; setSelected(at); return; }
    f.scanned = count;
    if (loaded) follow.current = null;  // no longer among the rows shown
  }, [stream.version, stream.state?.phase, pagedVersion, loading]);

  /// The rows load again after an insert; the selected row stays selected wherever it lands.
  const reloadFollowing = () => {
    const key = selected !== null ? primaryKeyOf(columns, rowAt(selected)) : null;
    follow.current = key ? { key, scanned: 0 } : null;
    setSelected(null);
    void reload();
  };

  const s = stream.state;
  const status = usePaging
    ? loading ? 'Loading…' : paged ? `Page ${page + 1} · ${countText(paged.rows.length, 'row')}${endSeen ? ' · last page' : ''}` : ''
    : !s ? '' : s.phase === 'running' ? `Loading… ${countText(s.count, 'row')}` : s.phase === 'done' ? `${countText(s.count, 'row')}${s.count >= OPEN_TABLE_ROW_LIMIT ? ' (row limit reached)' : ''} · ${s.elapsedMs ?? 0} ms` : s.error ?? '';

  return (
    <section class="doc table-view" aria-label={`Table ${table}`}>
      <div class="toolbar">
        <strong>{database} · {props.schema ? `${props.schema}.${table}` : table}</strong>
        {readOnly && <span class="badge">read-only connection</span>}
        <span class="spacer" />
        <button onClick={() => setShowFilters(!showFilters)} aria-pressed={showFilters}>Filters{applied.some((f) => f.enabled) ? ' •' : ''}</button>
        <button onClick={reload}>Refresh</button>
        {!isView && <button onClick={() => setModal('insert')}>Add row</button>}
        {!isView && <button disabled={selected === null} onClick={deleteSelected}>Delete row</button>}
        {!isView && <button onClick={() => setModal('structure')}>Structure</button>}
        {s?.phase === 'running' && !usePaging && <button onClick={() => stream.cancel()}>Stop</button>}
      </div>
      {showFilters && (
        <div class="filters" role="group" aria-label="Filters">
          {filters.map((f, i) => (
            <div class="filter-row" key={i}>
              <input type="checkbox" aria-label="Use this filter" checked={f.enabled} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, enabled: (e.target as HTMLInputElement).checked } : x)))} />
              <select aria-label="Column" value={f.column} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, column: (e.target as HTMLSelectElement).value } : x)))}>
                {columns.map((c) => <option value={c.name}>{c.name}</option>)}
              </select>
              <select aria-label="Operator" value={f.operator} onChange={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, operator: (e.target as HTMLSelectElement).value as FilterOperator } : x)))}>
                {OPERATORS.map((o) => <option value={o}>{o}</option>)}
              </select>
              {needsValue(f.operator) && (
                <input aria-label="Value" placeholder={f.operator.includes('IN') ? 'a, b, c' : 'value'} value={f.value}
                  onInput={(e) => setFilters(filters.map((x, j) => (j === i ? { ...x, value: (e.target as HTMLInputElement).value } : x)))}
                  onKeyDown={(e) => {
                    if (e.key !== 'Enter') return;
                    const next = filters.map((x, j) => (j === i ? { ...x, value: (e.target as HTMLInputElement).value } : x));
                    setFilters(next);
                    applyFilters(next);
                  }} />
              )}
              <button class="icon" aria-label="Remove filter" onClick={() => setFilters(filters.filter((_, j) => j !== i))}>✕</button>
            </div>
          ))}
          <div class="filter-actions">
            <button onClick={() => setFilters([...filters, { column: columns[0]?.name ?? '', operator: '=', value: '', enabled: true }])} disabled={columns.length === 0}>Add filter</button>
            <button class="primary" onClick={() => applyFilters()}>Apply</button>
            <button onClick={saveFilters}>Save filters</button>
            <button onClick={() => { setFilters([]); setApplied([]); void grid.clearFilters().catch(() => {}); if (sorts.length === 0) openStream(); else void loadPage(0, sorts, []); }}>Clear</button>
          </div>
        </div>
      )}
      {error && <div class="banner error" role="alert">{error}<button class="icon" aria-label="Dismiss" onClick={() => setError(null)}>✕</button></div>}
      {note && <div class="banner warning" role="status">{note}<button class="icon" aria-label="Dismiss" onClick={() => setNote(null)}>✕</button></div>}
      <Grid
        label={`Rows of ${table}`}
        columns={columns}
        count={count}
        row={rowAt}
        sorts={sorts}
        onSort={onSort}
        selected={selected}
        onSelect={setSelected}
        onEdit={isView ? undefined : onEdit}
        version={usePaging ? pagedVersion : stream.version}
        copyText={(text) => api.copyText(text).catch((e) => state.notify(readableLine(e), true))}
        tableName={qualified(connection.type, table, props.schema)}
        quoteIdent={(n) => quoteIdent(connection.type, n)}
        keptWidths={state.columnWidths(widthKey)}
        onWidths={(w) => state.keepColumnWidths(widthKey, w)}
        reference={(r, c) => {
          const ref = referenceAt(foreignKeys, columns, rowAt(r), c, props.schema);
          return ref ? { table: ref.table, open: () => void openReference(ref) } : null;
        }}
        onFilterBy={(column, value) => {
          const next = [...filters, filterRowFor(column, value)];
          setFilters(next);
          setShowFilters(true);
          applyFilters(next);
        }}
      />
      <div class="statusbar" role="status" data-first-rows-ms={s?.firstRowsMs ?? undefined} data-ended-ms={s?.endedMs ?? undefined}>
        <span>{status}</span>
        {usePaging && total && (
          <span class="row-total" title={total.exact ? undefined : 'The engine\'s estimate; Last counts the rows exactly'}>
            · {totalText(total)} · {total.exact ? '' : '≈ '}{formatCount(pages!)} {pages === 1 ? 'page' : 'pages'}
          </span>
        )}
        <span class="spacer" />
        {usePaging && (
          <>
            <label>Rows per page <select value={pageSize} onChange={(e) => { const n = Number((e.target as HTMLSelectElement).value); setPageSize(n); void loadPage(0, sorts, applied, n); }}>
              {PAGE_SIZES.map((n) => <option value={n}>{n}</option>)}
            </select></label>
            <button disabled={page === 0 || loading} onClick={() => loadPage(0, sorts, applied, pageSize, false)} title="First page">First</button>
            <button disabled={page === 0 || loading} onClick={() => loadPage(page - 1, sorts, applied, pageSize, false)}>Previous</button>
            <button disabled={loading || onLastPage || !hasNextPage(pageSize, paged!.rows.length, endSeen)} onClick={() => loadPage(page + 1, sorts, applied, pageSize, false)}>Next</button>
            <button disabled={loading || onLastPage} onClick={() => void lastPage()} title="Last page">Last</button>
          </>
        )}
        {!usePaging && <span class="muted">Double-click a cell to edit · type NULL for no value</span>}
      </div>
      {modal === 'insert' && <InsertDialog grid={grid} table={table} columns={columns} onDone={() => { setModal(null); reloadFollowing(); }} onClose={() => setModal(null)} />}
      {modal === 'structure' && <StructureDialog state={state} grid={grid} connection={connection} database={database} table={table} schema={props.schema} onClose={() => setModal(null)} onApplied={() => { openStream(); }} />}
    </section>
  );
}

function InsertDialog(props: { grid: GridCalls; table: string; columns: ResultColumn[]; onDone: () => void; onClose: () => void }) {
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState('');
  const save = async (e: Event) => {
    e.preventDefault();
    const data: Record<string, Cell> = {};
    for (const [k, v] of Object.entries(values)) if (v !== '') data[k] = editedValue(v);
    try {
      await props.grid.insert(data);
      props.onDone();
    } catch (err) {
      setError(readableLine(err));
    }
  };
  return (
    <Dialog title={`Add a row to ${props.table}`} onClose={props.onClose}>
      <form class="form" onSubmit={save}>
        {props.columns.map((c) => (
          <Field label={`${c.name} (${c.type || 'any'})`} key={c.name}>
            <input name={c.name} placeholder="empty: the column's default" value={values[c.name] ?? ''} onInput={(e) => setValues({ ...values, [c.name]: (e.target as HTMLInputElement).value })} />
          </Field>
        ))}
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons"><span class="spacer" /><button type="button" onClick={props.onClose}>Cancel</button><button class="primary" type="submit">Insert</button></div>
      </form>
    </Dialog>
  );
}

function StructureDialog(props: { state: AppState; grid: GridCalls; connection: Connection; database: string; table: string; schema: string | null; onClose: () => void; onApplied: () => void }) {
  const { state, connection, database, table } = props;
  const [structure, setStructure] = useState<Awaited<ReturnType<typeof state.api.structure>> | null>(null);
  const [col, setCol] = useState({ name: '', type: 'TEXT', nullable: true, defaultValue: '' });
  const [drops, setDrops] = useState<string[]>([]);
  const [preview, setPreview] = useState<string | null>(null);
  const [result, setResult] = useState<ApplyChangesResult | null>(null);
  const [error, setError] = useState('');
  useEffect(() => { loadTableStructure(state.api, connection.id, database, { name: table, schema: props.schema }, connection.type).then(setStructure, (e) => setError(readableLine(e))); }, []);
  const statements = useMemo(() => {
    const out: string[] = [];
    if (col.name.trim()) out.push(props.grid.addColumn({ ...col, name: col.name.trim() }));
    for (const d of drops) out.push(props.grid.dropColumn(d));
    return out;
  }, [col, drops]);
  const apply = async () => {
    const list = (preview ?? statements.join(';\n')).split(/;\s*\n/).map((s) => s.trim().replace(/;$/, '')).filter(Boolean);
    try {
      const r = await props.grid.applyStructure(list);
      setResult(r);
      if (r.success) props.onApplied();
    } catch (e) {
      setError(readableLine(e));
    }
  };
  return (
    <Dialog title={`Structure of ${table}`} onClose={props.onClose} wide>
      {structure && (
        <table class="plain">
          <thead><tr><th>Column</th><th>Type</th><th>Null</th><th>Default</th><th>Drop</th></tr></thead>
          <tbody>
            {structure.data.columns.map((c) => (
              <tr key={c.name}><td>{c.isPrimaryKey ? <span class="pk">PK</span> : null} {c.name}</td><td>{c.dataType}</td><td>{c.nullable ? 'yes' : 'no'}</td><td>{c.defaultValue ?? ''}</td>
                <td><input type="checkbox" aria-label={`Drop ${c.name}`} checked={drops.includes(c.name)} onChange={(e) => { setPreview(null); setDrops((e.target as HTMLInputElement).checked ? [...drops, c.name] : drops.filter((d) => d !== c.name)); }} /></td></tr>
            ))}
          </tbody>
        </table>
      )}
      <h3>Add a column</h3>
      <div class="form-grid">
        <Field label="Name"><input name="newColumn" value={col.name} onInput={(e) => { setPreview(null); setCol({ ...col, name: (e.target as HTMLInputElement).value }); }} /></Field>
        <Field label="Type"><input name="newType" value={col.type} onInput={(e) => { setPreview(null); setCol({ ...col, type: (e.target as HTMLInputElement).value }); }} /></Field>
        <Field label="Default (SQL)"><input name="newDefault" value={col.defaultValue} onInput={(e) => { setPreview(null); setCol({ ...col, defaultValue: (e.target as HTMLInputElement).value }); }} /></Field>
        <label class="check"><input type="checkbox" checked={col.nullable} onChange={(e) => { setPreview(null); setCol({ ...col, nullable: (e.target as HTMLInputElement).checked }); }} /> Nullable</label>
      </div>
      <h3>Statements to run</h3>
      <textarea class="mono" rows={5} aria-label="Statements to run" value={preview ?? statements.map((s) => s + ';').join('\n')} onInput={(e) => setPreview((e.target as HTMLTextAreaElement).value)} />
      {result && (
        <p class={result.success ? 'ok' : 'error'} role="status">
          {result.success ? `Ran ${result.statementsExecuted} of ${result.statementsTotal} statements.`
            : `Statement ${(result.failedStatementIndex ?? 0) + 1} of ${result.statementsTotal} failed: ${result.error}. ${result.statementsExecuted} ran before it.`}
        </p>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      <div class="buttons"><span class="spacer" /><button onClick={props.onClose}>Close</button><button class="primary" disabled={statements.length === 0 && !preview} onClick={apply}>Apply</button></div>
    </Dialog>
  );
}
