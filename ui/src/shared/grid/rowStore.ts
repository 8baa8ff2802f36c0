// Streamed rows held compactly: each arriving page becomes one flat string of its
// cells' text with typed arrays of offsets and kinds, instead of an array per row
// and a string per cell. Rows are decoded only when asked for (the grid asks for
// the few in view), which keeps the web process's memory and the collector's work
// proportional to the bytes loaded, not to the number of cells.
import type { Cell } from '../../client/api';

const Kind = { Null: 0, Text: 1, Number: 2, True: 3, False: 4, Json: 5, Missing: 6 } as const;
type Kind = (typeof Kind)[keyof typeof Kind];

/// A page kept as the JSON text it arrived in: row r is the text between the
/// separators at bounds[r] and bounds[r + 1] (the array's opening bracket or a
/// comma, then a comma or the closing bracket), parsed only when asked for. Its keys
/// stay the JSON text of their array too: the grid never reads them, and a copy per
/// key would cost more than the rows' own bounds.
interface JsonChunk {
  json: true;
  first: number;
  count: number;
  text: string;
  bounds: Uint32Array;
  keys: string;
}

interface Chunk {
  json?: undefined;
  first: number;  // index of the chunk's first row
  count: number;
  text: string;
  /// Cell boundaries in `text`: cell c spans ends[c - 1] (or 0) .. ends[c].
  ends: Uint32Array;
  kinds: Uint8Array;
  /// Row r's cells are rowEnds[r - 1] (or 0) .. rowEnds[r].
  rowEnds: Uint32Array;
  keys: string;
  keyEnds: Uint32Array;
}

function encode(value: Cell | undefined): [Kind, string] {
  if (value === null) return [Kind.Null, ''];
  if (value === undefined) return [Kind.Missing, ''];
  switch (typeof value) {
    case 'string': return [Kind.Text, value];
    // Number() of this text gives the same double back; -0 keeps its sign.
    case 'number': return [Kind.Number, Object.is(value, -0) ? '-0' : String(value)];
    case 'boolean': return [value ? Kind.True : Kind.False, ''];
    default: return [Kind.Json, JSON.stringify(value)];
  }
}

function decode(kind: number, text: string): Cell | undefined {
  switch (kind) {
    case Kind.Null: return null;
    case Kind.Text: return text;
    case Kind.Number: return Number(text);
    case Kind.True: return true;
    case Kind.False: return false;
    case Kind.Json: return JSON.parse(text) as Cell;
    default: return undefined;
  }
}

const SCRATCH_LIMIT = 1 << 16;
let scratch = new Uint32Array(0);

/// Whether `text` is a JSON array of strings, read without making them (a page's keys
/// are checked as they arrive but read only when asked for).
export function isStringArray(text: string): boolean {
  const n = text.length;
  let i = 0;
  const space = () => { while (i < n && (text.charCodeAt(i) === 32 || text.charCodeAt(i) === 9 || text.charCodeAt(i) === 10 || text.charCodeAt(i) === 13)) i++; };
  const hex = (c: number) => (c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);
  const string = (): boolean => {
    if (text.charCodeAt(i) !== 34) return false;
    for (i++; i < n; i++) {
      const c = text.charCodeAt(i);
      if (c === 34) { i++; return true; }
      if (c < 32) return false;
      if (c !== 92) continue;
      const e = text.charCodeAt(++i);
      if (e === 117 /* u */) {
        if (!(hex(text.charCodeAt(i + 1)) && hex(text.charCodeAt(i + 2)) && hex(text.charCodeAt(i + 3)) && hex(text.charCodeAt(i + 4)))) return false;
        i += 4;
      } else if (!'"\\/bfnrt'.includes(text[i] ?? 'x')) {
        return false;
      }
    }
    return false;
  };
  space();
  if (text.charCodeAt(i++) !== 91) return false;
  space();
  if (text.charCodeAt(i) === 93) i++;
  else {
    for (;;) {
      if (!string()) return false;
      space();
      const c = text.charCodeAt(i++);
      if (c === 93) break;
      if (c !== 44) return false;
      space();
    }
  }
  space();
  return i === n;
}

/// The separators around each element of a JSON array's text (see JsonChunk); null
/// when the text is not one array of arrays.
export function rowBounds(text: string): Uint32Array | null {
  // A row takes at least two characters and a separator; the bounds of pages of the
  // usual size are gathered in one buffer kept for the next page, so a page leaves only
  // its own copy behind (a huge page's buffer is not kept).
  const most = (text.length >> 1) + 2;
  if (scratch.length < most && most <= SCRATCH_LIMIT) scratch = new Uint32Array(Math.max(most, Math.min(scratch.length * 2, SCRATCH_LIMIT)));
  const bounds = scratch.length >= most ? scratch : new Uint32Array(most);
  let found = 0;
  let depth = 0, i = 0;
  const n = text.length;
  while (i < n && text.charCodeAt(i) <= 32) i++;
  if (text.charCodeAt(i) !== 91 /* [ */) return null;
  let rowOpen = false;
  for (; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c === 34 /* " */) {
      for (i++; i < n; i++) {
        const d = text.charCodeAt(i);
        if (d === 92 /* \ */) i++;
        else if (d === 34) break;
      }
    } else if (c === 91 || c === 123 /* { */) {
      if (depth === 0) bounds[found++] = i;
      else if (depth === 1) {
        if (c !== 91 || rowOpen) return null;  // an object, or two rows with no comma between
        rowOpen = true;
      }
      depth++;
    } else if (c === 93 || c === 125 /* ] } */) {
      depth--;
      if (depth === 0) {
        if (!rowOpen && found > 1) return null;  // a trailing comma
        if (rowOpen) bounds[found++] = i;
        for (i++; i < n; i++) if (text.charCodeAt(i) > 32) return null;
        return bounds.slice(0, found);
      }
    } else if (depth === 1 && c === 44 /* , */) {
      if (!rowOpen) return null;  // a comma with no row before it
      rowOpen = false;
      bounds[found++] = i;
    } else if (depth === 1 && c > 32) {
      return null;  // a scalar where a row belongs
    }
  }
  return null;
}

function keyIndex(keys: readonly string[], count: number): { keys: string; keyEnds: Uint32Array } {
  const keyEnds = new Uint32Array(count);
  let keyOffset = 0;
  for (let r = 0; r < count; r++) {
    keyOffset += (keys[r] ?? '').length;
    keyEnds[r] = keyOffset;
  }
  return { keys: keys.slice(0, count).join(''), keyEnds };
}

export class RowStore {
  private chunks: (Chunk | JsonChunk)[] = [];
  /// Cells changed after arrival (an edit saved from the grid), by row.
  private edited = new Map<number, Cell[]>();
  private total = 0;

  get length(): number { return this.total; }

  /// Appends one page of rows and their keys; the page's arrays are not kept.
  append(rows: readonly (readonly Cell[])[], keys: readonly string[] = []): void {
    if (rows.length === 0) return;
    let cells = 0;
    for (const r of rows) cells += r.length;
    const ends = new Uint32Array(cells);
    const kinds = new Uint8Array(cells);
    const rowEnds = new Uint32Array(rows.length);
    const parts: string[] = [];
    let offset = 0, c = 0;
    rows.forEach((row, r) => {
      for (const value of row) {
        const [kind, text] = encode(value);
        kinds[c] = kind;
        parts.push(text);
        offset += text.length;
        ends[c++] = offset;
      }
      rowEnds[r] = c;
    });
    this.chunks.push({ first: this.total, count: rows.length, text: parts.join(''), ends, kinds, rowEnds, ...keyIndex(keys, rows.length) });
    this.total += rows.length;
  }

  /// Appends one page given as the JSON text of its rows array, kept as it is: no value
  /// per cell is made until a row is asked for. `keys` is an array or the JSON text of
  /// one (held as text). False (nothing added) when the text is not an array of rows.
  appendJson(rowsText: string, keys: readonly string[] | string = []): boolean {
    const bounds = rowBounds(rowsText);
    if (!bounds) return false;
    const count = bounds.length - 1;
    if (count === 0) return true;
    const keysText = typeof keys === 'string' ? keys : JSON.stringify(keys.slice(0, count));
    this.chunks.push({ json: true, first: this.total, count, text: rowsText, bounds, keys: keysText });
    this.total += count;
    return true;
  }

  /// Row `index` as a fresh array, or undefined outside the store.
  get(index: number): Cell[] | undefined {
    const edited = this.edited.get(index);
    if (edited) return edited.slice();
    const chunk = this.find(index);
    if (!chunk) return undefined;
    const r = index - chunk.first;
    if (chunk.json) return JSON.parse(chunk.text.slice(chunk.bounds[r] + 1, chunk.bounds[r + 1])) as Cell[];
    const from = r === 0 ? 0 : chunk.rowEnds[r - 1];
    const to = chunk.rowEnds[r];
    const out: Cell[] = new Array(to - from);
    for (let c = from; c < to; c++) {
      const start = c === 0 ? 0 : chunk.ends[c - 1];
      out[c - from] = decode(chunk.kinds[c], chunk.text.slice(start, chunk.ends[c])) as Cell;
    }
    return out;
  }

  key(index: number): string | undefined {
    const chunk = this.find(index);
    if (!chunk) return undefined;
    const r = index - chunk.first;
    if (chunk.json) {
      if (this.parsedKeys?.chunk !== chunk) this.parsedKeys = { chunk, keys: JSON.parse(chunk.keys) as string[] };
      return this.parsedKeys.keys[r] ?? '';
    }
    return chunk.keys.slice(r === 0 ? 0 : chunk.keyEnds[r - 1], chunk.keyEnds[r]);
  }

  /// The keys of the last text page a key was read from, parsed once for its neighbours.
  private parsedKeys: { chunk: JsonChunk; keys: string[] } | null = null;

  /// Replaces one cell of a loaded row; false when the row or column does not exist.
  set(index: number, column: number, value: Cell): boolean {
    const row = this.get(index);
    if (!row || column < 0 || column >= row.length) return false;
    row[column] = value;
    this.edited.set(index, row);
    return true;
  }

  private last = 0;
  private find(index: number): Chunk | JsonChunk | undefined {
    if (!Number.isInteger(index) || index < 0 || index >= this.total) return undefined;
    // The grid reads neighbouring rows, so the last chunk found is usually the one.
    const hint = this.chunks[this.last];
    if (hint && index >= hint.first && index < hint.first + hint.count) return hint;
    let lo = 0, hi = this.chunks.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.chunks[mid].first <= index) lo = mid;
      else hi = mid - 1;
    }
    this.last = lo;
    return this.chunks[lo];
  }
}
