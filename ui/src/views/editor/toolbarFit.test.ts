import { describe, expect, it } from 'vitest';
import { toolbarFit, ToolbarWidths } from './toolbarFit';

// Three buttons of 60, 80 and 100 px; the fixed part is two pickers (with 50 px of
// words) and Run; the ⋯ button is 30 px; gaps are 6 px.
const base: ToolbarWidths = { room: 0, gap: 6, fixed: 400, fixedCount: 3, labels: 50, more: 30, tools: [60, 80, 100], ranks: [2, 0, 1] };

describe('the editor toolbar\'s fit', () => {
  it.each([
    // Everything with the words: 400 + 240 + 5 gaps.
    [670, [0, 1, 2], false],
    // Without the words everything still fits.
    [620, [0, 1, 2], true],
    // The ⋯ menu takes the lowest-ranked button first (index 0, rank 2).
    [600, [1, 2], true],
    // Room for the ⋯ button and the best-ranked one only.
    [490, [1], true],
    // Not even that: every button is in the menu.
    [370, [], true],
  ])('with %d px shows %j (words dropped: %s)', (room, shown, narrow) => {
    expect(toolbarFit({ ...base, room })).toEqual({ shown, narrow });
  });

  it('keeps the ranks when a lower-ranked button is narrower', () => {
    // Rank 0 is 80 px, rank 1 is 100 px: at 560 px only rank 0 and the ⋯ button fit,
    // though the 60 px button would have fitted beside them.
    expect(toolbarFit({ ...base, room: 560 }).shown).toEqual([1]);
  });
});
