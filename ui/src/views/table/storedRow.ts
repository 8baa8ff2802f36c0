// What the grid shows after a save: the row as the engine stored it (rounded,
// truncated, defaulted), not as it was typed, and the engine's notes on the write.
import type { Cell, StoredUpdate } from '../../client/api';

/// The cells to write into the grid's row: every column the stored row names, else
/// only the edited one with the typed value.
export function cellsAfterSave(columns: { name: string }[], col: number, typed: Cell, answer: StoredUpdate): [number, Cell][] {
  const stored = answer.row;
  if (!stored) return [[col, typed]];
  const out: [number, Cell][] = [];
  columns.forEach((c, i) => { if (Object.prototype.hasOwnProperty.call(stored, c.name)) out.push([i, stored[c.name]]); });
  return out.length ? out : [[col, typed]];
}

/// The note shown under the toolbar while the engine's warnings apply to the last save.
export function saveNote(column: string, answer: StoredUpdate): string | null {
  if (answer.warnings.length === 0) return null;
  return `Saved ${column} with the engine's ${answer.warnings.length === 1 ? 'note' : 'notes'}: ${answer.warnings.join('; ')}`;
}

/// What a save did: nothing matched, it was stored, or it went out as a mutation the
/// engine applies afterwards (and counts no rows for).
export function saveOutcome(answer: StoredUpdate): 'none' | 'saved' | 'mutation' {
  if (answer.mutation === 'sent') return 'mutation';
  return answer.rowsAffected === 0 ? 'none' : 'saved';
}

export const MUTATION_NOTE = 'Sent as a mutation: the engine applies it in the background. Refresh to see the table once it has.';

/// The note after a delete: one sent as a mutation is still to be applied, so the row
/// may show until the engine has.
export function deleteNote(answer: number | StoredUpdate): string | null {
  return typeof answer === 'object' && answer !== null && answer.mutation === 'sent' ? MUTATION_NOTE : null;
}
