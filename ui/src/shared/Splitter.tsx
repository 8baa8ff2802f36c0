// A line between two panes that a person drags (or moves with the arrow keys) to
// share the room between them. The owner keeps the sizes; this reports movement.

export interface SplitterProps {
  // 'x': the line stands upright and moves sideways; 'y': it lies flat and moves up and down.
  axis: 'x' | 'y';
  label: string;
  class?: string;
  // Called as the drag starts: the owner notes the size it starts from.
  onStart: () => void;
  // The pointer's distance from where the drag started, in the page's pixels.
  onMove: (delta: number) => void;
  // The drag (or a key press) is over: keep the result.
  onEnd: () => void;
}

const KEY_STEP = 16;

export function Splitter(props: SplitterProps) {
  const down = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const el = e.currentTarget as HTMLElement;
    const box = el.parentElement ?? el;
    // Pointer distances are the screen's; under the page's zoom a page pixel is bigger.
    const rect = box.getBoundingClientRect();
    const scale = props.axis === 'x'
      ? (box.offsetWidth > 0 ? rect.width / box.offsetWidth : 1)
      : (box.offsetHeight > 0 ? rect.height / box.offsetHeight : 1);
    const at = props.axis === 'x' ? e.clientX : e.clientY;
    props.onStart();
    el.setPointerCapture?.(e.pointerId);
    el.classList.add('dragging');
    const move = (m: PointerEvent) => props.onMove(((props.axis === 'x' ? m.clientX : m.clientY) - at) / (scale || 1));
    const up = () => {
      el.classList.remove('dragging');
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
      props.onEnd();
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  };
  const key = (e: KeyboardEvent) => {
    const back = props.axis === 'x' ? 'ArrowLeft' : 'ArrowUp';
    const forth = props.axis === 'x' ? 'ArrowRight' : 'ArrowDown';
    if (e.key !== back && e.key !== forth) return;
    e.preventDefault();
    props.onStart();
    props.onMove(e.key === forth ? KEY_STEP : -KEY_STEP);
    props.onEnd();
  };
  return (
    <div class={`splitter splitter-${props.axis}` + (props.class ? ` ${props.class}` : '')} role="separator" tabIndex={0}
      aria-orientation={props.axis === 'x' ? 'vertical' : 'horizontal'} aria-label={props.label} title={props.label}
      onPointerDown={down} onKeyDown={key} />
  );
}
