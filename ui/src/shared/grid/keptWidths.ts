// Column widths a person set, kept per table across restarts in one settings entry.
// The entry holds the most recently sized tables only, so it cannot grow without end.

export const WIDTHS_KEY = 'page.columnWidths';
export const KEPT_TABLES = 200;

export type Widths = Record<string, number>;
export type KeptWidths = Record<string, Widths>;

/// The key of one table's columns: where it lives, never what it shows.
export function tableWidthKey(connectionId: string, database: string, schema: string | null, table: string): string {
  return JSON.stringify([connectionId, database, schema ?? '', table]);
}

/// The stored entry; anything unreadable is dropped, entry by entry.
export function readKeptWidths(text: string | null | undefined): KeptWidths {
  let raw: unknown;
  try { raw = text ? JSON.parse(text) : null; } catch { raw = null; }
  const out: KeptWidths = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [key, widths] of Object.entries(raw as Record<string, unknown>)) {
    if (!widths || typeof widths !== 'object' || Array.isArray(widths)) continue;
    const kept: Widths = {};
    for (const [column, w] of Object.entries(widths as Record<string, unknown>)) {
      if (typeof w === 'number' && Number.isFinite(w) && w > 0) kept[column] = Math.round(w);
    }
    if (Object.keys(kept).length > 0) out[key] = kept;
  }
  return out;
}

/// The entry after one table's widths changed: that table becomes the newest, and the
/// oldest beyond KEPT_TABLES are forgotten. An empty set forgets the table.
export function keepWidths(all: KeptWidths, key: string, widths: Widths): KeptWidths {
  const next: KeptWidths = {};
  const others = Object.keys(all).filter((k) => k !== key);
  const room = Object.keys(widths).length > 0 ? KEPT_TABLES - 1 : KEPT_TABLES;
  for (const k of others.slice(Math.max(0, others.length - room))) next[k] = all[k];
  if (Object.keys(widths).length > 0) next[key] = { ...widths };
  return next;
}
