// The fixture's own answers for the column-union aggregate and plain finds must be
// the answers mingo gives, on documents chosen to trip a hand-rolled reader.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const BSON = require('bson');
const mingo = require('mingo');
const store = require('../store');

const { Long, Int32, Double, Decimal128, ObjectId, Binary, Timestamp, MinKey, MaxKey, Code, BSONRegExp, BSONSymbol, DBRef, UUID } = BSON;

const unionTail = [
  { $project: { fields: { $map: { input: { $objectToArray: '$$ROOT' }, as: 'kv', in: '$$kv.k' } } } },
  { $unwind: '$fields' },
  { $group: { _id: null, fields: { $addToSet: '$fields' } } },
];
function unionPipeline(match, limit, skip) {
  const head = [{ $match: match }];
  if (skip !== undefined) head.push({ $skip: skip });
  head.push({ $limit: limit });
  return head.concat(unionTail);
}

// One document holding the elements of several, in the order given: keys a
// serializer would never write twice or out of order.
function joined(...parts) {
  const body = Buffer.concat(parts.map((d) => { const b = BSON.serialize(d); return b.subarray(4, b.length - 1); }).concat([Buffer.from([0])]));
  const len = Buffer.alloc(4); len.writeInt32LE(body.length + 4);
  return Buffer.concat([len, body]);
}

const tricky = [
  { _id: new ObjectId('650000000000000000000001'), name: 'plain', n: new Int32(1) },
  { _id: 2, nested: { deep: { deeper: [1, { x: 2 }] } }, arr: [[], [{}], null] },
  { _id: 3 },
  {},
  { _id: 4, '10': 'ten', '2': 'two', '0': 'zero', '01': 'lead', '-1': 'neg', '4294967295': 'big', '4294967294': 'max', b: 1, a: 2 },
  { _id: 5, 'dotted.key': 1, 'ünïcødé': 'é', '': 'empty key', ' spaced ': true },
  { _id: 6, long: Long.fromString('9007199254740993'), dec: Decimal128.fromString('1.10'), d: new Double(-0), nan: NaN, inf: -Infinity },
  { _id: 7, bin: new Binary(Buffer.from([0, 1, 2]), 0), uuid: new UUID('0123456789abcdef0123456789abcdef'), date: new Date(-1), ts: new Timestamp({ t: 5, i: 6 }) },
  { _id: 8, re: new BSONRegExp('a.b', 'imx'), min: new MinKey(), max: new MaxKey(), code: new Code('x=1'), scoped: new Code('y', { z: 1 }) },
  { _id: 9, sym: new BSONSymbol('s'), ref: new DBRef('c', 1), nil: null, undef: undefined, yes: false },
  { _id: 10, name: 'later', only10: 1 },
];
const rawDocs = () => tricky.map((d) => BSON.serialize(d, { ignoreUndefined: false })).concat([
  joined({ a: 1 }, { a: 2 }, { b: 'x' }),
  joined({ 10: 1 }, { b: 1 }, { 2: 1 }, { a: 1 }, { 0: 1 }, { 2: 'again' }),
]);

function asSlabs(raws) {
  const w = new store.SlabWriter(64);
  return raws.map((r) => w.add(r));
}

function mingoAnswer(entries, pipeline) {
  return mingo.aggregate(entries.map((e) => e.plain), pipeline);
}

test('top-level keys come out as the promoted object lists them', () => {
  for (const raw of rawDocs()) {
    assert.deepStrictEqual(store.topKeys(raw), Object.keys(BSON.deserialize(raw, store.promoteOpts)), BSON.deserialize(raw).toString());
  }
  // Keys a reader cannot take at face value are left to the decoder.
  const proto = Buffer.from('1600000010' + Buffer.from('__proto__').toString('hex') + '00' + '01000000' + '00', 'hex');
  proto.writeInt32LE(proto.length, 0);
  assert.strictEqual(store.topKeys(proto), null);
});

test('the column union agrees with mingo', async (t) => {
  const many = [];
  for (let i = 0; i < 10050; i++) {
    const d = { _id: i, n: Long.fromNumber(i) };
    if (i % 3 === 0) d.third = 'x';
    if (i === 9999) d.lastInside = 1;
    if (i === 10000) d.firstOutside = 1;
    if (i % 1000 === 7) d[String(i)] = i;
    many.push(BSON.serialize(d));
  }
  const collections = { tricky: rawDocs(), empty: [], many };
  const pipelines = [
    unionPipeline({}, 10000),
    unionPipeline({}, 1),
    unionPipeline({}, 3, 2),
    unionPipeline({}, 10000, 50),
    unionPipeline({ _id: { $gte: 4 } }, 10000),
    unionPipeline({ third: { $exists: true } }, 5, 1),
    unionPipeline({ name: 'nobody' }, 10000),
    unionPipeline({ $or: [{ nested: { $exists: true } }, { re: { $exists: true } }] }, 10000),
    unionPipeline({ _id: { $gte: 9990 } }, 10000),
    unionPipeline({}, 10000, 100000),
  ];
  for (const [name, raws] of Object.entries(collections)) {
    for (const [kind, entries] of [['entries', raws.map(store.makeEntry)], ['slabs', asSlabs(raws)]]) {
      for (const p of pipelines) {
        await t.test(`${name} ${kind} ${JSON.stringify(p.slice(0, -3))}`, () => {
          const fast = store.fieldUnion(entries, p);
          assert.notStrictEqual(fast, undefined, 'the grid pipeline takes the fast route');
          assert.deepStrictEqual(fast, mingoAnswer(entries, p));
        });
      }
    }
  }
  const cut = store.fieldUnion(many.map(store.makeEntry), unionPipeline({}, 10000))[0].fields;
  assert.ok(cut.includes('lastInside') && !cut.includes('firstOutside'), 'only the first 10,000 documents count');
});

test('other pipelines are left to mingo', () => {
  const entries = rawDocs().map(store.makeEntry);
  const declined = [
    [],
    unionTail,
    [{ $match: {} }, { $sort: { _id: 1 } }, { $limit: 10 }].concat(unionTail),
    [{ $match: {} }, { $limit: 0 }].concat(unionTail),
    [{ $match: {} }, { $limit: -1 }].concat(unionTail),
    [{ $match: {} }, { $limit: 2.5 }].concat(unionTail),
    [{ $match: {} }, { $skip: -1 }, { $limit: 2 }].concat(unionTail),
    [{ $match: {}, $limit: 1 }, { $limit: 2 }].concat(unionTail),
    [{ $match: {} }, { $limit: 2 }].concat(unionTail.slice(0, 2), [{ $group: { _id: null, fields: { $push: '$fields' } } }]),
    [{ $match: {} }, { $limit: 2 }, { $project: { fields: { $map: { input: { $objectToArray: '$$ROOT' }, as: 'kv', in: '$$kv.v' } } } }].concat(unionTail.slice(1)),
    [{ $match: {} }, { $limit: 2 }].concat(unionTail, [{ $count: 'n' }]),
  ];
  for (const p of declined) assert.strictEqual(store.fieldUnion(entries, p), undefined, JSON.stringify(p));
});

test('a plain find slices the stored entries; any filter or sort declines', () => {
  const docs = rawDocs().map(store.makeEntry);
  assert.deepStrictEqual(store.plainFindSlice(docs, {}, 0, 0), docs);
  assert.deepStrictEqual(store.plainFindSlice(docs, { filter: {}, sort: {} }, 2, 3), docs.slice(2, 5));
  assert.deepStrictEqual(store.plainFindSlice(docs, {}, 50, 0), []);
  assert.strictEqual(store.plainFindSlice(docs, { filter: { _id: 3 } }, 0, 0), undefined);
  assert.strictEqual(store.plainFindSlice(docs, { sort: { _id: -1 } }, 0, 0), undefined);
});

test('slab entries keep each document\'s own bytes', () => {
  const raws = rawDocs();
  const entries = asSlabs(raws);
  entries.forEach((e, i) => {
    assert.ok(e.raw.equals(raws[i]));
    assert.deepStrictEqual(e.plain, BSON.deserialize(raws[i], store.promoteOpts));
    assert.ok(store.rawOf(e).equals(raws[i]));
    assert.strictEqual(store.rawOf(raws[i]), raws[i]);
  });
  assert.ok(entries[0].slab !== entries[entries.length - 1].slab, 'a full slab starts a new one');
});
