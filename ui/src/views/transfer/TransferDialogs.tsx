// The export and import dialogs, and the menu entries that open them from a table,
// a database or a result grid.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Connection, ExportFormat } from '../../client/api';
import { errorText } from '../../client/bridge';
import { FileFactsLine, useFileFacts } from '../../shared/FileFacts';
import { ErrorMessage } from '../../shared/ErrorMessage';
import { ShowInFolder } from '../../shared/ShowInFolder';
import { wordsOf } from '../../shared/errors';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import { countText, formatCount } from '../../shared/format';
import type { AppState } from '../../app/state';
import {
  ExportChoices, ExportJob, ExportSource, FIRST_ERRORS, ImportChoices, ImportJob, SKIP, defaultExportChoices, defaultMapping, exportProgress, fraction,
  importFormatOf, mappingProblems, pathForFormat, previewTable, suggestedName, exportTitle,
} from './model';

export type TransferDialog =
  | { kind: 'export'; source: ExportSource; tables?: string[] }
  | { kind: 'import'; connectionId: string; database: string; table: string | null };

class TransferState {
  dialog: { key: number; d: TransferDialog } | null = null;
  private n = 0;
  constructor(readonly state: AppState) {}
  open(d: TransferDialog) { this.dialog = { key: ++this.n, d }; this.state.changed(); }
  close() { this.dialog = null; this.state.changed(); }
}
const transfers = new WeakMap<AppState, TransferState>();
export function transferOf(state: AppState): TransferState {
  let t = transfers.get(state);
  if (!t) { t = new TransferState(state); transfers.set(state, t); }
  return t;
}

/// A schema other than the engine's default goes with the table name.
function qualified(connection: Connection, table: string, schema: string | null) {
  if (!schema || schema === 'public' || schema === 'main' || schema === 'dbo') return table;
  return connection.type === 'mongodb' || connection.type === 'redis' ? table : `${schema}.${table}`;
}

export function TableTransferMenu(props: { state: AppState; connection: Connection; database: string; table: string; schema: string | null }) {
  const t = transferOf(props.state);
  const table = qualified(props.connection, props.table, props.schema);
  // Open, the menu shows what the button does: its tooltip would only cover the items.
  const [open, setOpen] = useState(false);
  return (
    <details class="menu transfer-menu" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary aria-label={`Export or import ${props.table}`} title={open ? undefined : 'Export or import'}>⇅</summary>
      <div class="menu-items">
        <button onClick={() => t.open({ kind: 'export', source: { kind: 'table', connectionId: props.connection.id, database: props.database, table } })}>Export table…</button>
        <button onClick={() => t.open({ kind: 'import', connectionId: props.connection.id, database: props.database, table })}>Import into table…</button>
      </div>
    </details>
  );
}

/// `tables`: the database's tables as the tree has them, or null while it has not read
/// them (the database not expanded): the entry then reads them itself.
export function DatabaseTransferMenu(props: { state: AppState; connection: Connection; database: string; tables: string[] | null }) {
  const t = transferOf(props.state);
  const source = { kind: 'database' as const, connectionId: props.connection.id, database: props.database };
  const [open, setOpen] = useState(false);
  const exportTables = async () => {
    let tables = props.tables;
    try {
      tables ??= (await props.state.api.tables(props.connection.id, props.database)).filter((x) => x.type.toLowerCase() === 'table').map((x) => x.name);
    } catch (e) {
      props.state.notify(`The tables of ${props.database} could not be read: ${errorText(e)}`, true);
      return;
    }
    if (tables.length === 0) props.state.notify(`${props.database} has no tables to export`, true);
    else t.open({ kind: 'export', source, tables });
  };
  return (
    <details class="menu transfer-menu" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary aria-label={`Export or import ${props.database}`} title={open ? undefined : 'Export or import'}>⇅</summary>
      <div class="menu-items">
        <button onClick={() => t.open({ kind: 'export', source })}>Export database as SQL…</button>
        <button disabled={props.tables?.length === 0} title={props.tables?.length === 0 ? `${props.database} has no tables` : undefined} onClick={() => void exportTables()}>Export every table to files…</button>
        <button onClick={() => t.open({ kind: 'import', connectionId: props.connection.id, database: props.database, table: null })}>Run a SQL file…</button>
      </div>
    </details>
  );
}

/// The result is read again where the tab ran it: its database, else the connection's own.
export function ExportResultButton(props: { state: AppState; connectionId: string; database?: string | null; query: string }) {
  const c = props.state.connection(props.connectionId);
  const database = props.database || (c?.config.database ?? '');
  return <button class="small" onClick={() => transferOf(props.state).open({ kind: 'export', source: { kind: 'query', connectionId: props.connectionId, database, query: props.query } })}>Export result…</button>;
}

export function TransferHost(props: { state: AppState }) {
  const t = transferOf(props.state);
  if (!t.dialog) return null;
  const d = t.dialog.d;
  return d.kind === 'export'
    ? <ExportDialog key={t.dialog.key} state={props.state} dialog={d} close={() => t.close()} />
    : <ImportDialog key={t.dialog.key} state={props.state} dialog={d} close={() => t.close()} />;
}

function importKindLabel(format: string): string {
  return format === 'csv' ? 'CSV' : format === 'json' ? 'JSON' : format === 'excel' ? 'Excel workbook' : format === 'sql' ? 'SQL script' : format;
}

function useRedraw() {
  const [, set] = useState(0);
  return () => set((n) => n + 1);
}

function Progress(props: { rows: number; total: number | null; label: string }) {
  const f = fraction(props.rows, props.total);
  return (
    <div class="transfer-progress" role="status" aria-label="Progress">
      {f !== null ? <progress max={1} value={f} /> : <progress />}
      <span>{formatCount(props.rows)}{props.total ? ` of ${formatCount(props.total)}` : ''} {props.label}</span>
    </div>
  );
}

function ExportProgressBar(props: { rows: number; total: number | null; estimate: boolean; table: string }) {
  const p = exportProgress(props.rows, props.total, props.estimate, formatCount);
  return (
    <div class="transfer-progress" role="status" aria-label="Progress">
      {p.fraction !== null ? <progress max={1} value={p.fraction} /> : <progress />}
      <span>{p.text}{props.table ? ` · ${props.table}` : ''}</span>
    </div>
  );
}

function ExportDialog(props: { state: AppState; dialog: Extract<TransferDialog, { kind: 'export' }>; close: () => void }) {
  const { state, dialog } = props;
  const redraw = useRedraw();
  const [job] = useState(() => new ExportJob(state.api, redraw));
  const [c, setC] = useState<ExportChoices>(() => defaultExportChoices(dialog.source));
  const s = job.state;
  const running = s.phase === 'running';
  const set = (change: Partial<ExportChoices>) => setC((x) => ({ ...x, ...change }));
  const setCsv = (change: Partial<ExportChoices['csv']>) => setC((x) => ({ ...x, csv: { ...x.csv, ...change } }));
  const isDb = dialog.source.kind === 'database';
  const choose = async () => {
    try {
      const path = await state.api.chooseSavePath(dialog.tables ? 'Folder for the table files (name any file in it)' : 'Export to', suggestedName(dialog.source, c.format));
      if (path) set({ filePath: path });
    } catch (e) { state.notify(errorText(e), true); }
  };
  const formats: ExportFormat[] = isDb && !dialog.tables ? ['sql'] : ['csv', 'json', 'sql', 'excel'];
  return (
    <Dialog title={exportTitle(dialog.source, dialog.tables?.length)} done={s.phase === 'done'} onClose={() => { if (!running) props.close(); }}>
      <form class="form" onSubmit={(e) => { e.preventDefault(); void job.run(dialog.source, c, dialog.tables); }}>
        <Field label="Format">
          <select name="exportFormat" value={c.format} disabled={running} onChange={(e) => { const format = (e.target as HTMLSelectElement).value as ExportFormat; set({ format, filePath: pathForFormat(c.filePath, format) }); }}>
            {formats.map((f) => <option key={f} value={f}>{f === 'excel' ? 'Excel (.xlsx)' : f.toUpperCase()}</option>)}
          </select>
        </Field>
        {c.format === 'csv' && (
          <fieldset disabled={running}>
            <legend>CSV</legend>
            <div class="form-grid">
              <Field label="Separator">
                <select name="csvDelimiter" value={c.csv.delimiter} onChange={(e) => setCsv({ delimiter: (e.target as HTMLSelectElement).value })}>
                  <option value=",">Comma</option><option value=";">Semicolon</option><option value={'\t'}>Tab</option><option value="|">Bar</option>
                </select>
              </Field>
              <Field label="Quote"><input name="csvQuote" maxLength={1} value={c.csv.quoteChar} onInput={(e) => setCsv({ quoteChar: (e.target as HTMLInputElement).value })} /></Field>
              <Field label="Line break">
                <select name="csvLineBreak" value={c.csv.lineBreak} onChange={(e) => setCsv({ lineBreak: (e.target as HTMLSelectElement).value as 'crlf' })}>
                  <option value="crlf">CR LF (Windows)</option><option value="lf">LF</option><option value="cr">CR</option>
                </select>
              </Field>
            </div>
            <label class="check"><input type="checkbox" name="csvHeaders" checked={c.csv.includeHeaders} onChange={(e) => setCsv({ includeHeaders: (e.target as HTMLInputElement).checked })} /> Header row</label>
          </fieldset>
        )}
        {c.format === 'json' && <p class="hint">An array with one object per row, keyed by column name.</p>}
        {c.format === 'sql' && dialog.source.kind === 'query' && (
          <Field label="Table named in the INSERT statements"><input name="sqlTableName" value={c.sqlTableName} disabled={running} onInput={(e) => set({ sqlTableName: (e.target as HTMLInputElement).value })} /></Field>
        )}
        {c.format === 'sql' && (dialog.source.kind === 'table' || (isDb && !dialog.tables)) && (
          <label class="check"><input type="checkbox" name="includeSchema" disabled={running} checked={c.includeSchema} onChange={(e) => set({ includeSchema: (e.target as HTMLInputElement).checked })} /> CREATE statements</label>
        )}
        {isDb && !dialog.tables && (
          <label class="check"><input type="checkbox" name="includeData" disabled={running} checked={c.includeData} onChange={(e) => set({ includeData: (e.target as HTMLInputElement).checked })} /> Rows (INSERT statements)</label>
        )}
        <Field label={dialog.tables ? 'A file in the folder to write to' : 'File'}>
          <div class="file-row">
            <input name="exportPath" value={c.filePath} disabled={running} onInput={(e) => set({ filePath: (e.target as HTMLInputElement).value })} placeholder="Choose where to write" />
            <button type="button" disabled={running} onClick={() => void choose()}>Choose…</button>
          </div>
        </Field>
        {s.phase !== 'idle' && (
          <ExportProgressBar rows={s.rows} total={s.total} estimate={s.estimate}
            table={s.table ? (dialog.source.kind === 'query' ? 'Query result' : s.table) : ''} />
        )}
        {s.phase === 'done' && (
          <div class="ok" role="status">Exported {countText(s.rows, 'row')} to {c.filePath}.{' '}
            <ShowInFolder state={state} path={c.filePath} folder={!!dialog.tables} />
          </div>
        )}
        {s.phase === 'done' && s.notes.length > 0 && (
          <ul class="export-notes" aria-label="What the file could not carry">{s.notes.map((n) => <li key={n}>{n}</li>)}</ul>
        )}
        {s.phase === 'cancelled' && <div class="error" role="alert">Cancelled; the partial file was not kept.{s.error ? ` (${s.error})` : ''}</div>}
        {s.phase === 'error' && <div class="field-error" role="alert">{s.error}</div>}
        <div class="buttons"><span class="spacer" />
          {running ? <button type="button" onClick={() => void job.cancel()}>Cancel</button> : <button type="button" onClick={props.close}>{s.phase === 'done' ? 'Close' : 'Cancel'}</button>}
          <button class="primary" type="submit" disabled={running}>Export</button>
        </div>
      </form>
    </Dialog>
  );
}

function ImportDialog(props: { state: AppState; dialog: Extract<TransferDialog, { kind: 'import' }>; close: () => void }) {
  const { state, dialog } = props;
  const redraw = useRedraw();
  const [job] = useState(() => new ImportJob(state.api, redraw));
  // Null until the table's columns are known: a mapping made before then would be
  // replaced by the fresh one when they arrive, so the choices wait for them.
  const [targetColumns, setTargetColumns] = useState<string[] | null>(dialog.table ? null : []);
  const [c, setC] = useState<ImportChoices>({
    filePath: '', format: dialog.table ? 'csv' : 'sql', hasHeader: true, delimiter: ',', quoteChar: '"', encoding: 'utf-8', onConflict: 'error', skipErrors: false, mapping: {},
  });
  const [sqlText, setSqlText] = useState<string | null>(null);
  const set = (change: Partial<ImportChoices>) => setC((x) => ({ ...x, ...change }));
  const s = job.state;
  const running = s.phase === 'running';

  useEffect(() => {
    if (!dialog.table) return;
    state.api.structure(dialog.connectionId, dialog.database, dialog.table).then(
      (st) => setTargetColumns(st.data.columns.map((col) => col.name)),
      (e) => { setTargetColumns([]); state.notify(errorText(e), true); },
    );
  }, []);

  // The preview whenever the file or how it is read changes.
  useEffect(() => {
    if (!c.filePath) return;
    if (c.format === 'sql') {
      state.api.importPreviewSql(c.filePath, 4096).then((p) => setSqlText(p.content + (p.truncated ? '\n…' : '')), (e) => setSqlText(errorText(e)));
      return;
    }
    void job.loadPreview(c);
  }, [c.filePath, c.format, c.delimiter, c.quoteChar, c.encoding]);
  // A fresh mapping for each preview, once the table's columns are known.
  useEffect(() => {
    if (job.preview && targetColumns) set({ mapping: defaultMapping(previewTable(job.preview, c.hasHeader).columns, targetColumns) });
  }, [job.preview, targetColumns, c.hasHeader]);

  const choose = async () => {
    try {
      const path = await state.api.chooseOpenPath(dialog.table ? 'Import a CSV, JSON or Excel file' : 'Run a SQL file');
      if (path) set({ filePath: path, format: importFormatOf(path) ?? (dialog.table ? 'csv' : 'sql') });
    } catch (e) { state.notify(errorText(e), true); }
  };
  const facts = useFileFacts(state.api, c.filePath);
  const table = job.preview ? previewTable(job.preview, c.hasHeader) : null;
  const problems = dialog.table && (c.format === 'csv' || c.format === 'json') && table && targetColumns ? mappingProblems(c.mapping) : [];
  const mappingPending = !!dialog.table && (c.format === 'csv' || c.format === 'json') && (!targetColumns || (!table && !job.previewError));
  const submit = (e: Event) => {
    e.preventDefault();
    if (!c.filePath) return;
    void job.run({ connectionId: dialog.connectionId, database: dialog.database, table: dialog.table }, c);
  };
  const r = s.result;
  // The outcome and the buttons after it come into the dialog's view, however tall the
  // options and preview above them are.
  const outcome = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const box = outcome.current?.closest('.dialog');
    if (box && (r || s.error)) box.scrollTop = box.scrollHeight;
  }, [r, s.error]);
  return (
    <Dialog wide title={dialog.table ? `Import into ${dialog.table}` : `Run a SQL file on ${dialog.database}`} done={s.phase === 'done'} onClose={() => { if (!running) props.close(); }}>
      <form class="form" onSubmit={submit}>
        <Field label="File">
          <div class="file-row">
            <input name="importPath" value={c.filePath} disabled={running} onChange={(e) => { const p = (e.target as HTMLInputElement).value; set({ filePath: p, format: importFormatOf(p) ?? c.format }); }} placeholder="Choose a file" />
            <button type="button" disabled={running} onClick={() => void choose()}>Choose…</button>
          </div>
          <FileFactsLine facts={facts} kind={c.filePath ? importKindLabel(c.format) : null} />
        </Field>
        {dialog.table && (
          <div class="form-grid">
            <Field label="Format">
              <select name="importFormat" value={c.format} disabled={running} onChange={(e) => set({ format: (e.target as HTMLSelectElement).value as ImportChoices['format'] })}>
                <option value="csv">CSV</option><option value="json">JSON</option><option value="excel">Excel</option>
              </select>
            </Field>
            <Field label="When a row's key exists">
              <select name="onConflict" value={c.onConflict} disabled={running} onChange={(e) => set({ onConflict: (e.target as HTMLSelectElement).value as ImportChoices['onConflict'] })}>
                <option value="error">Stop with an error</option><option value="ignore">Keep the stored row</option><option value="replace">Replace it</option><option value="update">Update it</option>
              </select>
            </Field>
          </div>
        )}
        {c.format === 'csv' && (
          <fieldset disabled={running}>
            <legend>CSV</legend>
            <div class="form-grid">
              <Field label="Separator">
                <select name="importDelimiter" value={c.delimiter} onChange={(e) => set({ delimiter: (e.target as HTMLSelectElement).value })}>
                  <option value=",">Comma</option><option value=";">Semicolon</option><option value={'\t'}>Tab</option><option value="|">Bar</option>
                </select>
              </Field>
              <Field label="Quote"><input name="importQuote" maxLength={1} value={c.quoteChar} onInput={(e) => set({ quoteChar: (e.target as HTMLInputElement).value })} /></Field>
              <Field label="Encoding">
                <select name="importEncoding" value={c.encoding} onChange={(e) => set({ encoding: (e.target as HTMLSelectElement).value })}>
                  {['utf-8', 'utf-16le', 'utf-16be', 'iso-8859-1', 'windows-1252'].map((x) => <option key={x} value={x}>{x}</option>)}
                </select>
              </Field>
            </div>
            <label class="check"><input type="checkbox" name="importHeader" checked={c.hasHeader} onChange={(e) => set({ hasHeader: (e.target as HTMLInputElement).checked })} /> The first line names the columns</label>
          </fieldset>
        )}
        <label class="check"><input type="checkbox" name="skipErrors" disabled={running} checked={c.skipErrors} onChange={(e) => set({ skipErrors: (e.target as HTMLInputElement).checked })} /> Skip rows that fail and go on</label>
        {job.previewError && <div class="field-error" role="alert">{job.previewError}</div>}
        {c.format === 'sql' && sqlText !== null && <pre class="ddl sql-preview" aria-label="Script preview">{sqlText}</pre>}
        {table && dialog.table && (
          <div class="import-preview" aria-label="Preview">
            <p class="muted">{countText(job.preview!.totalRows, 'row')} in the file; the first {table.rows.length} shown. Pick where each column goes.</p>
            <div class="preview-scroll">
              <table class="plain">
                <thead>
                  <tr>{table.columns.map((col) => <th key={col}>{col}</th>)}</tr>
                  <tr class="mapping">{table.columns.map((col) => (
                    <th key={col}>
                      <select aria-label={`Target of ${col}`} data-source={col} value={c.mapping[col] ?? SKIP} disabled={running || !targetColumns}
                        onChange={(e) => set({ mapping: { ...c.mapping, [col]: (e.target as HTMLSelectElement).value } })}>
                        <option value={SKIP}>(skip)</option>
                        {(targetColumns ?? []).map((t) => <option key={t} value={t}>{t}</option>)}
                      </select>
                    </th>
                  ))}</tr>
                </thead>
                <tbody>{table.rows.map((row, i) => <tr key={i}>{row.map((v, j) => <td key={j}>{v}</td>)}</tr>)}</tbody>
              </table>
            </div>
          </div>
        )}
        {problems.map((p) => <div key={p} class="field-error">{p}</div>)}
        {running && <Progress rows={s.progress?.rowsImported ?? 0} total={s.progress?.totalRows ?? null} label={c.format === 'sql' ? `statements${s.progress?.statementsExecuted !== undefined ? ` (${s.progress.statementsExecuted} run)` : ''}` : 'rows'} />}
        <div ref={outcome} />
        {r && (
          <div class={'import-result ' + (r.success ? 'ok' : 'error')} role="status">
            {r.wasCancelled ? 'Cancelled. ' : r.success ? 'Imported. ' : 'The import failed. '}
            {formatCount(r.rowsImported)} imported, {formatCount(r.rowsSkipped)} skipped, in {r.duration} ms.
            {r.note && <div class="muted import-note">{r.note}.</div>}
            {r.errors.length > 0 && (
              <ul class="import-errors">
                {r.errors.slice(0, FIRST_ERRORS).map((e, i) => <li key={i}><ErrorMessage lead={`Row ${e.row}${e.column ? `, ${e.column}` : ''}: `} error={wordsOf(e.error)} /></li>)}
                {r.errors.length > FIRST_ERRORS && <li class="muted">and {r.errors.length - FIRST_ERRORS} more</li>}
              </ul>
            )}
          </div>
        )}
        {s.error && <div class="field-error" role="alert">{s.error}</div>}
        <div class="buttons"><span class="spacer" />
          {running ? <button type="button" onClick={() => void job.cancel()}>Cancel</button> : <button type="button" onClick={props.close}>{s.phase === 'done' ? 'Close' : 'Cancel'}</button>}
          <button class="primary" type="submit" disabled={running || !c.filePath || mappingPending || problems.length > 0 || (!!facts && 'exists' in facts && !facts.exists)}>{dialog.table ? 'Import' : 'Run'}</button>
        </div>
      </form>
    </Dialog>
  );
}
