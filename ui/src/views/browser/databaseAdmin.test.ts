import { describe, expect, it } from 'vitest';
import type { Connection, EngineType } from '../../client/api';
import { createOptions, databaseActions, nameProblem, optionsOf, ownDatabaseProblem } from './databaseAdmin';

const connection = (type: EngineType, database?: string, readOnly = false): Connection => ({
  id: 'c1', name: 'Shop', type, config: { database } as Connection['config'], favorite: false, readOnly, status: 'connected',
});

describe('what the tree offers on each engine', () => {
  it.each([
    ['postgresql', { create: true, rename: true, drop: true }],
    ['mariadb', { create: true, rename: true, drop: true }],
    ['mysql', { create: true, rename: true, drop: true }],
    ['cockroachdb', { create: true, rename: false, drop: true }],
    // SQLite creates a file; it cannot drop one, and the engine renames nothing.
    ['sqlite', { create: true, rename: false, drop: false }],
    ['oracle', { create: false, rename: false, drop: false }],
  ] as Array<[EngineType, unknown]>)('%s', (type, want) => {
    expect(databaseActions(connection(type, 'shop'))).toEqual(want);
  });

  it('a read-only connection is offered nothing', () => {
    expect(databaseActions(connection('postgresql', 'shop', true))).toEqual({ create: false, rename: false, drop: false });
  });

  it('PostgreSQL keeps the connection\'s own database from being dropped or renamed', () => {
    expect(ownDatabaseProblem(connection('postgresql', 'shop'), 'shop')).toMatch(/own database/);
    expect(ownDatabaseProblem(connection('postgresql', 'shop'), 'analytics')).toBeNull();
    expect(ownDatabaseProblem(connection('mariadb', 'shop'), 'shop')).toBeNull();
  });
});

describe('the options sent with a new database', () => {
  it.each([
    ['postgresql', { owner: ' app ', encoding: 'UTF8', template: '' }, { owner: 'app', encoding: 'UTF8' }],
    ['mariadb', { charset: 'utf8mb4', collation: 'utf8mb4_bin' }, { charset: 'utf8mb4', collation: 'utf8mb4_bin' }],
    // Names the provider does not read are never sent.
    ['mariadb', { owner: 'app' }, null],
    ['sqlite', { path: '/tmp/new.db' }, { path: '/tmp/new.db' }],
    ['postgresql', {}, null],
  ] as Array<[EngineType, Record<string, string>, unknown]>)('%s %j', (type, values, want) => {
    expect(optionsOf(type, values)).toEqual(want);
  });

  it('every engine that creates names its options by the keys its provider reads', () => {
    expect(createOptions('postgresql').map((o) => o.key)).toEqual(['owner', 'encoding', 'lc_collate', 'lc_ctype', 'template']);
    expect(createOptions('mysql').map((o) => o.key)).toEqual(['charset', 'collation']);
    expect(createOptions('oracle')).toEqual([]);
  });

  it.each([
    ['', 'Enter a name'],
    ['shop', 'shop exists already'],
    [' shop ', 'shop exists already'],
    ['a\tb', 'A name cannot hold control characters'],
    ['analytics', null],
  ])('name %j: %s', (name, want) => {
    expect(nameProblem(name, ['shop'])).toBe(want);
  });
});
