import { describe, expect, it } from 'vitest';
import type { ResultColumn } from '../../client/api';
import { browseStatement, collectionOf, countOf, countStatement, filterDocument, findByIdStatement, indexKeys, isoDate, leafText, parseEdited, presentCells, relaxedValue, replaceStatement, rowsToDocuments } from './documents';

const col = (name: string) => ({ name, type: 'VARIANT', nullable: true, primaryKey: name === '_id' }) as ResultColumn;

describe('documents from a result', () => {
  it('rebuilds one document per row, leaving out the fields a document lacks', () => {
    const docs = rowsToDocuments([col('_id'), col('addr'), col('name')], [[{ $oid: 'a1' }, { city: 'London' }, 'Ada'], [{ $oid: 'a2' }, null, 'Alan']]);
    expect(docs).toEqual([{ _id: { $oid: 'a1' }, addr: { city: 'London' }, name: 'Ada' }, { _id: { $oid: 'a2' }, name: 'Alan' }]);
  });

  it('a document read on its own keeps its stored nulls and its field order', () => {
    const [doc] = rowsToDocuments([col('_id'), col('zeta'), col('alpha'), col('mid')], [[1, 2, null, 'm']], true);
    expect(doc).toEqual({ _id: 1, zeta: 2, alpha: null, mid: 'm' });
    expect(Object.keys(doc)).toEqual(['_id', 'zeta', 'alpha', 'mid']);
    expect(JSON.stringify(doc)).toBe('{"_id":1,"zeta":2,"alpha":null,"mid":"m"}');
  });

  it('with the fields each row holds: stored nulls kept, missing fields left out, each document in its own order', () => {
    const columns = [col('_id'), col('zeta'), col('alpha'), col('mid')];
    const rows = [[1, 2, null, 'm'], [2, null, 'a', null], [3, 9, null, null]];
    // Row 1 is whole; row 2 lacks zeta and holds mid before alpha; row 3 stores alpha: null and lacks mid.
    const docs = rowsToDocuments(columns, rows, [null, [0, 3, 2], [0, 2, 1]]);
    expect(docs.map((d) => JSON.stringify(d))).toEqual([
      '{"_id":1,"zeta":2,"alpha":null,"mid":"m"}',
      '{"_id":2,"mid":null,"alpha":"a"}',
      '{"_id":3,"alpha":null,"zeta":9}',
    ]);
    expect(presentCells(columns, rows, [null, [0, 3, 2], [0, 2, 1]])).toEqual([
      [1, 2, null, 'm'], [2, undefined, 'a', null], [3, 9, null, undefined],
    ]);
    // A result without the list: every row is whole, every null stored.
    expect(presentCells(columns, rows, undefined)).toBe(rows);
    expect(rowsToDocuments(columns, [rows[2]], true)).toEqual([{ _id: 3, zeta: 9, alpha: null, mid: null }]);
  });

  it('reads a document again by its _id, whatever form the _id has', () => {
    expect(findByIdStatement('people', { $oid: 'a1' })).toBe('db.getCollection("people").find({"_id":{"$oid":"a1"}}).limit(1)');
    expect(findByIdStatement('odd "name"', 7)).toBe('db.getCollection("odd \\"name\\"").find({"_id":7}).limit(1)');
  });

  it.each([
    ['db.people.find({})', 'people'],
    ['db . people . aggregate([])', 'people'],
    ['db.getCollection("odd name").find()', 'odd name'],
    ["db.getCollection('it\\'s').find()", "it's"],
    ['db.people.insertOne({})', null],
    ['show collections', null],
  ])('%s reads collection %s', (statement, name) => {
    expect(collectionOf(statement)).toBe(name);
  });

  it.each([
    [{ $oid: '65a1' }, 'ObjectId("65a1")'],
    [{ $numberLong: '9007199254740993' }, 'NumberLong("9007199254740993")'],
    [{ $date: '2024-01-02T00:00:00Z' }, 'ISODate("2024-01-02T00:00:00Z")'],
    // Canonical dates, and relaxed ones outside 1970–9999, come as milliseconds.
    [{ $date: { $numberLong: '-5' } }, 'ISODate("1969-12-31T23:59:59.995Z")'],
    [{ $date: { $numberLong: '-4861728000000' } }, 'ISODate("1815-12-10T00:00:00Z")'],
    [{ $date: { $numberLong: '1704067200000' } }, 'ISODate("2024-01-01T00:00:00Z")'],
    [{ $date: { $numberLong: '253402300800000' } }, 'ISODate("+010000-01-01T00:00:00Z")'],
    [{ $date: { $numberLong: '-62198755200000' } }, 'ISODate("-000001-01-01T00:00:00Z")'],
    // Past what a date can hold: the milliseconds, as stored.
    [{ $date: { $numberLong: '9223372036854775807' } }, 'ISODate({"$numberLong":"9223372036854775807"})'],
    ['text', '"text"'],
    [null, 'null'],
    [{ a: 1 }, null],
    [[1], null],
  ])('%j shows as %s', (value, text) => {
    expect(leafText(value)).toBe(text);
  });
});

describe('the grid\'s relaxed form', () => {
  it.each([
    [{ $numberInt: '36' }, 36],
    [{ $numberInt: '-2147483648' }, -2147483648],
    [{ $numberLong: '9007199254740991' }, 9007199254740991],
    [{ $numberDouble: '1.5' }, 1.5],
    [{ $numberDouble: '-1.0E-7' }, -1e-7],
    [{ $date: { $numberLong: '-4861728000000' } }, { $date: '1815-12-10T00:00:00Z' }],
    [{ $date: '2024-01-01T00:00:00Z' }, { $date: '2024-01-01T00:00:00Z' }],
    [{ a: { $numberInt: '1' }, b: [{ $numberLong: '2' }, 'x', null] }, { a: 1, b: [2, 'x', null] }],
    [{ $oid: '65a1' }, { $oid: '65a1' }],
    ['text', 'text'],
    [null, null],
  ])('%j shows as %j', (canonical, shown) => {
    expect(relaxedValue(canonical)).toEqual(shown);
  });

  // A JavaScript number cannot hold these: showing them as one would show another value.
  it.each([
    { $numberLong: '9007199254740993' },
    { $numberLong: '-9223372036854775808' },
    { $numberDouble: 'NaN' },
    { $numberDouble: 'Infinity' },
    { $numberDouble: '-0.0' },
    { $numberDecimal: '0.1' },
    { $date: { $numberLong: '9223372036854775807' } },
  ])('%j keeps its wrapper', (canonical) => {
    expect(relaxedValue(canonical)).toEqual(canonical);
  });

  it('leaves the canonical value it was given as it was, a "__proto__" field included', () => {
    const canonical = JSON.parse('{"n": {"$numberInt": "7"}, "__proto__": {"$numberInt": "1"}}');
    const before = JSON.stringify(canonical);
    const shown = relaxedValue(canonical) as Record<string, unknown>;
    expect(JSON.stringify(canonical)).toBe(before);
    expect(Object.keys(shown)).toEqual(['n', '__proto__']);
    expect(Object.getPrototypeOf(shown)).toBe(Object.prototype);
    expect(isoDate('12.5')).toBeNull();
  });
});

describe('writing a document back', () => {
  const original = { _id: { $oid: 'a1' }, name: 'Ada' };
  it('replaces it by its _id in the collection named', () => {
    expect(replaceStatement('odd "name"', { ...original, n: { $numberLong: '6' } })).toBe(
      'db.getCollection("odd \\"name\\"").replaceOne({"_id":{"$oid":"a1"}}, {"_id":{"$oid":"a1"},"name":"Ada","n":{"$numberLong":"6"}})');
  });

  it.each([
    ['{"_id": {"$oid": "a1"}, "name": "Ada L."}', null],
    ['{"_id": {"$oid": "a2"}, "name": "Ada"}', 'The _id cannot change; insert a new document instead.'],
    ['[1, 2]', 'A document is one JSON object.'],
    ['{"_id": ', /^Not valid Extended JSON/],
  ])('an edit %s is refused with %s', (text, refusal) => {
    if (refusal === null) expect(parseEdited(text, original)).toEqual({ _id: { $oid: 'a1' }, name: 'Ada L.' });
    else expect(() => parseEdited(text, original)).toThrow(refusal);
  });
});

describe('a collection browsed page by page', () => {
  it.each([
    ['people', 0, 50, 'db.getCollection("people").find({}).sort({"_id": 1}).skip(0).limit(50)'],
    ['people', 2, 10, 'db.getCollection("people").find({}).sort({"_id": 1}).skip(20).limit(10)'],
    // A name the shell's dotted form cannot hold is still one string.
    ['odd "name".with dots', 1, 10, 'db.getCollection("odd \\"name\\".with dots").find({}).sort({"_id": 1}).skip(10).limit(10)'],
    // Nonsense paging is clamped, never sent as a negative skip or a zero limit.
    ['people', -1, 0, 'db.getCollection("people").find({}).sort({"_id": 1}).skip(0).limit(1)'],
  ])('%s page %i of %i', (collection, page, size, statement) => {
    expect(browseStatement(collection, page, size)).toBe(statement);
    // An edit from the page writes back to the same collection.
    expect(collectionOf(statement)).toBe(collection);
  });

  it.each([
    ['', '{}'],
    ['  {name: "Ada"} ', '{name: "Ada"}'],
    ['{age: {$gt: 30}, tags: {$in: ["a", "b)"]}}', '{age: {$gt: 30}, tags: {$in: ["a", "b)"]}}'],
    ["{name: 'it\\'s }'}", "{name: 'it\\'s }'}"],
    ['{_id: ObjectId("65a1")}', '{_id: ObjectId("65a1")}'],
  ])('the filter %s is sent as %s', (typed, sent) => {
    expect(filterDocument(typed)).toBe(sent);
    expect(browseStatement('people', 0, 10, sent)).toBe(`db.getCollection("people").find(${sent}).sort({"_id": 1}).skip(0).limit(10)`);
    expect(countStatement('people', sent)).toBe(`db.getCollection("people").countDocuments(${sent})`);
  });

  // Nothing typed can end the find(...) call and add another command to the statement.
  it.each([
    ['name: "Ada"', /in braces/],
    ['{}).drop({', /in braces|text follows/],
    ['{a: 1}).drop(); db.people.find({}', /text follows/],
    ['{a: 1)}', /do not match/],
    ['{a: [1}', /do not match/],
    ['{a: "}', /not closed/],
    ['{a: 1, // note\n b: 2}', /comments/],
  ])('the filter %s is refused', (typed, refusal) => {
    expect(() => filterDocument(typed)).toThrow(refusal);
  });

  it('reads the count the core answers, and nothing from an empty answer', () => {
    expect(countOf({ rows: [[14]] })).toBe(14);
    expect(countOf({ rows: [] })).toBeNull();
    expect(countOf({ rows: [[null]] })).toBeNull();
  });

  it('writes index keys as the shell does', () => {
    expect(indexKeys([{ field: 'name', direction: 1 }, { field: 'born', direction: -1 }])).toBe('name: 1, born: -1');
    expect(indexKeys([{ field: 'body', direction: 'text' }])).toBe('body: text');
  });
});
