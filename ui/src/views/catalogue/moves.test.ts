import { describe, expect, it } from 'vitest';
import type { Connection, ConnectionTree, TreeGroup } from '../../client/api';
import { descendantIds, placedBefore, planMove, positionBefore, topLevel } from './moves';

// The core's placement rule for a given index: the value the moved item gets among its
// new siblings (values ascending, the moved item not among them).
function coreValue(s: number[], current: number, t: number): number {
  const n = s.length;
  const below = s.filter((v) => v < current).length;
  const i = t < 0 || below < t ? t - 1 : t;
  if (i === 0) return n ? s[0] - 100 : 100;
  if (i > 0 && i < n) return Math.trunc((s[i - 1] + s[i]) / 2);
  return n ? s[n - 1] + 100 : 100;
}

describe('positionBefore', () => {
  // Values as the store has them; the moved item's own value may sit anywhere among them
  // (same parent) or be unrelated (another parent).
  const sets = [[100, 200, 300, 400], [100, 150, 400], [-300, 0, 700]];
  const currents = [-1000, 50, 100, 150, 250, 350, 450, 5000, 0];
  it('lands the item right before the chosen sibling, wherever it comes from', () => {
    for (const s of sets) {
      for (const c of currents) {
        for (let slot = 0; slot < s.length; slot++) {
          const v = coreValue(s, c, positionBefore(s, c, slot));
          // Before the chosen sibling and after the one ahead of it.
          expect(v, `set ${s} current ${c} slot ${slot}`).toBeLessThan(s[slot]);
          if (slot > 0) expect(v, `set ${s} current ${c} slot ${slot}`).toBeGreaterThan(s[slot - 1]);
        }
      }
    }
  });
});

const conn = (id: string, orderIndex: number, groupId?: string): Connection => ({
  id, name: id, type: 'sqlite', favorite: false, readOnly: false, status: 'inactive', config: { type: 'sqlite' }, orderIndex, groupId,
});
const group = (id: string, order: number, connections: Connection[], children: TreeGroup[] = [], parentId?: string): TreeGroup => ({
  id, name: id, expanded: true, order, connections, children, parentId,
});
// Top level: a (100), G1 (150), b (300), G3 (400); G1 holds x (100), y (200) and the subgroup G2 holding z.
const tree: ConnectionTree = {
  ungroupedConnections: [conn('a', 100), conn('b', 300)],
  groups: [
    group('G1', 150, [conn('x', 100, 'G1'), conn('y', 200, 'G1')], [group('G2', 100, [conn('z', 100, 'G2')], [], 'G1')]),
    group('G3', 400, []),
  ],
};

describe('planMove', () => {
  it.each([
    ['a connection onto a group goes in last', { kind: 'connection', id: 'a' }, { kind: 'group', id: 'G2' },
      { cmd: 'connection', connectionId: 'a', targetGroupId: 'G2' }],
    ['a connection onto its own group stays', { kind: 'connection', id: 'x' }, { kind: 'group', id: 'G1' }, null],
    ['onto itself stays', { kind: 'connection', id: 'x' }, { kind: 'connection', id: 'x' }, null],
    ['an ungrouped connection to the top level stays', { kind: 'connection', id: 'a' }, { kind: 'root' }, null],
    ['a grouped connection to the top level', { kind: 'connection', id: 'z' }, { kind: 'root' },
      { cmd: 'connection', connectionId: 'z', targetGroupId: null }],
    // Before y (slot 1 of x, y) from G2, whose old value 100 is not below any sibling's: the
    // core reads the index as if z stood in front, so the page sends 2.
    ['a connection before another in that one\'s group', { kind: 'connection', id: 'z' }, { kind: 'connection', id: 'y' },
      { cmd: 'connection', connectionId: 'z', targetGroupId: 'G1', position: 2 }],
    // The top level counts groups too: with a lifted out, G1 (150) and b (300); before b is slot 1, sent as 2.
    ['at the top level groups count among the siblings', { kind: 'connection', id: 'a' }, { kind: 'connection', id: 'b' },
      { cmd: 'connection', connectionId: 'a', targetGroupId: null, position: 2 }],
    ['a group onto a group goes under it', { kind: 'group', id: 'G2' }, { kind: 'root' }, { cmd: 'group', groupId: 'G2', targetParentId: null }],
    ['a group onto its own parent stays', { kind: 'group', id: 'G2' }, { kind: 'group', id: 'G1' }, null],
    ['a group onto itself stays', { kind: 'group', id: 'G1' }, { kind: 'group', id: 'G1' }, null],
    // The core refuses this one with its own message, which the page shows.
    ['a group under its own descendant is left to the core', { kind: 'group', id: 'G1' }, { kind: 'group', id: 'G2' },
      { cmd: 'group', groupId: 'G1', targetParentId: 'G2' }],
    // Top level: a (100), G1 (150), b (300), G3 (400); before G1 is slot 1, and G3's old
    // value lies above every sibling, so the index goes as it is.
    ['a group dropped on the top of a group goes before it', { kind: 'group', id: 'G3' }, { kind: 'group-before', id: 'G1' },
      { cmd: 'group', groupId: 'G3', targetParentId: null, targetIndex: 1 }],
    ['a subgroup moved before a top-level group leaves its parent', { kind: 'group', id: 'G2' }, { kind: 'group-before', id: 'G1' },
      { cmd: 'group', groupId: 'G2', targetParentId: null, targetIndex: 2 }],
    ['before itself stays', { kind: 'group', id: 'G1' }, { kind: 'group-before', id: 'G1' }, null],
    // Before its own subgroup would put it under itself; the core says no.
    ['before its own subgroup is left to the core', { kind: 'group', id: 'G1' }, { kind: 'group-before', id: 'G2' },
      { cmd: 'group', groupId: 'G1', targetParentId: 'G1' }],
    ['a connection on the top of a group still goes into it', { kind: 'connection', id: 'a' }, { kind: 'group-before', id: 'G1' },
      { cmd: 'connection', connectionId: 'a', targetGroupId: 'G1' }],
    // The top level is one list: a group dropped on an ungrouped connection goes before it.
    // Before a (slot 0), from G1 with the old value 100, which no sibling lies below: sent as 1.
    ['a group onto an ungrouped connection goes before it', { kind: 'group', id: 'G2' }, { kind: 'connection', id: 'a' },
      { cmd: 'group', groupId: 'G2', targetParentId: null, targetIndex: 1 }],
    // Already at the top level, G3 (400) before b (300): slot 2 of a, G1, b; sent as it is.
    ['a top-level group onto an ungrouped connection moves before it', { kind: 'group', id: 'G3' }, { kind: 'connection', id: 'b' },
      { cmd: 'group', groupId: 'G3', targetParentId: null, targetIndex: 2 }],
    // Inside a group subgroups and connections keep orders of their own.
    ['a group onto a grouped connection goes under that group', { kind: 'group', id: 'G3' }, { kind: 'connection', id: 'x' },
      { cmd: 'group', groupId: 'G3', targetParentId: 'G1' }],
  ] as const)('%s', (_name, item, target, expected) => {
    expect(planMove(tree, item, target)).toEqual(expected);
  });

  it('finds every group below a group', () => {
    expect([...descendantIds(tree, 'G1')]).toEqual(['G2']);
    expect([...descendantIds(tree, 'G2')]).toEqual([]);
  });
});

describe('topLevel', () => {
  it('draws the ungrouped connections and the top-level groups in one order', () => {
    const ids = (t: ConnectionTree) => topLevel(t).map((x) => (x.kind === 'group' ? x.group.id : x.connection.id));
    expect(ids(tree)).toEqual(['a', 'G1', 'b', 'G3']);
    // Equal values: connections first, then each kind in the order the core listed it.
    const tied: ConnectionTree = {
      ungroupedConnections: [conn('shop', 0), conn('big', 100)],
      groups: [group('Archive', 0, []), group('Old', 0, []), group('First', -50, [])],
    };
    expect(ids(tied)).toEqual(['First', 'shop', 'Archive', 'Old', 'big']);
  });

  it('a planned group move lands where the tree then draws it', () => {
    const move = planMove(tree, { kind: 'group', id: 'G3' }, { kind: 'connection', id: 'b' });
    expect(move).toMatchObject({ cmd: 'group', targetParentId: null });
    // Apply the core's rule for the index sent to the values the core counts.
    const values = [100, 150, 300];
    const moved = { ...tree, groups: [tree.groups[0], { ...tree.groups[1], order: coreValue(values, 400, (move as { targetIndex: number }).targetIndex) }] };
    expect(topLevel(moved).map((x) => (x.kind === 'group' ? x.group.id : x.connection.id))).toEqual(['a', 'G1', 'G3', 'b']);
    expect(placedBefore(moved, { kind: 'group', id: 'G3' }, { kind: 'connection', id: 'b' })).toBe(true);
  });
});

describe('placedBefore', () => {
  it('tells whether a "before" drop landed, counting the top level as one list', () => {
    // Old (0) came to the top level onto Archive's equal value and stood after it.
    const tied: ConnectionTree = {
      ungroupedConnections: [conn('shop', 0), conn('big', 100)],
      groups: [group('Archive', 0, []), group('Old', 0, [])],
    };
    expect(placedBefore(tied, { kind: 'group', id: 'Old' }, { kind: 'group-before', id: 'Archive' })).toBe(false);
    // Renumbered, and placed again.
    const fixed: ConnectionTree = {
      ungroupedConnections: [conn('shop', 100), conn('big', 400)],
      groups: [group('Old', 150, []), group('Archive', 200, [])],
    };
    expect(placedBefore(fixed, { kind: 'group', id: 'Old' }, { kind: 'group-before', id: 'Archive' })).toBe(true);
    expect(placedBefore(fixed, { kind: 'connection', id: 'shop' }, { kind: 'group-before', id: 'Old' })).toBe(true);
    expect(placedBefore(fixed, { kind: 'connection', id: 'big' }, { kind: 'connection', id: 'shop' })).toBe(false);
    expect(placedBefore(tree, { kind: 'connection', id: 'x' }, { kind: 'connection', id: 'y' })).toBe(true);
    // Drops that are not "before" have nothing to check.
    expect(placedBefore(tied, { kind: 'group', id: 'Old' }, { kind: 'root' })).toBe(true);
  });

  it('a second plan on the renumbered list lands where the first could not', () => {
    // After the core's renumbering the values are distinct, and the index the page sends then holds.
    const renumbered: ConnectionTree = {
      ungroupedConnections: [conn('shop', 100), conn('big', 400)],
      groups: [group('Archive', 200, []), group('Old', 300, [])],
    };
    const move = planMove(renumbered, { kind: 'group', id: 'Old' }, { kind: 'group-before', id: 'Archive' });
    expect(move).toEqual({ cmd: 'group', groupId: 'Old', targetParentId: null, targetIndex: 1 });
    const siblings = [100, 200, 400];
    expect(coreValue(siblings, 300, 1)).toBe(150);
  });
});
