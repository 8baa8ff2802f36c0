// Dragging rows of the connection tree with the pointer. Rows that take a drop carry
// data-drop-kind / data-drop-id; a press that moves less than a few pixels stays a click.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { DragItem, DropTarget } from './moves';

const THRESHOLD = 5;

export interface TreeDrag {
  item: DragItem | null;
  label: string;
  over: DropTarget | null;
  x: number;
  y: number;
}

// The top of a group's row, for a dragged group: before that group instead of into it.
const BEFORE_SHARE = 0.3;

function targetAt(item: DragItem, x: number, y: number): DropTarget | null {
  const el = document.elementFromPoint(x, y)?.closest('[data-drop-kind]') as HTMLElement | null;
  if (!el) return null;
  const kind = el.dataset.dropKind;
  const id = el.dataset.dropId ?? '';
  if (kind === 'root') return { kind: 'root' };
  if (kind === 'group' && id && item.kind === 'group') {
    const box = el.getBoundingClientRect();
    if (y < box.top + box.height * BEFORE_SHARE) return { kind: 'group-before', id };
  }
  if ((kind === 'group' || kind === 'connection') && id) return { kind, id };
  return null;
}

export function sameTarget(a: DropTarget | null, b: DropTarget | null): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  return a.kind === 'root' || (b.kind !== 'root' && a.id === b.id);
}

export function useTreeDrag(onDrop: (item: DragItem, target: DropTarget) => void) {
  const [drag, setDrag] = useState<TreeDrag>({ item: null, label: '', over: null, x: 0, y: 0 });
  const press = useRef<{ item: DragItem; label: string; x: number; y: number; started: boolean } | null>(null);
  const swallowClick = useRef(false);
  const drop = useRef(onDrop);
  drop.current = onDrop;

  useEffect(() => {
    const move = (e: PointerEvent) => {
      const p = press.current;
      if (!p) return;
      if (!p.started && Math.hypot(e.clientX - p.x, e.clientY - p.y) < THRESHOLD) return;
      p.started = true;
      e.preventDefault();
      setDrag({ item: p.item, label: p.label, over: targetAt(p.item, e.clientX, e.clientY), x: e.clientX, y: e.clientY });
    };
    const end = (e: PointerEvent) => {
      const p = press.current;
      press.current = null;
      if (!p?.started) return;
      swallowClick.current = true;
      setTimeout(() => { swallowClick.current = false; }, 0);
      const over = targetAt(p.item, e.clientX, e.clientY);
      setDrag({ item: null, label: '', over: null, x: 0, y: 0 });
      if (over) drop.current(p.item, over);
    };
    const cancel = () => {
      if (!press.current) return;
      press.current = null;
      setDrag({ item: null, label: '', over: null, x: 0, y: 0 });
    };
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') cancel(); };
    // The click that ends a drag is not a click on the row under it.
    const click = (e: MouseEvent) => { if (swallowClick.current) { e.stopPropagation(); e.preventDefault(); swallowClick.current = false; } };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', cancel);
    window.addEventListener('keydown', key);
    window.addEventListener('click', click, true);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', cancel);
      window.removeEventListener('keydown', key);
      window.removeEventListener('click', click, true);
    };
  }, []);

  /// Props for the part of a row that starts a drag.
  const handle = (item: DragItem, label: string) => ({
    onPointerDown: (e: PointerEvent) => {
      if (e.button !== 0) return;
      press.current = { item, label, x: e.clientX, y: e.clientY, started: false };
    },
  });

  return { drag, handle };
}
