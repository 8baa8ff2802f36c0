import { describe, expect, it } from 'vitest';
import type { PlanNode } from '../../client/api';
import { planFacts, planFactText } from './plan';

const node = (label: string, metrics: Record<string, string>, children: PlanNode[] = []): PlanNode =>
  ({ label, metrics: Object.entries(metrics).map(([key, value]) => ({ key, value })), children });

describe('plan node facts', () => {
  const scan = node('Seq Scan', { rows: '10', cost: '25.50', 'actual rows': '5000', 'actual ms': '3.00' });
  const analysed = node('Hash Join', { rows: '100', cost: '102.00', 'actual rows': '90', 'actual ms': '12.00' }, [scan]);
  const estimated = node('Sort', { rows: '100', cost: '200' }, [node('Index Scan', { rows: '100', cost: '50' })]);

  it.each([
    ['the root after ANALYZE', analysed, analysed, { share: 1, misestimate: null }, ['cost 102', '100 rows estimated', '90 rows', '12 ms']],
    ['a child weighs its time', scan, analysed, { share: 0.25, misestimate: 500 }, ['cost 25.5', '10 rows estimated', '5000 rows', '3 ms', '500× more rows than estimated']],
    ['without ANALYZE, the cost', estimated.children![0], estimated, { share: 0.25, misestimate: null }, ['cost 50', '100 rows estimated']],
    ['a node with no figures', { label: 'Result' }, estimated, { share: null, misestimate: null }, []],
  ])('%s', (_, n, root, expected, text) => {
    const f = planFacts(n as PlanNode, root as PlanNode);
    expect({ share: f.share, misestimate: f.misestimate }).toEqual(expected);
    expect(planFactText(f)).toEqual(text);
  });

  it('far fewer rows than estimated is named too, and a figure that is not a number is left out', () => {
    const f = planFacts(node('Filter', { rows: '1000', 'actual rows': '0', cost: 'n/a' }), node('Filter', {}));
    expect(planFactText(f)).toEqual(['1000 rows estimated', '0 rows', '1000× fewer rows than estimated']);
  });
});
