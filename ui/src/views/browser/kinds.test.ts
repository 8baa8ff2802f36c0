import { describe, expect, it } from 'vitest';
import { kindHeading } from './kinds';

describe('object list headings', () => {
  it.each([
    [null, 'table', 'postgresql', 'tables'],
    ['public', 'view', 'postgresql', 'public · views'],
    [null, 'table', 'mongodb', 'collections'],
    [null, 'view', 'mongodb', 'views'],
  ] as const)('%s %s on %s reads %s', (schema, kind, engine, heading) => {
    expect(kindHeading(schema, kind, engine)).toBe(heading);
  });
});
