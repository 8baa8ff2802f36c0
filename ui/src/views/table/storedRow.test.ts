import { describe, expect, it } from 'vitest';
import { cellsAfterSave, deleteNote, MUTATION_NOTE, saveNote, saveOutcome } from './storedRow';

const columns = [{ name: 'id' }, { name: 'price' }, { name: 'updated' }];

describe('cellsAfterSave', () => {
  it.each<[string, Parameters<typeof cellsAfterSave>[3], [number, unknown][]]>([
    ['the stored value replaces the typed one, and columns the engine set come along',
      { rowsAffected: 1, row: { id: 1, price: '1.2346', updated: '2026-01-01' }, warnings: [] },
      [[0, 1], [1, '1.2346'], [2, '2026-01-01']]],
    ['a stored NULL is shown as NULL', { rowsAffected: 1, row: { id: 1, price: null, updated: null }, warnings: [] },
      [[0, 1], [1, null], [2, null]]],
    ['without the stored row, the typed value', { rowsAffected: 1, row: null, warnings: [] }, [[1, '1.23456789']]],
    ['a row naming none of the columns: the typed value', { rowsAffected: 1, row: { other: 1 }, warnings: [] }, [[1, '1.23456789']]],
  ])('%s', (_what, answer, want) => {
    expect(cellsAfterSave(columns, 1, '1.23456789', answer)).toEqual(want);
  });
});

describe('saveNote', () => {
  it('names the engine\'s warnings, and is absent without them', () => {
    expect(saveNote('price', { rowsAffected: 1, row: null, warnings: [] })).toBeNull();
    expect(saveNote('price', { rowsAffected: 1, row: null, warnings: ["Note 1265: Data truncated for column 'price' at row 1"] }))
      .toBe("Saved price with the engine's note: Note 1265: Data truncated for column 'price' at row 1");
    expect(saveNote('p', { rowsAffected: 1, row: null, warnings: ['a', 'b'] })).toBe("Saved p with the engine's notes: a; b");
  });
});

describe('saveOutcome', () => {
  it.each<[string, Parameters<typeof saveOutcome>[0], string]>([
    ['a row stored', { rowsAffected: 1, row: null, warnings: [] }, 'saved'],
    ['no row matched', { rowsAffected: 0, row: null, warnings: [] }, 'none'],
    ['a mutation sent is no "no row changed"', { rowsAffected: null, row: null, warnings: [], mutation: 'sent' }, 'mutation'],
  ])('%s', (_what, answer, want) => {
    expect(saveOutcome(answer)).toBe(want);
  });
});

describe('deleteNote', () => {
  it.each<[string, Parameters<typeof deleteNote>[0], string | null]>([
    ['a counted delete', 1, null],
    ['a delete that found no row', 0, null],
    ['a counted answer object', { rowsAffected: 1, row: null, warnings: [] }, null],
    ['a delete sent as a mutation', { rowsAffected: null, row: null, warnings: [], mutation: 'sent' }, MUTATION_NOTE],
  ])('%s', (_what, answer, want) => {
    expect(deleteNote(answer)).toBe(want);
  });
  it('says the delete was sent and is applied later, never that no row was changed', () => {
    const note = deleteNote({ rowsAffected: null, row: null, warnings: [], mutation: 'sent' }) ?? '';
    expect(note).toMatch(/^Sent as a mutation: the engine applies it in the background\. Refresh/);
    expect(note).not.toMatch(/No row was changed/);
  });
});
