// Rows of a grid as text for the clipboard: tab-separated (what spreadsheets paste),
// CSV, JSON or INSERT statements.
import type { Cell, ResultColumn } from '../../client/api';
import { cellText } from './virtual';

export type CopyFormat = 'tsv' | 'tsv-header' | 'csv' | 'json' | 'insert';

// A tab or line break inside a value would split it into more cells when pasted.
export const tsvCell = (v: Cell | undefined) => (v === null || v === undefined ? '' : cellText(v).replace(/[\t\r\n]+/g, ' '));
const csvCell = (v: Cell | undefined) => {
  if (v === null || v === undefined) return '';
  const t = cellText(v);
  return /[",\r\n]/.test(t) ? `"${t.replace(/"/g, '""')}"` : t;
};
// Large integers arrive as text to keep their digits; a number column writes them bare.
const NUMERIC_TYPE = /int|numeric|decimal|real|double|float|serial|number/i;
const sqlValue = (v: Cell | undefined, type = '') => {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (typeof v === 'string' && NUMERIC_TYPE.test(type) && /^-?\d+(\.\d+)?$/.test(v)) return v;
  return `'${cellText(v).replace(/'/g, "''")}'`;
};

// Whole numbers of an integer column: 64-bit ones arrive as text to keep their digits.
const INTEGER_KINDS = new Set(['int32', 'int64']);
const integerColumn = (c: ResultColumn | undefined) => !!c?.kind && c.kind.group === 'primitive' && INTEGER_KINDS.has(c.kind.kind ?? '');
const jsonValue = (v: Cell | undefined, c: ResultColumn | undefined) => {
  if (typeof v === 'string' && integerColumn(c) && /^-?\d+$/.test(v)) return v.replace(/^(-?)0+(?=\d)/, '$1');
  return JSON.stringify(v ?? null);
};
const jsonRows = (columns: ResultColumn[], rows: Cell[][]) => {
  if (rows.length === 0) return '[]';
  const objects = rows.map((r) => `  {\n${columns.map((c, i) => `    ${JSON.stringify(c.name)}: ${jsonValue(r[i], c)}`).join(',\n')}\n  }`);
  return `[\n${objects.join(',\n')}\n]`;
};

/// `quote` quotes one identifier for the engine the rows came from.
export function rowsAsText(format: CopyFormat, columns: ResultColumn[], rows: Cell[][], table = 'table_name', quote: (name: string) => string = (n) => `"${n.replace(/"/g, '""')}"`): string {
  const names = columns.map((c) => c.name);
  switch (format) {
    case 'tsv': return rows.map((r) => r.map(tsvCell).join('\t')).join('\n');
    case 'tsv-header': return [names.map((n) => tsvCell(n)).join('\t'), ...rows.map((r) => r.map(tsvCell).join('\t'))].join('\n');
    case 'csv': return [names.map(csvCell).join(','), ...rows.map((r) => r.map(csvCell).join(','))].join('\n');
    case 'json': return jsonRows(columns, rows);
    case 'insert': {
      const cols = names.map(quote).join(', ');
      return rows.map((r) => `INSERT INTO ${table} (${cols}) VALUES (${r.map((v, i) => sqlValue(v, columns[i]?.type)).join(', ')});`).join('\n');
    }
  }
}
