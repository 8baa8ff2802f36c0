// A virtualised result grid: only the rows in view (and a small margin) exist in
// the DOM, so 100,000 rows scroll like 100. The rows are a fixed pool of elements
// reused in place; a scroll re-renders only when the first row in view changes, and
// then only the rows whose content changed are touched.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Cell, ResultColumn, SortCondition } from '../../client/api';
import { cellText, poolSize, rowSlots, visibleRange } from './virtual';
import { editable, editorText } from './cellEdit';
import { CopyFormat, rowsAsText } from './copy';
import { contentWidth, draggedWidth, fitWidth, initialWidth } from './columns';
import type { Widths } from './keptWidths';
import { allRows, bounds, cellRange, CellRange, contains, copySpan, extendTo, isSingleCell, moveFocus, rowRange, selectionText } from './selection';
import { editorKey, gridKey, offersSetNull } from './keys';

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
  /// A read-only grid tells why when a person tries to edit a cell.
  onEditRefused?: () => void;
  /// Whether the header marks the key columns (false: a key that edits nothing is not shown).
  keyMarks?: boolean;
  label: string;
  /// Bumped by the owner whenever rows arrive, so the view redraws.
  version: number;
  /// Puts text on the clipboard (Ctrl+C, and the grid's own menu); absent: no copying.
  copyText?: (text: string) => Promise<unknown>;
  /// The table the rows came from, quoted for the engine, for "Copy as INSERT".
  tableName?: string;
  quoteIdent?: (name: string) => string;
  /// "Filter by this value" in the grid's menu.
  onFilterBy?: (column: string, value: Cell) => void;
  /// The row a foreign-key cell points at, for "Open the referenced row"; null when the
  /// cell references nothing.
  reference?: (row: number, column: number) => { table: string; open: () => void } | null;
  /// Widths the person set for these columns before (by column name), and where to
  /// report a new drag or fit so they are kept; absent: widths last as long as the grid.
  keptWidths?: Widths;
  onWidths?: (widths: Widths) => void;
}

// How many of the first rows the first guess of a column's width looks at: a table's
// first page.
const GUESS_ROWS = 500;

/// Text widths in the grid's own font; a rough figure where no canvas measures.
function measurer(probe: Element | null): (text: string) => number {
  const ctx = document.createElement('canvas').getContext?.('2d') ?? null;
  if (!ctx || !probe) return (t) => t.length * 7.5;
  // The shorthand may read back empty; the parts always do.
  const style = getComputedStyle(probe);
  ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  return (t) => ctx.measureText(t).width;
}

export function Grid(props: GridProps) {
  const { columns, count, row, sorts = [], onSort, selected = null, onSelect, onEdit, label } = props;
  const body = useRef<HTMLDivElement>(null);
  // The first row at the top of the view: scroll events inside one row do not re-render.
  const [topRow, setTopRow] = useState(0);
  const [height, setHeight] = useState(400);
  const [editing, setEditing] = useState<{ row: number; col: number; value: string; opened: string } | null>(null);
  const [find, setFind] = useState<string | null>(null);
  const [findStatus, setFindStatus] = useState('');
  // The cells picked by click, Shift+click or Shift+arrows. The owner's selected row
  // wins: when it moves outside the rectangle (a find, a reload), that row alone is picked.
  const [cells, setCells] = useState<CellRange | null>(null);
  useEffect(() => setCells(null), [columns.map((c) => c.name).join('\u0000')]);
  const picked: CellRange | null = selected === null ? null
    : cells && selected >= bounds(cells).top && selected <= bounds(cells).bottom ? cells : rowRange(selected, columns.length);
  const pick = (next: CellRange) => { setCells(next); onSelect?.(next.focus.row); };

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    setHeight(el.clientHeight);
    let shown = 0;
    const onScroll = () => {
      const top = Math.floor(el.scrollTop / ROW_HEIGHT);
      if (top !== shown) { shown = top; setTopRow(top); }
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => { observer.disconnect(); el.removeEventListener('scroll', onScroll); };
  }, []);

  const range = visibleRange(topRow * ROW_HEIGHT, height, ROW_HEIGHT, count);
  const slots = rowSlots(range, poolSize(height, ROW_HEIGHT));
  // Widths a person set by dragging or fitting, by column name, kept while the rows
  // change, and where the owner keeps them, across restarts.
  const { keptWidths, onWidths } = props;
  const [sized, setSized] = useState<Widths>(keptWidths ?? {});
  useEffect(() => { if (keptWidths) setSized(keptWidths); }, [keptWidths]);
  // The first guess, once the first rows are at hand: wide enough for the values of the
  // first page, so short names over long values are not cut. It only widens, and only
  // while that page's rows are still coming in (they stream in batches), so the columns
  // do not jump as the person scrolls on. Measured in a cell's own font.
  const columnSet = columns.map((c) => c.name).join('\u0000');
  const [guessed, setGuessed] = useState<{ set: string; rows: number; widths: Widths }>({ set: '', rows: 0, widths: {} });
  const firstRow = count > 0 ? row(0) : undefined;
  const firstPage = Math.min(count, GUESS_ROWS);
  useEffect(() => {
    const same = guessed.set === columnSet;
    if (!firstRow || (same && guessed.rows >= firstPage)) return;
    const measure = measurer(body.current?.querySelector('.grid-row .grid-cell:not(.grid-index)') ?? body.current);
    const next: Widths = {};
    columns.forEach((c, col) => {
      const values = function* () {
        for (let i = same ? guessed.rows : 0; i < firstPage; i++) { const r = row(i); if (r) yield cellText(r[col]); }
      };
      const width = contentWidth(c.name, values(), measure);
      next[c.name] = same ? Math.max(width, guessed.widths[c.name] ?? 0) : width;
    });
    setGuessed({ set: columnSet, rows: firstPage, widths: next });
  }, [columnSet, firstRow, firstPage, props.version]);
  const guess = guessed.set === columnSet ? guessed.widths : {};
  const widths = useMemo(() => columns.map((c) => sized[c.name] ?? guess[c.name] ?? initialWidth(c.name)), [columns, sized, guess]);
  const resize = (col: number, width: number) => {
    const next = { ...sized, [columns[col].name]: width };
    setSized(next);
    onWidths?.(next);
  };
  const fit = (col: number, probe: Element) => {
    const values = function* () {
      // The rows at hand, as far as a few thousand: enough to see the column's shape.
      for (let i = 0; i < Math.min(count, 5000); i++) { const r = row(i); if (r) yield cellText(r[col]); }
    };
    resize(col, fitWidth(columns[col].name, values(), measurer(probe)));
  };
  // The row number column fits the largest number it will show.
  const indexWidth = Math.max(48, String(count).length * 9 + 20);
  const totalWidth = widths.reduce((a, b) => a + b, indexWidth);
  // Handlers the rows reach through one stable object, so a row's props change only with its content.
  const actions = useRef<RowProps['actions']>({ pick: () => {}, drag: () => {}, edit: () => {} });
  // A press picks at once and a drag with the button held grows the rectangle; the
  // click that ends a drag must not shrink it back to one cell.
  const drag = useRef({ active: false, moved: false });
  useEffect(() => {
    const up = () => { drag.current.active = false; };
    window.addEventListener('mouseup', up);
    return () => window.removeEventListener('mouseup', up);
  }, []);
  // Column -1 is the row number: it picks the whole row.
  actions.current.pick = (r, c, extend, press) => {
    if (press) drag.current = { active: true, moved: false };
    else if (drag.current.moved) { drag.current.moved = false; return; }
    if (extend && picked) pick(c < 0 ? extendTo(picked, r, picked.focus.col) : extendTo(picked, r, c));
    else pick(c < 0 ? rowRange(r, columns.length) : cellRange(r, c));
  };
  actions.current.drag = (r, c) => {
    if (!drag.current.active || !picked || (picked.focus.row === r && (picked.wholeRows || picked.focus.col === c))) return;
    drag.current.moved = true;
    pick(extendTo(picked, r, c < 0 ? picked.focus.col : c));
  };
  actions.current.edit = (r, c) => startEdit(r, c);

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

  // `focus`: opened from the keyboard, so its first item (or the one named) takes the focus.
  const [menu, setMenu] = useState<{ x: number; y: number; row: number; col: number; focus?: string } | null>(null);
  const menuEl = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (menu?.focus === undefined) return;
    const items = Array.from(menuEl.current?.querySelectorAll<HTMLButtonElement>('button') ?? []);
    (items.find((b) => b.textContent === menu.focus) ?? items[0])?.focus();
  }, [menu]);
  const closeMenu = () => { setMenu(null); gridEl.current?.focus(); };
  useEffect(() => {
    if (!menu) return;
    const close = (e: Event) => { if (!(e.target as Element | null)?.closest?.('.grid-menu')) setMenu(null); };
    const esc = (e: KeyboardEvent) => { if (e.key === 'Escape') closeMenu(); };
    window.addEventListener('mousedown', close);
    window.addEventListener('keydown', esc);
    return () => { window.removeEventListener('mousedown', close); window.removeEventListener('keydown', esc); };
  }, [menu]);
  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    const cell = (e.target as Element).closest('.grid-cell');
    const rowEl = (e.target as Element).closest('.grid-row');
    // The Menu key or Shift+F10 send theirs to the focused grid itself: the menu opens on the focused cell.
    if (!rowEl || !cell) { if (e.target === gridEl.current) keyboardMenu(); return; }
    const r = Number(rowEl.getAttribute('aria-rowindex')) - 2;
    const c = Array.prototype.indexOf.call(rowEl.children, cell) - 1;
    // A right-click inside the picked cells keeps them, so the menu can copy them all.
    if (!picked || !contains(picked, r, Math.max(c, 0))) pick(c < 0 ? rowRange(r, columns.length) : cellRange(r, c));
    setMenu({ x: e.clientX, y: e.clientY, row: r, col: c });
  };

  const copy = (format: CopyFormat, only?: number, at = selected) => {
    if (!props.copyText || at === null) return;
    const r = row(at);
    if (!r) return;
    if (only !== undefined) { void props.copyText(r[only] === null ? '' : cellText(r[only])); return; }
    // Copy row takes the clicked row; CSV, JSON and INSERT the selection holding it.
    const span = format === 'tsv' || format === 'tsv-header' ? copySpan(null, at, columns.length) : copySpan(picked, at, columns.length);
    const cells: Cell[][] = [];
    for (let i = span.top; i <= span.bottom; i++) {
      const cellsOf = row(i);
      if (cellsOf) cells.push(cellsOf.slice(span.left, span.right + 1));
    }
    void props.copyText(rowsAsText(format, columns.slice(span.left, span.right + 1), cells, props.tableName, props.quoteIdent));
  };

  // The window's Edit › Copy (Ctrl+C) reaches the page as a copy event, not a key:
  // the grid answers it with the selected row while no text of a field is selected.
  const gridEl = useRef<HTMLDivElement>(null);
  const copyState = useRef<{ selected: number | null; editing: unknown; text: () => string }>({ selected, editing, text: () => '' });
  copyState.current = { selected, editing, text: () => (picked ? selectionText(picked, columns, row) : '') };
  useEffect(() => {
    const el = gridEl.current;
    if (!el) return;
    const mine = (e: Event) => {
      const t = e.target as Element | null;
      return copyState.current.selected !== null && !copyState.current.editing && !t?.closest?.('input, textarea');
    };
    const before = (e: Event) => { if (mine(e)) e.preventDefault(); };
    const onCopyEvent = (e: ClipboardEvent) => {
      if (!mine(e) || !e.clipboardData) return;
      e.clipboardData.setData('text/plain', copyState.current.text());
      e.preventDefault();
    };
    el.addEventListener('beforecopy', before);
    el.addEventListener('copy', onCopyEvent);
    return () => { el.removeEventListener('beforecopy', before); el.removeEventListener('copy', onCopyEvent); };
  }, []);

  /// The menu of the focused cell, beside it, as the right-click would open it.
  const keyboardMenu = (at?: string) => {
    if (!picked) return;
    const r = picked.focus.row;
    const c = picked.wholeRows ? -1 : picked.focus.col;
    const el = body.current?.querySelector(`.grid-row[aria-rowindex="${r + 2}"] > .grid-cell:nth-child(${c + 2})`);
    const box = el?.getBoundingClientRect() ?? gridEl.current?.getBoundingClientRect();
    setMenu({ x: box ? box.left + 8 : 0, y: box ? box.bottom : 0, row: r, col: c, focus: at ?? '' });
  };
  const selectAll = () => { if (count > 0 && columns.length > 0) pick(allRows(count, columns.length)); };
  // The window's Edit › Select All (Ctrl+A) selects the document; while the grid has the
  // focus it takes the grid's rows instead of the page's text.
  const selectAllRef = useRef(selectAll);
  selectAllRef.current = selectAll;
  useEffect(() => {
    const onSelectStart = (e: Event) => {
      const el = gridEl.current;
      if (!el || document.activeElement !== el || copyState.current.editing) return;
      if (e.target instanceof Node && el.contains(e.target)) return;
      e.preventDefault();
      selectAllRef.current();
    };
    document.addEventListener('selectstart', onSelectStart);
    return () => document.removeEventListener('selectstart', onSelectStart);
  }, []);

  const onKey = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'c' && !editing && picked && props.copyText) {
      e.preventDefault();
      void props.copyText(selectionText(picked, columns, row, e.shiftKey));
      return;
    }
    if ((e.ctrlKey || e.metaKey) && e.key === 'f') {
      e.preventDefault();
      setFind(find ?? '');
      return;
    }
    if (editing || count === 0) return;
    const action = gridKey(e);
    if (action) {
      e.preventDefault();
      if (action.kind === 'select-all') selectAll();
      else if (!picked) pick(cellRange(0, 0));
      else if (action.kind === 'menu') keyboardMenu(action.at);
      else startEdit(picked.focus.row, picked.wholeRows ? 0 : picked.focus.col, action.seed);
      return;
    }
    const page = Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
    const focusRow = picked ? picked.focus.row : -1;
    let step: [number, number] | null = null;
    if (e.key === 'ArrowDown') step = [1, 0];
    else if (e.key === 'ArrowUp') step = [-1, 0];
    else if (e.key === 'ArrowRight') step = [0, 1];
    else if (e.key === 'ArrowLeft') step = [0, -1];
    else if (e.key === 'PageDown') step = [page, 0];
    else if (e.key === 'PageUp') step = [-page, 0];
    else if (e.key === 'Home' && e.ctrlKey) step = [-focusRow, 0];
    else if (e.key === 'End' && e.ctrlKey) step = [count - 1 - focusRow, 0];
    if (!step) return;
    e.preventDefault();
    // Nothing picked yet: the first key picks the first cell, from which the arrows go on.
    if (!picked) { pick(cellRange(0, 0)); return; }
    pick(moveFocus(picked, step[0], step[1], count, columns.length, e.shiftKey));
  };

  // One editor for the double-click and the keys; `seed`: a typed character replaces the text.
  const startEdit = (r: number, c: number, seed?: string) => {
    if (!onEdit) { props.onEditRefused?.(); return; }
    if (!editable(columns[c])) return;
    const text = editorText(row(r)?.[c]);
    setEditing({ row: r, col: c, value: seed ?? text, opened: text });
  };
  // The value comes from the input itself: a quick Enter can arrive before the last keystrokes were rendered.
  // Closed on the text it opened with, the editor writes nothing. Stored, the focus goes back to
  // the grid, moved by `move` (Enter: down, Tab: right).
  const commitEdit = async (value: string, move: [number, number] = [0, 0]) => {
    if (!editing || !onEdit) return;
    const at = editing;
    const done = value === at.opened || await onEdit(at.row, at.col, value);
    if (!done) return;
    setEditing(null);
    pick(moveFocus(cellRange(at.row, at.col), move[0], move[1], count, columns.length, false));
    gridEl.current?.focus();
  };
  const cancelEdit = () => { setEditing(null); gridEl.current?.focus(); };

  const rows = [];
  for (let slot = 0; slot < slots.length; slot++) {
    const i = slots[slot];
    if (i < 0) continue;
    rows.push(
      <GridRow
        key={slot}
        index={i}
        cells={row(i)}
        columns={columns}
        widths={widths}
        indexWidth={indexWidth}
        totalWidth={totalWidth}
        selected={picked ? (picked.wholeRows ? contains(picked, i, picked.focus.col) : picked.focus.row === i) : false}
        picked={picked && !picked.wholeRows && contains(picked, i, picked.focus.col) ? pickedSpan(picked) : null}
        editing={editing && editing.row === i ? editing : null}
        actions={actions.current}
        onEditInput={(value) => editing && setEditing({ ...editing, value })}
        onEditDone={(value, move) => { if (value === null) cancelEdit(); else void commitEdit(value, move); }}
      />,
    );
  }

  return (
    <div class="grid" role="grid" aria-label={label} aria-rowcount={count + 1} tabIndex={0} onKeyDown={onKey} onContextMenu={onContextMenu} ref={gridEl}>
      {menu && (() => {
        const m = menu;
        const value = row(m.row)?.[m.col];
        const reference = m.col >= 0 ? props.reference?.(m.row, m.col) ?? null : null;
        // The grid takes the focus back first, so an item that opens something else can take it.
        const item = (text: string, act: () => void) => <button role="menuitem" onClick={() => { closeMenu(); act(); }}>{text}</button>;
        return (
          <div class="grid-menu menu-items" role="menu" aria-label="Row actions" style={{ left: `${m.x}px`, top: `${m.y}px` }} ref={menuEl}
            onKeyDown={(e) => {
              // Up and Down walk the items; the keys do not reach the grid beneath.
              e.stopPropagation();
              if (e.key === 'Escape') { e.preventDefault(); closeMenu(); return; }
              if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
              e.preventDefault();
              const items = Array.from(menuEl.current?.querySelectorAll<HTMLButtonElement>('button') ?? []);
              const i = items.indexOf(document.activeElement as HTMLButtonElement);
              items[(i + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
            }}>
            {props.copyText && picked && !isSingleCell(picked) && contains(picked, m.row, Math.max(m.col, 0)) && item('Copy selection', () => void props.copyText!(selectionText(picked, columns, row)))}
            {props.copyText && picked && !isSingleCell(picked) && contains(picked, m.row, Math.max(m.col, 0)) && item('Copy selection with header', () => void props.copyText!(selectionText(picked, columns, row, true)))}
            {props.copyText && m.col >= 0 && item('Copy cell', () => copy('tsv', m.col, m.row))}
            {props.copyText && item('Copy row', () => copy('tsv', undefined, m.row))}
            {props.copyText && item('Copy row with header', () => copy('tsv-header', undefined, m.row))}
            {props.copyText && item('Copy as CSV', () => copy('csv', undefined, m.row))}
            {props.copyText && item('Copy as JSON', () => copy('json', undefined, m.row))}
            {props.copyText && item('Copy as INSERT', () => copy('insert', undefined, m.row))}
            {onEdit && m.col >= 0 && offersSetNull(columns[m.col], value) && item('Set NULL', () => { void onEdit(m.row, m.col, 'NULL'); })}
            {props.onFilterBy && m.col >= 0 && value !== undefined && item('Filter by this value', () => props.onFilterBy!(columns[m.col].name, value))}
            {reference && item(`Open the referenced row (${reference.table})`, reference.open)}
          </div>
        );
      })()}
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
      <div class="grid-scroll" ref={body}>
        <GridHeader columns={columns} keyMarks={props.keyMarks ?? true} widths={widths} indexWidth={indexWidth} totalWidth={totalWidth} sorts={sorts} onSort={onSort} onResize={resize} onFit={fit} />
        <div class="grid-body" style={{ height: `${count * ROW_HEIGHT}px`, width: `${totalWidth}px` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

interface HeaderProps {
  columns: ResultColumn[];
  keyMarks: boolean;
  widths: number[];
  indexWidth: number;
  totalWidth: number;
  sorts: SortCondition[];
  onSort?: (column: string, additive: boolean) => void;
  onResize: (column: number, width: number) => void;
  onFit: (column: number, probe: Element) => void;
}

/// Redrawn when its own props change, not on every scroll of the rows beneath it.
class GridHeader extends Component<HeaderProps> {
  shouldComponentUpdate(next: HeaderProps) {
    const p = this.props;
    return next.columns !== p.columns || next.keyMarks !== p.keyMarks || next.widths !== p.widths || next.indexWidth !== p.indexWidth
      || next.totalWidth !== p.totalWidth || !sameSorts(next.sorts, p.sorts) || !next.onSort !== !p.onSort;
  }

  // A drag follows the pointer until it is released, even off the header.
  private startDrag(e: PointerEvent, col: number) {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    const handle = e.currentTarget as HTMLElement;
    const cell = handle.parentElement as HTMLElement;
    // Pointer distances are the screen's; under the page's zoom a CSS pixel is bigger.
    const scale = cell.offsetWidth > 0 ? cell.getBoundingClientRect().width / cell.offsetWidth : 1;
    const x0 = e.clientX;
    const start = this.props.widths[col];
    handle.setPointerCapture?.(e.pointerId);
    const move = (m: PointerEvent) => this.props.onResize(col, draggedWidth(start, (m.clientX - x0) / (scale || 1)));
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      handle.removeEventListener('pointercancel', up);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
  }

  render() {
    const { columns, widths, indexWidth, totalWidth, sorts } = this.props;
    return (
      <div class="grid-header" role="row" aria-rowindex={1} style={{ width: `${totalWidth}px` }}>
        <div class="grid-cell grid-index" style={{ width: `${indexWidth}px` }}>#</div>
        {columns.map((c, i) => {
          const sort = sorts.find((s) => s.column === c.name);
          return (
            <div
              key={c.name + i}
              role="columnheader"
              aria-sort={sort ? (sort.direction === 'ASC' ? 'ascending' : 'descending') : 'none'}
              class={'grid-cell grid-head' + (this.props.onSort ? ' sortable' : '')}
              style={{ width: `${widths[i]}px` }}
              title={`${c.name} ${c.type}`}
              // The latest handler, not the one of the last redraw.
              onClick={(e) => this.props.onSort?.(c.name, e.shiftKey)}
            >
              {c.primaryKey && this.props.keyMarks ? <span class="pk" title="Primary key">PK</span> : null}
              {c.name}
              {sort ? (sort.direction === 'ASC' ? ' ▲' : ' ▼') : ''}
              <span class="col-resize" role="separator" aria-orientation="vertical" aria-label={`Resize column ${c.name}`} title="Drag to resize, double-click to fit"
                onClick={(e) => e.stopPropagation()}
                onDblClick={(e) => { e.stopPropagation(); const cell = document.querySelector('.grid-row .grid-cell:not(.grid-index)'); this.props.onFit(i, cell ?? (e.currentTarget as Element)); }}
                onPointerDown={(e) => this.startDrag(e, i)} />
            </div>
          );
        })}
      </div>
    );
  }
}

function sameSorts(a: SortCondition[], b: SortCondition[]): boolean {
  return a.length === b.length && a.every((s, i) => s.column === b[i].column && s.direction === b[i].direction);
}

export interface RowProps {
  index: number;
  cells: Cell[] | undefined;
  columns: ResultColumn[];
  widths: number[];
  indexWidth: number;
  totalWidth: number;
  selected: boolean;
  /// "left:right" of the picked cells in this row, or null.
  picked: string | null;
  editing: { row: number; col: number; value: string; opened: string } | null;
  actions: {
    /// `press`: the mouse button went down (a drag may follow); otherwise a click.
    pick: (row: number, col: number, extend: boolean, press?: boolean) => void;
    drag: (row: number, col: number) => void;
    edit: (row: number, col: number) => void;
  };
  onEditInput: (value: string) => void;
  /// null: the edit was abandoned; `move`: where the focus goes once it is stored.
  onEditDone: (value: string | null, move?: [number, number]) => void;
}

/// Whether a pooled row must be redrawn: only when what it shows changed. The row's
/// cells are read afresh each time, so they are compared by value.
export function rowChanged(a: RowProps, b: RowProps): boolean {
  if (a.index !== b.index || a.selected !== b.selected || a.picked !== b.picked || a.editing !== b.editing || a.columns !== b.columns
    || a.widths !== b.widths || a.indexWidth !== b.indexWidth || a.totalWidth !== b.totalWidth) return true;
  const x = a.cells, y = b.cells;
  if (x === y) return false;
  if (!x || !y || x.length !== y.length) return true;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i] && !(typeof x[i] === 'object' && cellText(x[i]) === cellText(y[i]))) return true;
  return false;
}

class GridRow extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) { return rowChanged(this.props, next); }

  render() {
    const { index: i, cells: r, columns, widths, indexWidth, totalWidth, selected, editing } = this.props;
    const [pl, pr] = this.props.picked ? this.props.picked.split(':').map(Number) : [-1, -2];
    return (
      <div
        role="row"
        aria-rowindex={i + 2}
        aria-selected={selected}
        class={'grid-row' + (selected ? ' selected' : '')}
        style={{ top: `${i * ROW_HEIGHT}px`, width: `${totalWidth}px` }}
        // Shift+click extends the picked cells; it must not select the page's text too.
        onMouseDown={(e) => {
          if (e.button !== 0 || (e.target as Element).closest('input')) return;
          if (e.shiftKey) e.preventDefault();
          this.props.actions.pick(this.props.index, cellColumn(e), e.shiftKey, true);
        }}
        onMouseMove={(e) => { if (e.buttons & 1) this.props.actions.drag(this.props.index, cellColumn(e)); }}
        onClick={(e) => { if (!(e.target as Element).closest('input')) this.props.actions.pick(this.props.index, cellColumn(e), e.shiftKey); }}
      >
        <div class="grid-cell grid-index" role="rowheader" style={{ width: `${indexWidth}px` }}>{i + 1}</div>
        {columns.map((_, c) => {
          const v = r?.[c];
          // A cell a row does not hold (a field its document lacks) is empty, not NULL.
          const absent = r !== undefined && v === undefined;
          const text = absent ? '' : cellText(v);
          return (
            <div
              key={c}
              role="gridcell"
              class={'grid-cell' + (v === null ? ' null' : '') + (absent ? ' absent' : '') + (c >= pl && c <= pr ? ' picked' : '')}
              aria-selected={c >= pl && c <= pr ? true : undefined}
              style={{ width: `${widths[c]}px` }}
              title={absent ? 'No such field' : text}
              onDblClick={() => this.props.actions.edit(this.props.index, c)}
            >
              {editing && editing.col === c ? (
                <input
                  class="cell-editor"
                  aria-label={`New value for ${columns[c].name}`}
                  value={editing.value}
                  // Focused once, with the caret after the text (a typed character goes on from there).
                  ref={(el) => { if (el && document.activeElement !== el) { el.focus(); el.setSelectionRange(el.value.length, el.value.length); } }}
                  onInput={(e) => this.props.onEditInput((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => {
                    e.stopPropagation();
                    const action = editorKey(e);
                    if (!action) return;
                    e.preventDefault();
                    this.props.onEditDone(action.kind === 'cancel' ? null : (e.target as HTMLInputElement).value, action.kind === 'store' ? action.move : undefined);
                  }}
                />
              ) : (
                text
              )}
            </div>
          );
        })}
      </div>
    );
  }
}

function pickedSpan(r: CellRange): string {
  const b = bounds(r);
  return `${b.left}:${b.right}`;
}

/// The column of the cell an event of a row happened in; -1 for the row number.
function cellColumn(e: MouseEvent): number {
  const cell = (e.target as Element).closest('.grid-cell');
  const rowEl = e.currentTarget as Element;
  return cell ? Array.prototype.indexOf.call(rowEl.children, cell) - 1 : -1;
}
