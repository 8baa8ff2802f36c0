// What a key does in a grid and in its cell editor, apart from the arrows (selection.ts):
// the keyboard reaches every cell action the mouse does.
import type { Cell, ResultColumn } from '../../client/api';
import { editable } from './cellEdit';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type GridKeyAction =
  /// Open the editor on the focused cell; `seed` replaces its text (a typed character).
  | { kind: 'edit'; seed?: string }
  /// Open the cell's menu; `at` names the item to focus first.
  | { kind: 'menu'; at?: 'Set NULL' }
  | { kind: 'select-all' };

/// A key pressed while the grid (not one of its fields) has the focus.
export function gridKey(e: KeyLike): GridKeyAction | null {
  const command = e.ctrlKey || e.metaKey;
  if (command && !e.altKey && e.key.toLowerCase() === 'a') return { kind: 'select-all' };
  if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey && !command && !e.altKey)) return { kind: 'menu' };
  if (command || e.altKey) return null;
  if (e.key === 'Delete') return { kind: 'menu', at: 'Set NULL' };
  if ((e.key === 'Enter' || e.key === 'F2') && !e.shiftKey) return { kind: 'edit' };
  // One character, not a named key ("Tab", "F5"): typing starts the editor with it.
  if ([...e.key].length === 1 && e.key !== ' ') return { kind: 'edit', seed: e.key };
  return null;
}

export type EditorKeyAction = { kind: 'store'; move: [number, number] } | { kind: 'cancel' };

/// A key in an open cell editor: Enter stores and moves down, Tab right (Shift+Tab left),
/// Escape leaves the cell as it was.
export function editorKey(e: KeyLike): EditorKeyAction | null {
  if (e.key === 'Escape') return { kind: 'cancel' };
  if (e.key === 'Enter' && !e.shiftKey && !e.altKey) return { kind: 'store', move: [1, 0] };
  if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) return { kind: 'store', move: [0, e.shiftKey ? -1 : 1] };
  return null;
}

/// Whether the cell's menu offers "Set NULL": an editable column that takes NULL, on a
/// value that is not NULL already (a field a document lacks may be set to null).
export function offersSetNull(column: ResultColumn | undefined, value: Cell | undefined): boolean {
  return editable(column) && column!.nullable !== false && value !== null;
}
