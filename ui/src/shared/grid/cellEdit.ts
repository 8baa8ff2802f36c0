// A cell's editor: the text it starts from, and the value a closed editor writes.
// A value the core marks with its storage class ({"$blob": ...}, {"$text": ...})
// is edited as its content and goes back in the same class, and an editor closed
// on the text it opened with writes nothing at all.
import type { Cell, ResultColumn } from '../../client/api';

// A ClickHouse Variant or Dynamic cell carries its active type ({"$type", "$value"})
// so that it goes back unchanged as that type; a text typed over it is read anew.
type Marked = { $blob?: unknown; $text?: unknown; $bytes?: unknown; $real?: unknown; $type?: unknown; $value?: unknown };

function marked(cell: Cell): Marked | null {
  if (cell === null || typeof cell !== 'object' || Array.isArray(cell)) return null;
  const keys = Object.keys(cell);
  if (keys.length === 2 && typeof (cell as Marked).$type === 'string' && '$value' in cell) return cell as Marked;
  const known = keys.every((k) => k === '$blob' || k === '$text' || k === '$bytes' || k === '$real');
  return keys.length > 0 && known ? (cell as Marked) : null;
}

/// Whether the grid offers an editor for this column: not for one the core marks
/// "readonly", whose value the engine computes or whose text cannot go back as it is.
export function editable(column: ResultColumn | undefined): boolean {
  return !!column && column.editability !== 'readonly';
}

/// The text the editor opens with: a marked value's content, NULL as nothing.
export function editorText(cell: Cell | undefined): string {
  if (cell === null || cell === undefined) return '';
  const m = marked(cell);
  if (m) {
    for (const k of ['$blob', '$text', '$real'] as const) if (typeof m[k] === 'string') return m[k] as string;
    if (m.$type !== undefined) return editorText(m.$value as Cell);
  }
  if (typeof cell === 'string') return cell;
  if (typeof cell === 'number' || typeof cell === 'boolean') return String(cell);
  return JSON.stringify(cell);
}

const NUMBER = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?$/;

/// The value to write for the editor's text, or undefined when nothing changed.
/// The word NULL alone means SQL NULL. `keepNumbers`: a number stays a number when
/// the text is still one (an engine that keeps a storage class per cell).
export function editedCell(original: Cell | undefined, text: string, keepNumbers = false): Cell | undefined {
  if (text === editorText(original)) return undefined;
  if (text === 'NULL') return original === null ? undefined : null;
  const m = original === undefined ? null : marked(original);
  if (m && typeof m.$blob === 'string') return { $blob: text };
  if (m && typeof m.$text === 'string' && m.$bytes === undefined) return { $text: text };
  if (keepNumbers && typeof original === 'number' && NUMBER.test(text)) {
    const n = Number(text);
    // Past 2^53 the page cannot hold the number: its digits go as they were typed.
    if (Number.isFinite(n) && (!Number.isInteger(n) || Number.isSafeInteger(n))) return n;
  }
  return text;
}
