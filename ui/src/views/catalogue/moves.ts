// What a drop in the connection tree asks of the core. A connection dropped on another
// is placed before it among that one's siblings; dropped on a group it goes in last. A
// group dropped on a group goes under it, or, dropped on the top of its row, before it;
// dropped on an ungrouped connection it goes before that one, since the top level keeps
// groups and connections in one order. The top-level strip takes either to the top.
import type { Connection, ConnectionTree, TreeGroup } from '../../client/api';

export type DragItem = { kind: 'connection'; id: string } | { kind: 'group'; id: string };
export type DropTarget =
  | { kind: 'connection'; id: string }
  | { kind: 'group'; id: string }
  | { kind: 'group-before'; id: string }
  | { kind: 'root' };

export type Move =
  | { cmd: 'connection'; connectionId: string; targetGroupId: string | null; position?: number }
  | { cmd: 'group'; groupId: string; targetParentId: string | null; targetIndex?: number };

function groups(tree: ConnectionTree): TreeGroup[] {
  const out: TreeGroup[] = [];
  const walk = (list: TreeGroup[]) => { for (const g of list) { out.push(g); walk(g.children ?? []); } };
  walk(tree.groups);
  return out;
}

function findConnection(tree: ConnectionTree, id: string): { c: Connection; group: TreeGroup | null } | null {
  const top = tree.ungroupedConnections.find((c) => c.id === id);
  if (top) return { c: top, group: null };
  for (const g of groups(tree)) {
    const c = g.connections.find((x) => x.id === id);
    if (c) return { c, group: g };
  }
  return null;
}

/// The groups under `id`, at any depth.
export function descendantIds(tree: ConnectionTree, id: string): Set<string> {
  const out = new Set<string>();
  const root = groups(tree).find((g) => g.id === id);
  const walk = (g: TreeGroup) => { for (const ch of g.children ?? []) { out.add(ch.id); walk(ch); } };
  if (root) walk(root);
  return out;
}

/// The index to send so that the core puts the item right before sibling number `slot`.
/// The core reads an index as counted with the moved item still in its old place, and it
/// compares the item's old value even when it comes from another parent; this undoes that.
export function positionBefore(siblingValues: number[], current: number, slot: number): number {
  const below = siblingValues.filter((v) => v < current).length;
  return below <= slot ? slot + 1 : slot;
}

export type TopLevelItem = { kind: 'connection'; connection: Connection } | { kind: 'group'; group: TreeGroup };

/// The top level as the core orders it: the ungrouped connections and the top-level
/// groups in one list by their values, connections first on equal values.
export function topLevel(tree: ConnectionTree): TopLevelItem[] {
  const value = (t: TopLevelItem) => (t.kind === 'connection' ? t.connection.orderIndex : t.group.order) ?? 0;
  return [
    ...tree.ungroupedConnections.map((connection): TopLevelItem => ({ kind: 'connection', connection })),
    ...tree.groups.map((group): TopLevelItem => ({ kind: 'group', group })),
  ].sort((a, b) => value(a) - value(b));
}

/// The siblings as the core counts them, without the moved item: under a group its
/// subgroups; at the top level the ungrouped connections and the top-level groups in
/// one order.
function siblingSet(tree: ConnectionTree, parent: string | null, without: string): Array<{ id: string; value: number }> {
  const list = parent !== null
    ? (groups(tree).find((g) => g.id === parent)?.children ?? []).map((g) => ({ id: g.id, value: g.order ?? 0 })).sort((a, b) => a.value - b.value)
    : topLevel(tree).map((t) => (t.kind === 'connection'
      ? { id: t.connection.id, value: t.connection.orderIndex ?? 0 }
      : { id: t.group.id, value: t.group.order ?? 0 }));
  return list.filter((x) => x.id !== without);
}

/// The move a drop means, or null when it changes nothing.
export function planMove(tree: ConnectionTree, item: DragItem, target: DropTarget): Move | null {
  if (item.kind === 'group') {
    const moved = groups(tree).find((g) => g.id === item.id);
    if (!moved) return null;
    if (target.kind === 'group-before') {
      if (target.id === item.id) return null;
      const at = groups(tree).find((g) => g.id === target.id);
      if (!at) return null;
      const parent = at.parentId ?? null;
      if (parent !== null && (parent === item.id || descendantIds(tree, item.id).has(parent))) {
        return { cmd: 'group', groupId: item.id, targetParentId: parent };
      }
      const siblings = siblingSet(tree, parent, item.id);
      const slot = siblings.findIndex((s) => s.id === target.id);
      const targetIndex = positionBefore(siblings.map((s) => s.value), moved.order ?? 0, slot);
      return { cmd: 'group', groupId: item.id, targetParentId: parent, targetIndex };
    }
    let parent: string | null;
    if (target.kind === 'root') parent = null;
    else if (target.kind === 'group') parent = target.id;
    else {
      const at = findConnection(tree, target.id);
      if (!at) return null;
      if (!at.group) {
        // Among the ungrouped connections: before the one it was dropped on.
        const siblings = siblingSet(tree, null, item.id);
        const slot = siblings.findIndex((s) => s.id === target.id);
        const targetIndex = positionBefore(siblings.map((s) => s.value), moved.order ?? 0, slot);
        return { cmd: 'group', groupId: item.id, targetParentId: null, targetIndex };
      }
      parent = at.group.id;
    }
    if (parent === item.id || (parent ?? null) === (moved.parentId ?? null)) return null;
    // Under its own descendant is refused by the core with its own message; let it say so.
    return { cmd: 'group', groupId: item.id, targetParentId: parent };
  }
  const moved = findConnection(tree, item.id);
  if (!moved) return null;
  if (target.kind === 'root') {
    return moved.group ? { cmd: 'connection', connectionId: item.id, targetGroupId: null } : null;
  }
  if (target.kind === 'group' || target.kind === 'group-before') {
    return moved.group?.id === target.id ? null : { cmd: 'connection', connectionId: item.id, targetGroupId: target.id };
  }
  if (target.id === item.id) return null;
  const at = findConnection(tree, target.id);
  if (!at) return null;
  const siblings = at.group
    ? at.group.connections.filter((c) => c.id !== item.id).map((c) => ({ id: c.id, value: c.orderIndex ?? 0 })).sort((a, b) => a.value - b.value)
    : siblingSet(tree, null, item.id);
  const slot = siblings.findIndex((s) => s.id === target.id);
  const position = positionBefore(siblings.map((s) => s.value), moved.c.orderIndex ?? 0, slot);
  return { cmd: 'connection', connectionId: item.id, targetGroupId: at.group?.id ?? null, position };
}

/// Whether `item` now stands right before the target of a "before" drop. The core gives
/// new rows of the top level their values from the connections and the groups apart but
/// orders them as one list, so equal values happen; a move onto an equal value lands
/// after it (and renumbers the list), and the page then places the item once more.
export function placedBefore(tree: ConnectionTree, item: DragItem, target: DropTarget): boolean {
  if (target.kind !== 'connection' && target.kind !== 'group-before') return true;
  let list: Array<{ id: string; value: number }>;
  if (target.kind === 'connection') {
    const at = findConnection(tree, target.id);
    if (!at) return true;
    list = at.group
      ? at.group.connections.map((c) => ({ id: c.id, value: c.orderIndex ?? 0 })).sort((a, b) => a.value - b.value)
      : siblingSet(tree, null, '');
  } else {
    const at = groups(tree).find((g) => g.id === target.id);
    if (!at) return true;
    list = siblingSet(tree, at.parentId ?? null, '');
  }
  const i = list.findIndex((x) => x.id === item.id);
  const t = list.findIndex((x) => x.id === target.id);
  return i !== -1 && t === i + 1;
}
