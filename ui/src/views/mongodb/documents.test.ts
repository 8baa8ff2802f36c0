import { describe, expect, it } from 'vitest';
import type { ResultColumn } from '../../client/api';
import { collectionOf, leafText, parseEdited, replaceStatement, rowsToDocuments } from './documents';

const col = (name: string) => ({ name, type: 'VARIANT', nullable: true, primaryKey: name === '_id' }) as ResultColumn;

describe('documents from a result', () => {
  it('rebuilds one document per row, leaving out the fields a document lacks', () => {
    const docs = rowsToDocuments([col('_id'), col('addr'), col('name')], [[{ $oid: 'a1' }, { city: 'London' }, 'Ada'], [{ $oid: 'a2' }, null, 'Alan']]);
    expect(docs).toEqual([{ _id: { $oid: 'a1' }, addr: { city: 'London' }, name: 'Ada' }, { _id: { $oid: 'a2' }, name: 'Alan' }]);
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
    [{ $date: { $numberLong: '-5' } }, 'ISODate(-5)'],
    ['text', '"text"'],
    [null, 'null'],
    [{ a: 1 }, null],
    [[1], null],
  ])('%j shows as %s', (value, text) => {
    expect(leafText(value)).toBe(text);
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
