// Which of the editor toolbar's buttons stay on its one line. The pickers and Run
// always stay; the pickers' words go first, then buttons move into the ⋯ menu in the
// order of their rank (the highest first), so the names of where a tab runs stay readable.

export interface ToolbarWidths {
  // The toolbar's inner width and the gap between its children.
  room: number;
  gap: number;
  // Everything that always stays (pickers, Run, the transaction state), summed.
  fixed: number;
  // How many such children `fixed` holds: each has a gap after it.
  fixedCount: number;
  // The pickers' words ("Connection", "Database"): given up before any button.
  labels: number;
  // The ⋯ menu's button.
  more: number;
  // Each optional button's width, in the order of `ranks`.
  tools: number[];
  // Lower ranks keep their place longer.
  ranks: number[];
}

export interface ToolbarFit {
  // The indexes (into `tools`) shown on the line.
  shown: number[];
  narrow: boolean;
}

export function toolbarFit(w: ToolbarWidths): ToolbarFit {
  const all = w.tools.map((_, i) => i);
  const line = (labels: number, tools: number[], more: boolean) => {
    const parts = w.fixedCount + tools.length + (more ? 1 : 0);
    return w.fixed - labels + tools.reduce((a, i) => a + w.tools[i], 0) + (more ? w.more : 0) + Math.max(0, parts - 1) * w.gap;
  };
  if (line(0, all, false) <= w.room) return { shown: all, narrow: false };
  if (line(w.labels, all, false) <= w.room) return { shown: all, narrow: true };
  const byRank = [...all].sort((a, b) => w.ranks[a] - w.ranks[b]);
  const shown: number[] = [];
  for (const i of byRank) {
    if (line(w.labels, [...shown, i], true) > w.room) break;
    shown.push(i);
  }
  return { shown: shown.sort((a, b) => a - b), narrow: true };
}
