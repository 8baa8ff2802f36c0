// What a drop in the connection tree asks of the core. A connection dropped on another
// is placed before it among that one's siblings; dropped on a group it goes in last. A
// group dropped on a group goes under it. The top-level strip takes either to the top.
import type { Connection, ConnectionTree, TreeGroup } from '../../client/api';

export type DragItem = { kind: 'connection'; id: string } | { kind: 'group'; id: string };
export type DropTarget = { kind: 'connection'; id: string } | { kind: 'group'; id: string } | { kind: 'root' };

export type Move =
  | { cmd: 'connection'; connectionId: string; targetGroupId: string | null; position?: number }
  | { cmd: 'group'; groupId: string; targetParentId: string | null };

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

/// The move a drop means, or null when it changes nothing.
export function planMove(tree: ConnectionTree, item: DragItem, target: DropTarget): Move | null {
  if (item.kind === 'group') {
    const moved = groups(tree).find((g) => g.id === item.id);
    if (!moved) return null;
    let parent: string | null;
    if (target.kind === 'root') parent = null;
    else if (target.kind === 'group') parent = target.id;
    else parent = findConnection(tree, target.id)?.group?.id ?? null;
    if (parent === item.id || (parent ?? null) === (moved.parentId ?? null)) return null;
    // Under its own descendant is refused by the core with its own message; let it say so.
    return { cmd: 'group', groupId: item.id, targetParentId: parent };
  }
  const moved = findConnection(tree, item.id);
  if (!moved) return null;
  if (target.kind === 'root') {
    return moved.group ? { cmd: 'connection', connectionId: item.id, targetGroupId: null } : null;
  }
  if (target.kind === 'group') {
    return moved.group?.id === target.id ? null : { cmd: 'connection', connectionId: item.id, targetGroupId: target.id };
  }
  if (target.id === item.id) return null;
  const at = findConnection(tree, target.id);
  if (!at) return null;
  // The siblings as the core counts them: at the top level the ungrouped connections
  // and the top-level groups share one order, connections first on equal values.
  const siblings: Array<{ id: string; value: number }> = at.group
    ? at.group.connections.filter((c) => c.id !== item.id).map((c) => ({ id: c.id, value: c.orderIndex ?? 0 }))
    : [
        ...tree.ungroupedConnections.filter((c) => c.id !== item.id).map((c) => ({ id: c.id, value: c.orderIndex ?? 0 })),
        ...tree.groups.map((g) => ({ id: g.id, value: g.order ?? 0 })),
      ];
  siblings.sort((a, b) => a.value - b.value);
  const slot = siblings.findIndex((s) => s.id === target.id);
  const position = positionBefore(siblings.map((s) => s.value), moved.c.orderIndex ?? 0, slot);
  return { cmd: 'connection', connectionId: item.id, targetGroupId: at.group?.id ?? null, position };
}
