// The failed statement's error spot, underlined in the editor with the message on
// hover; any edit clears it, since the text no longer says what the engine saw.
import { EditorState, StateEffect, StateField } from '@codemirror/state';
import { Decoration, DecorationSet, EditorView } from '@codemirror/view';

export const setErrorMark = StateEffect.define<{ from: number; to: number; message: string } | null>();

export const errorMarkField = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = tr.docChanged ? Decoration.none : marks;
    for (const e of tr.effects) {
      if (!e.is(setErrorMark)) continue;
      if (!e.value) { next = Decoration.none; continue; }
      const { from, message } = e.value;
      const len = tr.state.doc.length;
      const start = Math.min(from, len);
      const end = Math.min(Math.max(e.value.to, start), len);
      // An error at the very end (the text stopped too early) has nothing to underline,
      // so it marks the last character instead.
      const [a, b] = end > start ? [start, end] : start > 0 ? [start - 1, start] : [0, Math.min(1, len)];
      next = b > a
        ? Decoration.set([Decoration.mark({ class: 'cm-error-spot', attributes: { title: message, 'aria-invalid': 'true' } }).range(a, b)])
        : Decoration.none;
    }
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

/// The marked range and its message, if any.
export function markedRange(state: EditorState): { from: number; to: number; message: string } | null {
  const set = state.field(errorMarkField, false);
  if (!set) return null;
  let out: { from: number; to: number; message: string } | null = null;
  set.between(0, state.doc.length, (from, to, d) => {
    out = { from, to, message: String(d.spec.attributes?.title ?? '') };
    return false;
  });
  return out;
}
