// MongoDB results as documents: rebuilt from the result's columns, shown as a tree
// with the shell's names for Extended JSON wrappers, and written back with replaceOne.
import type { Cell, ResultColumn } from '../../client/api';
import { countText } from '../../shared/format';

export type Doc = Record<string, unknown>;

/// Which columns each row holds: per row the column indexes in the document's own field
/// order, or null when the row holds every column in column order (`rowFields` of a result).
export type RowFields = Array<number[] | null>;

/// One document per row. The core gives every field of the result a column, so a field a
/// document lacks comes as a null cell.
/// - `fields` a list: the result says which columns each row holds and in what order, so
///   stored nulls are kept and missing fields left out, each document in its own order.
/// - `fields` true: every row holds every column (one document read on its own, or a
///   result that gave no list because every row is whole), so every null is stored.
/// - absent: nothing tells them apart; nulls are left out, stored ones too.
export function rowsToDocuments(columns: ResultColumn[], rows: Cell[][], fields?: RowFields | true): Doc[] {
  return rows.map((row, r) => {
    const d: Doc = {};
    const order = fields === true ? null : fields?.[r];
    if (order) {
      for (const i of order) if (columns[i]) d[columns[i].name] = row[i] ?? null;
      return d;
    }
    const whole = fields !== undefined;
    columns.forEach((c, i) => { if ((whole && row[i] === null) || (row[i] !== null && row[i] !== undefined)) d[c.name] = row[i]; });
    return d;
  });
}

/// The rows as the grid shows them: a field the document lacks is an absent cell
/// (undefined), a stored null stays null.
export function presentCells(columns: ResultColumn[], rows: Cell[][], fields?: RowFields): Array<Array<Cell | undefined>> {
  if (!fields) return rows;
  return rows.map((row, r) => {
    const order = fields[r];
    if (!order) return row;
    const held = new Set(order);
    return columns.map((_, i) => (held.has(i) ? row[i] : undefined));
  });
}

/// Checks a filter typed as a query document: one object literal, `{…}`, whose braces,
/// brackets and parentheses balance outside strings, so that put inside find(…) it can
/// only ever be that call's argument. Returns the trimmed text, "{}" for an empty one.
export function filterDocument(text: string): string {
  const t = text.trim();
  if (t === '') return '{}';
  if (!t.startsWith('{') || !t.endsWith('}')) throw new Error('The filter is a query document in braces, such as {name: "Ada"}.');
  const open = '{[(';
  const close = '}])';
  const stack: string[] = [];
  let quote: string | null = null;
  for (let i = 0; i < t.length; i++) {
    const ch = t[i];
    if (quote) {
      if (ch === '\\') i++;
      else if (ch === quote) quote = null;
      continue;
    }
    if (ch === '"' || ch === "'" || ch === '`') { quote = ch; continue; }
    if (ch === '/' && (t[i + 1] === '/' || t[i + 1] === '*')) throw new Error('The filter cannot hold comments.');
    if (open.includes(ch)) stack.push(close[open.indexOf(ch)]);
    else if (close.includes(ch)) {
      if (stack.pop() !== ch) throw new Error('The filter\'s brackets do not match.');
      if (stack.length === 0 && i !== t.length - 1) throw new Error('The filter is one query document; text follows its closing brace.');
    }
  }
  if (quote) throw new Error('The filter has a string that is not closed.');
  if (stack.length !== 0) throw new Error('The filter\'s brackets do not match.');
  return t;
}

/// The shell statement that reads one document by its _id, as stored: its own field order and its nulls.
export function findByIdStatement(collection: string, id: unknown): string {
  return `db.getCollection(${JSON.stringify(collection)}).find(${JSON.stringify({ _id: id })}).limit(1)`;
}

/// The collection a shell statement reads, or null when it names none plainly.
export function collectionOf(statement: string): string | null {
  const named = /db\s*\.\s*getCollection\(\s*(["'])((?:\\.|(?!\1).)*)\1\s*\)/.exec(statement);
  if (named) return named[2].replace(/\\(.)/g, '$1');
  const dotted = /db\s*\.\s*([A-Za-z_$][\w$]*)\s*\.\s*(?:find|aggregate|findOne)\b/.exec(statement);
  return dotted ? dotted[1] : null;
}

/// The shell statement that writes `doc` over the stored document with its _id.
export function replaceStatement(collection: string, doc: Doc): string {
  if (!('_id' in doc)) throw new Error('The document has no _id, so it cannot be written back.');
  return `db.getCollection(${JSON.stringify(collection)}).replaceOne(${JSON.stringify({ _id: doc._id })}, ${JSON.stringify(doc)})`;
}

/// Reads an edited document; it must stay one object with the same _id.
export function parseEdited(text: string, original: Doc): Doc {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new Error(`Not valid Extended JSON: ${(e as Error).message}`);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error('A document is one JSON object.');
  if (JSON.stringify((value as Doc)._id) !== JSON.stringify(original._id)) throw new Error('The _id cannot change; insert a new document instead.');
  return value as Doc;
}

/// A date's milliseconds since 1970 as an ISO date at any year a JavaScript Date holds
/// (years past 9999 or before 0 in ISO's six-digit form), whole seconds without
/// ".000"; null beyond that range or for text that is not an integer.
export function isoDate(ms: unknown): string | null {
  if (typeof ms !== 'string' || !/^-?\d+$/.test(ms)) return null;
  const d = new Date(Number(ms));
  if (Number.isNaN(d.getTime())) return null;
  return d.toISOString().replace('.000Z', 'Z');
}

/// The text of a $date's value: the relaxed form gives ISO text, the canonical one (and
/// relaxed before 1970 or after 9999) milliseconds in a $numberLong.
function dateText(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'object' && v !== null && Object.keys(v).length === 1 && '$numberLong' in v) return isoDate((v as Doc).$numberLong);
  return null;
}

const WRAPPERS: Record<string, (v: unknown) => string> = {
  $oid: (v) => `ObjectId("${v}")`,
  $numberLong: (v) => `NumberLong("${v}")`,
  $numberInt: (v) => `NumberInt(${v})`,
  $numberDouble: (v) => String(v),
  $numberDecimal: (v) => `NumberDecimal("${v}")`,
  $date: (v) => { const t = dateText(v); return t !== null ? `ISODate("${t}")` : `ISODate(${JSON.stringify(v)})`; },
  $uuid: (v) => `UUID("${v}")`,
};

/// A value as the grid shows it, in Extended JSON's relaxed form: numbers as numbers,
/// dates as ISO text at any year. Only for showing: a 64-bit integer past 2^53, a NaN or
/// infinite double and a negative zero keep their wrapper, since a JavaScript number
/// cannot hold them. What is written back always comes from the canonical value.
export function relaxedValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(relaxedValue);
  if (value === null || typeof value !== 'object') return value;
  const entries = Object.entries(value as Doc);
  if (entries.length === 1) {
    const [k, v] = entries[0];
    if ((k === '$numberInt' || k === '$numberLong') && typeof v === 'string') {
      const n = Number(v);
      return Number.isSafeInteger(n) && String(n) === v ? n : value;
    }
    if (k === '$numberDouble' && typeof v === 'string') {
      const n = Number(v);
      return Number.isFinite(n) && !Object.is(n, -0) ? n : value;
    }
    if (k === '$date') {
      const t = dateText(v);
      return t !== null ? { $date: t } : value;
    }
  }
  // Object.fromEntries defines own properties, so a field named "__proto__" stays a field.
  return Object.fromEntries(entries.map(([k, v]) => [k, relaxedValue(v)]));
}

/// A scalar's text in the tree, or null for an object or array to open.
export function leafText(value: unknown): string | null {
  if (value === null) return 'null';
  if (typeof value === 'string') return JSON.stringify(value);
  if (typeof value !== 'object') return String(value);
  if (Array.isArray(value)) return null;
  const keys = Object.keys(value);
  if (keys.length === 1 && WRAPPERS[keys[0]]) return WRAPPERS[keys[0]]((value as Doc)[keys[0]]);
  if (keys.length === 1 && keys[0] === '$binary') return 'BinData(…)';
  if (keys.length === 1 && keys[0] === '$timestamp') return `Timestamp(${JSON.stringify((value as Doc).$timestamp)})`;
  return null;
}

export function summary(value: unknown): string {
  if (Array.isArray(value)) return `Array (${value.length})`;
  return `Object (${countText(Object.keys(value as object).length, 'field')})`;
}

/// The statement that reads one page of a collection, in _id order so that pages
/// neither overlap nor skip a document between two looks.
/// `filter` is a query document already checked by `filterDocument`.
export function browseStatement(collection: string, page: number, pageSize: number, filter = '{}'): string {
  const size = Math.max(1, Math.floor(pageSize));
  return `db.getCollection(${JSON.stringify(collection)}).find(${filter}).sort({"_id": 1}).skip(${Math.max(0, Math.floor(page)) * size}).limit(${size})`;
}

export function countStatement(collection: string, filter = '{}'): string {
  return `db.getCollection(${JSON.stringify(collection)}).countDocuments(${filter})`;
}

/// The number a count statement answered, or null when it answered none.
export function countOf(result: { rows: Cell[][] }): number | null {
  const v = result.rows[0]?.[0];
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : null;
}

/// A collection's structure as the core describes it: sampled fields and its indexes.
export interface DocumentStructure {
  fields: Array<{ name: string; path: string; fieldTypes: string[]; frequency: number; isIndexed: boolean; isPrimaryKey: boolean }>;
  indexes: Array<{ name: string; indexType: string | null; keys: Array<{ field: string; direction: unknown }>; unique: boolean; sparse: boolean | null; expireAfterSeconds: number | null }>;
  sampleSize?: number;
  totalDocuments?: number;
}

/// An index's keys as the shell writes them: "name: 1, born: -1", "body: text".
export function indexKeys(keys: DocumentStructure['indexes'][number]['keys']): string {
  return keys.map((k) => `${k.field}: ${typeof k.direction === 'string' ? k.direction : String(k.direction)}`).join(', ');
}
