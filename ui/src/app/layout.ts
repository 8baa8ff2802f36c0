// The window's adjustable layout: the sidebar's width and the editor's share of a
// query tab's height, kept in the settings store across restarts.

export const LAYOUT_KEY = 'page.layout';
export const SIDEBAR_MIN = 200;
export const SIDEBAR_MAX = 640;
export const EDITOR_MIN = 0.15;
export const EDITOR_MAX = 0.85;

export interface Layout {
  // Pixels; null keeps the default (a share of the window).
  sidebar: number | null;
  // The editor's part of a query tab's height.
  editor: number;
}

export const DEFAULT_LAYOUT: Layout = { sidebar: null, editor: 0.38 };

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/// The sidebar's width after a drag: never so wide that the tabs lose their room.
export function sidebarWidth(px: number, windowWidth: number): number {
  const max = Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, windowWidth - 360));
  return Math.round(clamp(px, SIDEBAR_MIN, max));
}

/// The editor's share when the line between it and the results is at `y` of `height`.
export function editorShare(y: number, height: number): number {
  if (!(height > 0)) return DEFAULT_LAYOUT.editor;
  return Math.round(clamp(y / height, EDITOR_MIN, EDITOR_MAX) * 1000) / 1000;
}

/// The kept layout as stored text; anything unreadable or out of range falls back to the default.
export function readLayout(text: string | null | undefined): Layout {
  let raw: unknown;
  try { raw = text ? JSON.parse(text) : null; } catch { raw = null; }
  const out = { ...DEFAULT_LAYOUT };
  if (!raw || typeof raw !== 'object') return out;
  const { sidebar, editor } = raw as Record<string, unknown>;
  if (typeof sidebar === 'number' && Number.isFinite(sidebar)) out.sidebar = Math.round(clamp(sidebar, SIDEBAR_MIN, SIDEBAR_MAX));
  if (typeof editor === 'number' && Number.isFinite(editor)) out.editor = clamp(editor, EDITOR_MIN, EDITOR_MAX);
  return out;
}
