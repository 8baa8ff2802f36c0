import { describe, expect, it, vi } from 'vitest';
import { Api, ImportPreview } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import {
  ExportJob, ExportSource, ImportChoices, ImportJob, defaultExportChoices, defaultMapping, exportOptions, exportProgress, importConfig, importFormatOf, longestGap,
  mappingProblems, pathForFormat, previewTable, suggestedName, exportTitle,
} from './model';

const table: ExportSource = { kind: 'table', connectionId: 'c1', database: 'main', table: 'big' };
const query: ExportSource = { kind: 'query', connectionId: 'c1', database: 'main', query: 'SELECT 1' };
const db: ExportSource = { kind: 'database', connectionId: 'c1', database: 'shop' };

describe('export options', () => {
  const base = (s: ExportSource) => ({ ...defaultExportChoices(s), filePath: '/tmp/out' });
  it.each([
    ['CSV with the defaults: LF, the core\'s default being CR LF', table, {}, { filePath: '/tmp/out', csvOptions: { lineBreak: '\\n' } }],
    ['CR LF chosen sends none', table, { csv: { delimiter: ',', quoteChar: '"', lineBreak: 'crlf', includeHeaders: true } }, { filePath: '/tmp/out', csvOptions: {} }],
    ['a tab, no header, LF', table, { format: 'csv', csv: { delimiter: '\t', quoteChar: '"', lineBreak: 'lf', includeHeaders: false } },
      { filePath: '/tmp/out', csvOptions: { delimiter: '\\t', lineBreak: '\\n', includeHeaders: false } }],
    ['a semicolon and a single quote, CR', table, { format: 'csv', csv: { delimiter: ';', quoteChar: "'", lineBreak: 'cr', includeHeaders: true } },
      { filePath: '/tmp/out', csvOptions: { delimiter: ';', quoteChar: "'", lineBreak: '\\r' } }],
    ['SQL of a query names its table', query, { format: 'sql', sqlTableName: ' report ' }, { filePath: '/tmp/out', sqlTableName: 'report' }],
    ['SQL of a table with its CREATE', table, { format: 'sql', includeSchema: true }, { filePath: '/tmp/out', includeSchema: true }],
    ['JSON takes no options', table, { format: 'json' }, { filePath: '/tmp/out' }],
    ['a database dump without rows', db, { includeData: false }, { filePath: '/tmp/out', includeSchema: true, includeData: false }],
  ] as const)('%s', (_, source, change, expected) => {
    expect(exportOptions(source, { ...base(source), ...change } as never)).toEqual(expected);
  });

  it('suggests a file name from what is exported', () => {
    expect(suggestedName(table, 'excel')).toBe('big.xlsx');
    expect(suggestedName(db, 'csv')).toBe('shop_dump.sql');
    expect(suggestedName({ ...table, table: 'sales 2024/q1' }, 'csv')).toBe('sales_2024_q1.csv');
  });
});

describe('the file and the title of an export', () => {
  it.each<[string, string, Parameters<typeof pathForFormat>[1], string]>([
    ['CSV to JSON', '/home/ada/big.csv', 'json', '/home/ada/big.json'],
    ['JSON to Excel', '/tmp/a.b/big.json', 'excel', '/tmp/a.b/big.xlsx'],
    ['an extension in capitals', '/tmp/BIG.CSV', 'sql', '/tmp/BIG.sql'],
    ['a dot in a folder is no extension', '/tmp/out.csv/big', 'json', '/tmp/out.csv/big'],
    ['a name of the person\'s own stays', '/tmp/big.txt', 'json', '/tmp/big.txt'],
    ['no file yet', '', 'json', ''],
  ])('%s', (_, path, format, expected) => {
    expect(pathForFormat(path, format)).toBe(expected);
  });

  it.each<[string, ExportSource, number | undefined, string]>([
    ['a table names its database', { ...table, database: 'shop' }, undefined, 'Export table big of shop'],
    ['a query result too', { ...query, database: 'shop' }, undefined, 'Export the query result from shop'],
    ['the tables of a database', db, 3, 'Export 3 tables of shop'],
    ['a whole database', db, undefined, 'Export database shop'],
    ['an engine without database names', { ...table, database: '' }, undefined, 'Export table big'],
  ])('%s', (_, source, tables, title) => {
    expect(exportTitle(source, tables)).toBe(title);
  });
});

describe('an export job', () => {
  it('folds progress events into the bar, and only while it runs', async () => {
    let finish!: () => void;
    const bridge = new ScriptedBridge().on('exports_table', () => new Promise<null>((r) => { finish = () => r(null); }));
    let t = 0;
    const job = new ExportJob(new Api(bridge), () => {}, () => (t += 100));
    bridge.emit('export://progress', { rowsExported: 5, totalRows: 10, tableName: 'stale' });
    const done = job.run(table, { ...defaultExportChoices(table), filePath: '/tmp/big.csv' });
    await Promise.resolve();
    bridge.emit('export://progress', { rowsExported: 0, totalRows: 100000, tableName: 'big' });
    bridge.emit('export://progress', { rowsExported: 50000, totalRows: 100000, tableName: 'big' });
    expect(job.state).toMatchObject({ phase: 'running', rows: 50000, total: 100000, table: 'big' });
    finish();
    const s = await done;
    expect(s.phase).toBe('done');
    expect(s.updates.length).toBe(2);
    expect(longestGap(s)).toBe(100);
    expect(bridge.called('exports_table')[0].args).toEqual({ connectionId: 'c1', databaseName: 'main', table: 'big', format: 'csv', options: { filePath: '/tmp/big.csv', csvOptions: { lineBreak: "\\n" } } });
    bridge.emit('export://progress', { rowsExported: 1, totalRows: 1, tableName: 'later' });
    expect(job.state.table).toBe('big');
  });

  it('shows a total only when the core knows one, and an estimate as such', async () => {
    let finish!: () => void;
    const bridge = new ScriptedBridge().on('exports_query', () => new Promise<null>((r) => { finish = () => r(null); }));
    const job = new ExportJob(new Api(bridge), () => {});
    const done = job.run(query, { ...defaultExportChoices(query), filePath: '/tmp/q.csv' });
    await Promise.resolve();
    bridge.emit('export://progress', { rowsExported: 31125, totalRows: null, tableName: 'query_result' });
    expect(job.state).toMatchObject({ rows: 31125, total: null, estimate: false });
    bridge.emit('export://progress', { rowsExported: 31125, totalRows: 1000000, tableName: 'big', totalIsEstimate: true });
    expect(job.state).toMatchObject({ rows: 31125, total: 1000000, estimate: true });
    bridge.emit('export://progress', { rowsExported: 1000000, totalRows: 1000000, tableName: 'big' });
    expect(job.state).toMatchObject({ total: 1000000, estimate: false });
    finish();
    expect((await done).phase).toBe('done');
  });

  it('keeps what the core says the file could not carry', async () => {
    const notes = ['CSV has no storage classes: 1 text of a number in columns without a type (or BLOB) will import back as numbers'];
    const bridge = new ScriptedBridge().on('exports_table', () => ({ notes })).on('exports_query', () => null);
    const job = new ExportJob(new Api(bridge), () => {});
    expect((await job.run(table, { ...defaultExportChoices(table), filePath: '/tmp/big.csv' })).notes).toEqual(notes);
    expect((await job.run(query, { ...defaultExportChoices(query), filePath: '/tmp/q.csv' })).notes).toEqual([]);
  });

  it('words the bar: a share of a count or an estimate, else the rows written with no share', () => {
    const n = (x: number) => x.toLocaleString('en-US');
    const cases: [number, number | null, boolean, number | null, string][] = [
      [31125, null, false, null, '31,125 rows written'],
      [31125, 1000000, true, 0.031125, '31,125 of about 1,000,000 rows'],
      [250, 1000, false, 0.25, '250 of 1,000 rows'],
      // The estimate was short: the bar does not pretend to be full.
      [1200, 1000, true, null, '1,200 rows written (about 1,000 expected)'],
      [0, 0, false, 1, '0 of 0 rows'],
    ];
    for (const [rows, total, estimate, share, text] of cases) {
      expect(exportProgress(rows, total, estimate, n)).toEqual({ fraction: share, text });
    }
  });

  it('refuses to start without a file, and reports a cancel as cancelled', async () => {
    const bridge = new ScriptedBridge()
      .on('exports_query', () => new Promise((_, reject) => setTimeout(() => reject({ code: 'EXPORT_003', message: 'Export cancelled' }), 5)))
      .on('exports_cancel', () => null);
    const job = new ExportJob(new Api(bridge), () => {});
    expect((await job.run(query, defaultExportChoices(query))).error).toBe('Choose the file to write first.');
    expect(bridge.called('exports_query')).toEqual([]);
    const running = job.run(query, { ...defaultExportChoices(query), filePath: '/tmp/q.csv' });
    await job.cancel();
    expect((await running).phase).toBe('cancelled');
    expect(bridge.called('exports_cancel').length).toBe(1);
  });

  it('writes each table of a database to its own file in the chosen folder', async () => {
    const bridge = new ScriptedBridge().on('exports_tables', () => null);
    const job = new ExportJob(new Api(bridge), () => {});
    await job.run(db, { ...defaultExportChoices(db), format: 'json', filePath: '/home/me/out/anything.json' }, ['items', 'orders']);
    expect(bridge.called('exports_tables')[0].args).toEqual({
      connectionId: 'c1', databaseName: 'shop', format: 'json', options: {},
      tables: [{ table: 'items', filePath: '/home/me/out/items.json' }, { table: 'orders', filePath: '/home/me/out/orders.json' }],
    });
  });
});

const csvPreview: ImportPreview = { columns: ['Full Name', 'EMAIL', 'note'], rows: [{ 'Full Name': 'Ada', EMAIL: 'ada@x', note: null }], totalRows: 2, format: 'csv' };

describe('the import preview and mapping', () => {
  it('maps columns by name whatever their letter case and skips the rest', () => {
    expect(defaultMapping(['Full Name', 'EMAIL', ' id '], ['id', 'email', 'name'])).toEqual({ 'Full Name': '__skip__', EMAIL: 'email', ' id ': 'id' });
  });

  it.each([
    [{ a: 'x', b: '__skip__' }, []],
    [{ a: '__skip__' }, ['Map at least one column.']],
    [{ a: 'x', b: 'x', c: 'y' }, ['a and b both go to x.']],
  ])('mapping %o has problems %o', (mapping, problems) => {
    expect(mappingProblems(mapping)).toEqual(problems);
  });

  it('shows a header line as data when the file has none, under the names the core gives', () => {
    expect(previewTable(csvPreview, true)).toEqual({ columns: ['Full Name', 'EMAIL', 'note'], rows: [['Ada', 'ada@x', '']] });
    expect(previewTable(csvPreview, false)).toEqual({ columns: ['col1', 'col2', 'col3'], rows: [['Full Name', 'EMAIL', 'note'], ['Ada', 'ada@x', '']] });
  });

  it.each([
    ['/a/b.CSV', 'csv'], ['/a/b.tsv', 'csv'], ['/a/b.json', 'json'], ['/a/b.sql', 'sql'], ['/a/b.xlsx', 'excel'], ['/a/b', null], ['/a.csv/b', null],
  ])('%s reads as %s', (path, format) => {
    expect(importFormatOf(path)).toBe(format);
  });
});

describe('an import job', () => {
  const choices: ImportChoices = {
    filePath: '/tmp/people.csv', format: 'csv', hasHeader: true, delimiter: ';', quoteChar: '"', encoding: 'utf-8', onConflict: 'ignore', skipErrors: true,
    mapping: { 'Full Name': 'name', EMAIL: 'email', note: '__skip__' },
  };

  it('sends the config the core reads, folds progress, and keeps the counts and errors', async () => {
    let finish!: () => void;
    const bridge = new ScriptedBridge().on('imports_from_csv', () => new Promise((r) => {
      finish = () => r({ success: true, rowsImported: 2, rowsSkipped: 1, errors: [{ row: 3, error: 'duplicate key' }], duration: 4, wasCancelled: false });
    }));
    const job = new ImportJob(new Api(bridge), () => {});
    const done = job.run({ connectionId: 'pg', database: 'postgres', table: 'people' }, choices);
    await Promise.resolve();
    bridge.emit('import://progress', { rowsImported: 2, rowsFailed: 1, totalRows: 3 });
    expect(job.state.progress).toEqual({ rowsImported: 2, rowsFailed: 1, totalRows: 3 });
    finish();
    const s = await done;
    expect(s.phase).toBe('done');
    expect(s.result!.errors[0].error).toBe('duplicate key');
    expect(bridge.called('imports_from_csv')[0].args).toEqual({
      config: {
        connectionId: 'pg', tableName: 'people', filePath: '/tmp/people.csv', format: 'csv', database: 'postgres',
        options: { hasHeader: true, onConflict: 'ignore', skipErrors: true, delimiter: ';', quoteChar: '"', encoding: 'utf-8' },
        columnMapping: { 'Full Name': 'name', EMAIL: 'email', note: '__skip__' },
      },
    });
  });

  it("shows the core's refusal of an Excel file", async () => {
    const message = 'Excel import requires additional dependencies. Please convert to CSV or JSON format.';
    const bridge = new ScriptedBridge().on('imports_from_excel', () => { throw { code: 'IMPORT_001', message }; });
    const job = new ImportJob(new Api(bridge), () => {});
    const s = await job.run({ connectionId: 'pg', database: '', table: 'people' }, { ...choices, filePath: '/tmp/p.xlsx', format: 'excel', mapping: {} });
    expect(s).toMatchObject({ phase: 'error', error: message });
    expect(bridge.called('imports_from_excel')[0].args.config).not.toHaveProperty('columnMapping');
  });

  it('runs a SQL file into the database without a table', async () => {
    const bridge = new ScriptedBridge().on('imports_from_sql', () => ({ success: false, rowsImported: 0, rowsSkipped: 0, errors: [{ row: 2, error: 'syntax error' }], duration: 1, wasCancelled: false }));
    const job = new ImportJob(new Api(bridge), () => {});
    const s = await job.run({ connectionId: 'c1', database: 'main', table: null }, { ...choices, filePath: '/tmp/s.sql', format: 'sql' });
    expect(s.phase).toBe('error');
    expect(bridge.called('imports_from_sql')[0].args).toEqual({ connectionId: 'c1', filePath: '/tmp/s.sql', database: 'main', options: { skipErrors: true } });
  });

  it('keeps the latest preview when an earlier request answers after it', async () => {
    const answers: Array<(p: unknown) => void> = [];
    const bridge = new ScriptedBridge().on('imports_preview', () => new Promise((resolve) => answers.push(resolve)));
    const job = new ImportJob(new Api(bridge), () => {});
    const comma = job.loadPreview({ ...choices, delimiter: ',' });
    const semicolon = job.loadPreview(choices);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    const latest = { ...csvPreview, columns: ['latest'] };
    answers[1](latest);
    expect(await semicolon).toEqual(latest);
    answers[0]({ ...csvPreview, columns: ['stale'] });
    expect(await comma).toBeNull();
    expect(job.preview).toEqual(latest);
  });

  it('reads a preview with the CSV choices, and keeps its refusal', async () => {
    const bridge = new ScriptedBridge().on('imports_preview', ({ filePath }) => {
      if (filePath === '/bad.csv') throw { code: 'IMPORT_003', message: 'Failed to read CSV headers: bad quote' };
      return csvPreview;
    });
    const job = new ImportJob(new Api(bridge), () => {});
    await job.loadPreview(choices);
    expect(bridge.called('imports_preview')[0].args).toEqual({ filePath: '/tmp/people.csv', format: 'csv', limit: 20, delimiter: ';', quoteChar: '"', encoding: 'utf-8' });
    expect(job.preview).toEqual(csvPreview);
    await job.loadPreview({ ...choices, filePath: '/bad.csv' });
    expect(job.preview).toBeNull();
    expect(job.previewError).toBe('Failed to read CSV headers: bad quote');
    expect(importConfig({ connectionId: 'c', database: '', table: 't' }, { ...choices, format: 'json', mapping: {} })).toEqual({
      connectionId: 'c', tableName: 't', filePath: '/tmp/people.csv', format: 'json', options: { hasHeader: true, onConflict: 'ignore', skipErrors: true },
    });
  });
});
