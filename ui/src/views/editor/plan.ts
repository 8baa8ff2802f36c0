// What a plan node shows beyond its name: the engine's estimates and, after
// EXPLAIN ANALYZE, what really happened, and how much of the whole it weighs.
import type { PlanNode } from '../../client/api';

export interface PlanFacts {
  cost: number | null;
  rows: number | null;
  actualRows: number | null;
  ms: number | null;
  // This node's part of the plan's time (after ANALYZE) or cost, 0..1; null when neither is known.
  share: number | null;
  // Actual rows against the estimate, when they differ tenfold or more.
  misestimate: number | null;
}

function metric(node: PlanNode, key: string): number | null {
  const m = node.metrics?.find((x) => x.key === key);
  if (!m) return null;
  const n = Number(m.value);
  return Number.isFinite(n) ? n : null;
}

export function planFacts(node: PlanNode, root: PlanNode): PlanFacts {
  const cost = metric(node, 'cost');
  const rows = metric(node, 'rows');
  const actualRows = metric(node, 'actual rows');
  const ms = metric(node, 'actual ms');
  const rootMs = metric(root, 'actual ms');
  const rootCost = metric(root, 'cost');
  const share = ms !== null && rootMs ? Math.min(1, ms / rootMs) : cost !== null && rootCost ? Math.min(1, cost / rootCost) : null;
  let misestimate: number | null = null;
  if (rows !== null && actualRows !== null) {
    const ratio = Math.max(actualRows, 1) / Math.max(rows, 1);
    if (ratio >= 10 || ratio <= 0.1) misestimate = ratio;
  }
  return { cost, rows, actualRows, ms, share, misestimate };
}

/// The node's facts as short phrases, in the order a reader compares them.
export function planFactText(f: PlanFacts): string[] {
  const out: string[] = [];
  if (f.cost !== null) out.push(`cost ${f.cost}`);
  if (f.rows !== null) out.push(`${f.rows} ${f.rows === 1 ? 'row' : 'rows'} estimated`);
  if (f.actualRows !== null) out.push(`${f.actualRows} ${f.actualRows === 1 ? 'row' : 'rows'}`);
  if (f.ms !== null) out.push(`${f.ms} ms`);
  if (f.misestimate !== null) out.push(f.misestimate >= 10 ? `${Math.round(f.misestimate)}× more rows than estimated` : `${Math.round(1 / f.misestimate)}× fewer rows than estimated`);
  return out;
}
