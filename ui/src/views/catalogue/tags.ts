// A connection carries its tags as ids into the tag catalogue. Older connections may
// still hold free text; it is shown as it is and turned into catalogue tags (found by
// label, or created) when the connection is next saved. Ids of deleted tags are left
// in connections by the core; they name nothing and are not shown.
import type { Connection, Tag } from '../../client/api';

export const NEW_TAG_COLOR = '#6b7280';

const SEEDED = new Set(['tag-local', 'tag-development', 'tag-staging', 'tag-production', 'tag-test']);
const MADE_ID = /^tag-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/// An id the catalogue made (now or once); such a value is never a free-text label.
export function looksLikeTagId(value: string): boolean {
  return SEEDED.has(value) || MADE_ID.test(value);
}

export type ShownTag = { kind: 'tag'; value: string; tag: Tag } | { kind: 'text'; value: string; label: string };

/// What a connection's stored tag values show as, in their stored order.
export function shownTags(values: readonly string[] | undefined, catalogue: readonly Tag[]): ShownTag[] {
  const byId = new Map(catalogue.map((t) => [t.id, t]));
  const out: ShownTag[] = [];
  const seen = new Set<string>();
  for (const value of values ?? []) {
    if (seen.has(value)) continue;
    seen.add(value);
    const tag = byId.get(value);
    if (tag) out.push({ kind: 'tag', value, tag });
    else if (!looksLikeTagId(value) && value.trim()) out.push({ kind: 'text', value, label: value.trim() });
  }
  return out;
}

/// The values to store: every free-text label becomes the id of the catalogue tag of the
/// same label (ignoring case), created when there is none; dangling ids are dropped.
export async function tagIdsForSave(
  values: readonly string[],
  catalogue: readonly Tag[],
  create: (label: string, color: string) => Promise<Tag>,
): Promise<{ ids: string[]; created: Tag[] }> {
  const ids: string[] = [];
  const created: Tag[] = [];
  const known = [...catalogue];
  for (const shown of shownTags(values, catalogue)) {
    if (shown.kind === 'tag') {
      ids.push(shown.tag.id);
      continue;
    }
    const wanted = shown.label.toLowerCase();
    let tag = known.find((t) => t.label.trim().toLowerCase() === wanted);
    if (!tag) {
      tag = await create(shown.label, NEW_TAG_COLOR);
      created.push(tag);
      known.push(tag);
    }
    ids.push(tag.id);
  }
  return { ids: Array.from(new Set(ids)), created };
}

/// The tree's filter: free text over the name and the tag labels, and optionally one tag.
export function connectionMatches(c: Connection, text: string, tagId: string | null, catalogue: readonly Tag[]): boolean {
  const shown = shownTags(c.tags, catalogue);
  if (tagId) {
    const tag = catalogue.find((t) => t.id === tagId);
    const label = tag?.label.trim().toLowerCase();
    const has = shown.some((s) => (s.kind === 'tag' ? s.tag.id === tagId : label !== undefined && s.label.toLowerCase() === label));
    if (!has) return false;
  }
  const f = text.trim().toLowerCase();
  if (!f) return true;
  return c.name.toLowerCase().includes(f) || shown.some((s) => (s.kind === 'tag' ? s.tag.label : s.label).toLowerCase().includes(f));
}

/// Readable text on a tag's colour: dark on light colours, white on dark ones.
export function textOn(color: string): string {
  const m = /^#([0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return 'inherit';
  const n = parseInt(m[1], 16);
  const [r, g, b] = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  return 0.299 * r + 0.587 * g + 0.114 * b > 150 ? '#111' : '#fff';
}
