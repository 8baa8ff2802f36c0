// Export and import jobs as their dialogs show them: the options a person picks turned
// into the core's arguments, progress folded from the core's events, Cancel, and the outcome.
import type {
  Api, CsvExportOptions, ExportAnswer, ExportFormat, ExportOptions, ExportProgress, ImportConfig, ImportFormat, ImportOptions, ImportPreview, ImportProgress, ImportResult,
} from '../../client/api';
import { EXPORT_PROGRESS_EVENT, IMPORT_PROGRESS_EVENT } from '../../client/api';
import { errorText } from '../../client/bridge';
import { countText } from '../../shared/format';

export type ExportSource =
  | { kind: 'query'; connectionId: string; database: string; query: string }
  | { kind: 'table'; connectionId: string; database: string; table: string }
  | { kind: 'database'; connectionId: string; database: string };

export interface ExportChoices {
  format: ExportFormat;
  filePath: string;
  csv: { delimiter: string; quoteChar: string; lineBreak: 'crlf' | 'lf' | 'cr'; includeHeaders: boolean };
  // SQL: the table the INSERTs name (query), CREATE TABLE before the rows (table), data (database).
  sqlTableName: string;
  includeSchema: boolean;
  includeData: boolean;
}

export const defaultExportChoices = (source: ExportSource): ExportChoices => ({
  format: source.kind === 'database' ? 'sql' : 'csv',
  filePath: '',
  // The line break of the system the window runs on; CR LF stays a choice.
  csv: { delimiter: ',', quoteChar: '"', lineBreak: 'lf', includeHeaders: true },
  sqlTableName: source.kind === 'table' ? source.table : 'query_result',
  includeSchema: source.kind === 'database',
  includeData: true,
});

export const EXTENSIONS: Record<ExportFormat, string> = { csv: 'csv', json: 'json', sql: 'sql', excel: 'xlsx' };

export function suggestedName(source: ExportSource, format: ExportFormat): string {
  const base = source.kind === 'table' ? source.table : source.kind === 'database' ? `${source.database || 'database'}_dump` : 'query_result';
  return `${base.replace(/[^\w.-]+/g, '_')}.${source.kind === 'database' ? 'sql' : EXTENSIONS[format]}`;
}

/// The chosen file renamed for another format: an extension of one of ours follows the
/// format; any other name is the person's own and stays as typed.
export function pathForFormat(path: string, format: ExportFormat): string {
  const m = /\.(csv|json|sql|xlsx)$/i.exec(path);
  return m ? `${path.slice(0, m.index)}.${EXTENSIONS[format]}` : path;
}

/// What an export dialog's title names: the table or result and the database it is in.
export function exportTitle(source: ExportSource, tables?: number): string {
  const of = source.database ? ` of ${source.database}` : '';
  if (source.kind === 'table') return `Export table ${source.table}${of}`;
  if (source.kind === 'query') return `Export the query result${source.database ? ` from ${source.database}` : ''}`;
  return tables !== undefined ? `Export ${countText(tables, 'table')}${of}` : `Export database ${source.database}`;
}

const LINE_BREAKS = { crlf: '\\r\\n', lf: '\\n', cr: '\\r' } as const;

/// The options object the command reads; only what differs from the core's defaults.
export function exportOptions(source: ExportSource, c: ExportChoices): ExportOptions {
  const out: ExportOptions = { filePath: c.filePath };
  if (source.kind === 'database') return { ...out, includeSchema: c.includeSchema, includeData: c.includeData };
  if (c.format === 'csv') {
    const csv: CsvExportOptions = {};
    if (c.csv.delimiter && c.csv.delimiter !== ',') csv.delimiter = c.csv.delimiter === '\t' ? '\\t' : c.csv.delimiter;
    if (c.csv.quoteChar && c.csv.quoteChar !== '"') csv.quoteChar = c.csv.quoteChar;
    if (c.csv.lineBreak !== 'crlf') csv.lineBreak = LINE_BREAKS[c.csv.lineBreak];
    if (!c.csv.includeHeaders) csv.includeHeaders = false;
    out.csvOptions = csv;
  }
  if (c.format === 'sql') {
    if (source.kind === 'query' && c.sqlTableName.trim()) out.sqlTableName = c.sqlTableName.trim();
    if (source.kind === 'table') out.includeSchema = c.includeSchema;
  }
  return out;
}

export type JobPhase = 'idle' | 'running' | 'done' | 'cancelled' | 'error';

export interface ExportState {
  phase: JobPhase;
  rows: number;
  /// Null while nothing says how many rows the export writes.
  total: number | null;
  /// `total` is the engine's estimate, not a count.
  estimate: boolean;
  /// What the finished file could not carry, as the core words it.
  notes: string[];
  table: string;
  error: string | null;
  startedAt: number;
  endedAt: number | null;
  // When each progress event came, for the gaps between them.
  updates: number[];
}

export const fraction = (rows: number, total: number | null | undefined) => (total && total > 0 ? Math.min(1, rows / total) : null);

/// An export's bar and words: the share of a known total; of an estimate while
/// the rows stay under it ("about"); otherwise no share (an indeterminate bar)
/// and the count written so far.
export function exportProgress(rows: number, total: number | null, estimate: boolean, format: (n: number) => string):
  { fraction: number | null; text: string } {
  if (total === null || (estimate && rows > total)) {
    const expected = total !== null ? ` (about ${format(total)} expected)` : '';
    return { fraction: null, text: `${format(rows)} rows written${expected}` };
  }
  return { fraction: fraction(rows, total) ?? (total === 0 ? 1 : null), text: `${format(rows)} of ${estimate ? 'about ' : ''}${format(total)} rows` };
}

/// The longest wait between progress updates of a finished job, start and end included.
export function longestGap(s: { startedAt: number; endedAt: number | null; updates: number[] }): number {
  const marks = [s.startedAt, ...s.updates, ...(s.endedAt !== null ? [s.endedAt] : [])];
  let gap = 0;
  for (let i = 1; i < marks.length; i++) gap = Math.max(gap, marks[i] - marks[i - 1]);
  return gap;
}

const isCancel = (text: string) => /cancel/i.test(text);

/// What export and import jobs share: one run at a time, and a Cancel the core may refuse.
abstract class Job<S extends { phase: JobPhase; error: string | null }> {
  abstract state: S;
  protected cancelAsked = false;
  constructor(protected readonly api: Api, protected readonly changed: () => void) {}
  protected abstract sendCancel(): Promise<unknown>;

  async cancel() {
    if (this.state.phase !== 'running') return;
    this.cancelAsked = true;
    try { await this.sendCancel(); } catch (e) { this.state = { ...this.state, error: errorText(e) }; this.changed(); }
  }
}

export class ExportJob extends Job<ExportState> {
  state: ExportState = { phase: 'idle', rows: 0, total: null, estimate: false, notes: [], table: '', error: null, startedAt: 0, endedAt: null, updates: [] };

  constructor(api: Api, changed: () => void, private readonly now: () => number = () => performance.now()) { super(api, changed); }
  protected sendCancel() { return this.api.cancelExport(); }

  onProgress(p: ExportProgress) {
    if (this.state.phase !== 'running') return;
    // Several tables report one after another: rows count within the table named.
    this.state = {
      ...this.state, rows: p.rowsExported, total: p.totalRows ?? null, estimate: p.totalRows !== null && !!p.totalIsEstimate,
      table: p.tableName, updates: [...this.state.updates, this.now()],
    };
    this.changed();
  }

  async run(source: ExportSource, choices: ExportChoices, tables?: string[]): Promise<ExportState> {
    if (this.state.phase === 'running') return this.state;
    if (!choices.filePath.trim()) {
      this.state = { ...this.state, phase: 'error', error: 'Choose the file to write first.' };
      this.changed();
      return this.state;
    }
    this.cancelAsked = false;
    this.state = { phase: 'running', rows: 0, total: null, estimate: false, notes: [], table: '', error: null, startedAt: this.now(), endedAt: null, updates: [] };
    this.changed();
    const off = this.api.bridge.listen<ExportProgress>(EXPORT_PROGRESS_EVENT, ({ payload }) => this.onProgress(payload));
    try {
      // Tables written one by one take the options of a table export.
      const options = exportOptions(tables ? { kind: 'table', connectionId: source.connectionId, database: source.database, table: '' } : source, choices);
      let answer: ExportAnswer = null;
      if (source.kind === 'query') answer = await this.api.exportQuery(source.connectionId, source.query, source.database, choices.format, options);
      else if (source.kind === 'table') answer = await this.api.exportTable(source.connectionId, source.database, source.table, choices.format, options);
      else if (tables) {
        const { filePath, ...shared } = options;
        const dir = filePath.replace(/[^/]*$/, '');
        answer = await this.api.exportTables(source.connectionId, source.database, tables.map((t) => ({ table: t, filePath: `${dir}${t}.${EXTENSIONS[choices.format]}` })), choices.format, shared);
      } else await this.api.exportDatabase(source.connectionId, source.database, options);
      const notes = answer?.notes ?? [];
      this.state = { ...this.state, phase: this.cancelAsked ? 'cancelled' : 'done', notes, endedAt: this.now() };
    } catch (e) {
      const text = errorText(e);
      this.state = { ...this.state, phase: this.cancelAsked || isCancel(text) ? 'cancelled' : 'error', error: text, endedAt: this.now() };
    } finally {
      off();
    }
    this.changed();
    return this.state;
  }
}

// ---- import ----

export const SKIP = '__skip__';

export function importFormatOf(path: string): ImportFormat | null {
  const ext = /\.([^./]+)$/.exec(path.toLowerCase())?.[1];
  if (ext === 'csv' || ext === 'tsv' || ext === 'txt') return 'csv';
  if (ext === 'json') return 'json';
  if (ext === 'sql') return 'sql';
  if (ext === 'xlsx' || ext === 'xls') return 'excel';
  return null;
}

/// Each source column goes to the target column of the same name, letter case aside;
/// one with no such column is skipped until the person picks one.
export function defaultMapping(source: string[], target: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const s of source) {
    const exact = target.find((t) => t === s) ?? target.find((t) => t.toLowerCase() === s.trim().toLowerCase());
    out[s] = exact ?? SKIP;
  }
  return out;
}

/// Problems to fix before an import can start.
export function mappingProblems(mapping: Record<string, string>): string[] {
  const used = new Map<string, string[]>();
  for (const [s, t] of Object.entries(mapping)) if (t !== SKIP) used.set(t, [...(used.get(t) ?? []), s]);
  const out: string[] = [];
  if (used.size === 0) out.push('Map at least one column.');
  for (const [t, sources] of used) if (sources.length > 1) out.push(`${sources.join(' and ')} both go to ${t}.`);
  return out;
}

export interface ImportChoices {
  filePath: string;
  format: ImportFormat;
  hasHeader: boolean;
  delimiter: string;
  quoteChar: string;
  encoding: string;
  onConflict: NonNullable<ImportOptions['onConflict']>;
  skipErrors: boolean;
  mapping: Record<string, string>;
}

export function importConfig(target: { connectionId: string; database: string; table: string }, c: ImportChoices): ImportConfig {
  const options: ImportOptions = { hasHeader: c.hasHeader, onConflict: c.onConflict, skipErrors: c.skipErrors };
  if (c.format === 'csv') {
    options.delimiter = c.delimiter === '\t' ? '\t' : c.delimiter || ',';
    options.quoteChar = c.quoteChar || '"';
    options.encoding = c.encoding || 'utf-8';
  }
  return {
    connectionId: target.connectionId, tableName: target.table, filePath: c.filePath, format: c.format, options,
    ...(target.database ? { database: target.database } : {}),
    ...(Object.keys(c.mapping).length ? { columnMapping: c.mapping } : {}),
  };
}

export interface ImportState {
  phase: JobPhase;
  progress: ImportProgress | null;
  result: ImportResult | null;
  error: string | null;
}

export const FIRST_ERRORS = 10;

export class ImportJob extends Job<ImportState> {
  state: ImportState = { phase: 'idle', progress: null, result: null, error: null };
  preview: ImportPreview | null = null;
  previewError: string | null = null;
  private previewAsked = 0;
  protected sendCancel() { return this.api.cancelImport(); }

  /// Only the latest request's answer is kept: an earlier one that answers later (the file
  /// read with the old separator, say) would otherwise replace the preview the user now sees.
  async loadPreview(c: Pick<ImportChoices, 'filePath' | 'format' | 'delimiter' | 'quoteChar' | 'encoding'>, limit = 20) {
    const mine = ++this.previewAsked;
    this.preview = null;
    this.previewError = null;
    this.changed();
    let preview: ImportPreview | null = null;
    let error: string | null = null;
    if (c.format === 'csv' || c.format === 'json') {
      try {
        preview = await this.api.importPreview(c.filePath, c.format, limit,
          c.format === 'csv' ? { delimiter: c.delimiter || ',', quoteChar: c.quoteChar || '"', encoding: c.encoding || 'utf-8' } : {});
      } catch (e) {
        error = errorText(e);
      }
    }
    if (mine !== this.previewAsked) return null;
    this.preview = preview;
    this.previewError = error;
    this.changed();
    return this.preview;
  }

  onProgress(p: ImportProgress) {
    if (this.state.phase !== 'running') return;
    this.state = { ...this.state, progress: p };
    this.changed();
  }

  /// A CSV, JSON or Excel file into a table, or (no table) a SQL script into the database.
  async run(target: { connectionId: string; database: string; table: string | null }, c: ImportChoices): Promise<ImportState> {
    if (this.state.phase === 'running') return this.state;
    this.cancelAsked = false;
    this.state = { phase: 'running', progress: null, result: null, error: null };
    this.changed();
    const off = this.api.bridge.listen<ImportProgress>(IMPORT_PROGRESS_EVENT, ({ payload }) => this.onProgress(payload));
    try {
      const result = c.format === 'sql' || !target.table
        ? await this.api.importSql(target.connectionId, c.filePath, target.database || undefined, c.skipErrors)
        : await this.api.importFile(importConfig({ ...target, table: target.table }, c));
      this.state = { phase: result.wasCancelled || this.cancelAsked ? 'cancelled' : result.success ? 'done' : 'error', progress: this.state.progress, result, error: null };
    } catch (e) {
      const text = errorText(e);
      this.state = { phase: this.cancelAsked ? 'cancelled' : 'error', progress: this.state.progress, result: null, error: text };
    } finally {
      off();
    }
    this.changed();
    return this.state;
  }
}

/// The preview as a table: without a header row the core names the columns col1, col2, …
/// and the first line is data like the rest.
export function previewTable(p: ImportPreview, hasHeader: boolean): { columns: string[]; rows: string[][] } {
  const cell = (v: unknown) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
  const body = p.rows.map((r) => p.columns.map((c) => cell(r[c])));
  if (hasHeader || p.format !== 'csv') return { columns: p.columns, rows: body };
  return { columns: p.columns.map((_, i) => `col${i + 1}`), rows: [p.columns, ...body] };
}
