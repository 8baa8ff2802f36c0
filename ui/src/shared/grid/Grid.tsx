// A virtualised result grid: only the rows in view (and a small margin) exist in
// the DOM, so 100,000 rows scroll like 100.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Cell, ResultColumn, SortCondition } from '../../client/api';
import { cellText, visibleRange } from './virtual';

export const ROW_HEIGHT = 26;

export interface GridProps {
  columns: ResultColumn[];
  count: number;
  row: (index: number) => Cell[] | undefined;
  sorts?: SortCondition[];
  onSort?: (column: string, additive: boolean) => void;
  selected?: number | null;
  onSelect?: (index: number) => void;
  /// Double-click or Enter on a cell; absent when the grid is read-only.
  onEdit?: (index: number, column: number, value: string) => Promise<boolean>;
  label: string;
  /// Bumped by the owner whenever rows arrive, so the view redraws.
  version: number;
}

export function Grid(props: GridProps) {
  const { columns, count, row, sorts = [], onSort, selected = null, onSelect, onEdit, label } = props;
  const body = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(400);
  const [editing, setEditing] = useState<{ row: number; col: number; value: string } | null>(null);
  const [find, setFind] = useState<string | null>(null);
  const [findStatus, setFindStatus] = useState('');

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    setHeight(el.clientHeight);
    return () => observer.disconnect();
  }, []);

  const range = visibleRange(scrollTop, height, ROW_HEIGHT, count);
  const widths = columns.map((c) => Math.min(320, Math.max(90, c.name.length * 9 + 40)));
  // The row number column fits the largest number it will show.
  const indexWidth = Math.max(48, String(count).length * 9 + 20);
  const totalWidth = widths.reduce((a, b) => a + b, indexWidth);

  const scrollToRow = (index: number) => {
    const el = body.current;
    if (!el) return;
    const top = index * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  useEffect(() => { if (selected !== null) scrollToRow(selected); }, [selected]);

  const findNext = (text: string) => {
    if (!text) return;
    const needle = text.toLowerCase();
    const start = selected === null ? 0 : selected + 1;
    for (let k = 0; k < count; k++) {
      const i = (start + k) % count;
      const r = row(i);
      if (r && r.some((v) => cellText(v).toLowerCase().includes(needle))) {
        onSelect?.(i);
        setFindStatus(`Row ${i + 1}`);
        return;
      }
    }
    setFindStatus('No match');
  };

  const onKey = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 'f') {
      e.preventDefault();
      setFind(find ?? '');
      return;
    }
    if (editing || count === 0) return;
    const cur = selected ?? -1;
    const page = Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
    let next: number | null = null;
    if (e.key === 'ArrowDown') next = Math.min(count - 1, cur + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, cur - 1);
    else if (e.key === 'PageDown') next = Math.min(count - 1, cur + page);
    else if (e.key === 'PageUp') next = Math.max(0, cur - page);
    else if (e.key === 'Home' && e.ctrlKey) next = 0;
    else if (e.key === 'End' && e.ctrlKey) next = count - 1;
    if (next !== null) {
      e.preventDefault();
      onSelect?.(next);
    }
  };

  const startEdit = (r: number, c: number) => {
    if (!onEdit) return;
    const value = row(r)?.[c];
    setEditing({ row: r, col: c, value: value === null || value === undefined ? '' : cellText(value) });
  };
  // The value comes from the input itself: a quick Enter can arrive before the last keystrokes were rendered.
  const commitEdit = async (value: string) => {
    if (!editing || !onEdit) return;
    const done = await onEdit(editing.row, editing.col, value);
    if (done) setEditing(null);
  };

  const rows = [];
  for (let i = range.first; i < range.last; i++) {
    const r = row(i);
    rows.push(
      <div
        key={i}
        role="row"
        aria-rowindex={i + 2}
        aria-selected={selected === i}
        class={'grid-row' + (selected === i ? ' selected' : '')}
        style={{ top: `${i * ROW_HEIGHT}px`, width: `${totalWidth}px` }}
        onClick={() => onSelect?.(i)}
      >
        <div class="grid-cell grid-index" role="rowheader" style={{ width: `${indexWidth}px` }}>{i + 1}</div>
        {columns.map((_, c) => {
          const v = r?.[c];
          const isEditing = editing && editing.row === i && editing.col === c;
          return (
            <div
              key={c}
              role="gridcell"
              class={'grid-cell' + (v === null ? ' null' : '')}
              style={{ width: `${widths[c]}px` }}
              title={cellText(v)}
              onDblClick={() => startEdit(i, c)}
            >
              {isEditing ? (
                <input
                  class="cell-editor"
                  aria-label={`New value for ${columns[c].name}`}
                  value={editing.value}
                  ref={(el) => el?.focus()}
                  onInput={(e) => setEditing({ ...editing, value: (e.target as HTMLInputElement).value })}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') { e.preventDefault(); void commitEdit((e.target as HTMLInputElement).value); }
                    if (e.key === 'Escape') { e.preventDefault(); setEditing(null); }
                    e.stopPropagation();
                  }}
                />
              ) : (
                cellText(v)
              )}
            </div>
          );
        })}
      </div>,
    );
  }

  return (
    <div class="grid" role="grid" aria-label={label} aria-rowcount={count + 1} tabIndex={0} onKeyDown={onKey}>
      {find !== null && (
        <div class="grid-find">
          <input
            aria-label="Find in results"
            placeholder="Find in results"
            value={find}
            ref={(el) => el?.focus()}
            onInput={(e) => setFind((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') { e.preventDefault(); findNext((e.target as HTMLInputElement).value); }
              if (e.key === 'Escape') { e.preventDefault(); setFind(null); setFindStatus(''); }
              e.stopPropagation();
            }}
          />
          <span class="muted">{findStatus}</span>
        </div>
      )}
      <div class="grid-scroll" ref={body} onScroll={(e) => setScrollTop((e.target as HTMLDivElement).scrollTop)}>
        <div class="grid-header" role="row" aria-rowindex={1} style={{ width: `${totalWidth}px` }}>
          <div class="grid-cell grid-index" style={{ width: `${indexWidth}px` }}>#</div>
          {columns.map((c, i) => {
            const sort = sorts.find((s) => s.column === c.name);
            return (
              <div
                key={c.name + i}
                role="columnheader"
                aria-sort={sort ? (sort.direction === 'ASC' ? 'ascending' : 'descending') : 'none'}
                class={'grid-cell grid-head' + (onSort ? ' sortable' : '')}
                style={{ width: `${widths[i]}px` }}
                title={`${c.name} ${c.type}`}
                onClick={(e) => onSort?.(c.name, e.shiftKey)}
              >
                {c.primaryKey ? <span class="pk" title="Primary key">PK</span> : null}
                {c.name}
                {sort ? (sort.direction === 'ASC' ? ' ▲' : ' ▼') : ''}
              </div>
            );
          })}
        </div>
        <div class="grid-body" style={{ height: `${count * ROW_HEIGHT}px`, width: `${totalWidth}px` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}
