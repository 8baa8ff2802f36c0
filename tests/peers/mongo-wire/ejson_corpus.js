#!/usr/bin/env node
// Documents of every BSON type, written by the official bson package: each as its
// BSON bytes (hex), its canonical and its relaxed Extended JSON, one JSON array on
// standard output. The provider's own writer is checked against these.
'use strict';
const BSON = require('bson');
const { EJSON, Int32, Double, Long, ObjectId, Binary, BSONRegExp, Timestamp, Decimal128, BSONSymbol, Code, MinKey, MaxKey, DBRef } = BSON;

const doubles = [0.1, 1.0, -0.0, 0.0, 1e21, 1e20, 123456789.125, 5e-7, 1e-7, 1.7976931348623157e308, 5e-324,
  -2.5, 1 / 3, 2 ** 53, NaN, Infinity, -Infinity, 1e300, 12345678901234567890];
// Many more, drawn reproducibly: any bit pattern, quarters (integral and not), short
// decimals, and every power of ten across the switches between plain and exponent forms.
let seed = 0x2545f491;
const next32 = () => { seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0; return seed; };
const view = new DataView(new ArrayBuffer(8));
for (let i = 0; i < 1500; i++) {
  view.setUint32(0, next32()); view.setUint32(4, next32());
  const d = view.getFloat64(0);
  if (Number.isFinite(d)) doubles.push(d);
}
for (let i = 0; i < 500; i++) doubles.push(next32() / 4, -(next32() % 100000) / 4, (next32() % 1000000) / 1000, next32() * 2 ** 21);
for (let e = -330; e <= 310; e++) doubles.push(Number('1e' + e), Number('-7.5e' + e));
for (const d of [2 ** 53 - 1, 2 ** 53 + 2, 2 ** 63, 2 ** 64, 999999999999999900000, 1e21 - 65536, 2.2250738585072014e-308, 4.9e-324, 0.000001, 0.0000001])
  doubles.push(d);
const docs = [];
for (const d of doubles) docs.push({ d: new Double(d) });
for (const i of [0, 1, -1, 2147483647, -2147483648]) docs.push({ i: new Int32(i) });
for (const l of ['0', '9007199254740991', '-9223372036854775808', '9223372036854775807']) docs.push({ l: Long.fromString(l) });
for (const ms of [0, 1, 1577836800000, 1577836800123, -1, -62135596800000, 253402300799999, 253402300800000, 8640000000000000])
  docs.push({ t: new Date(ms) });
for (let sub = 0; sub <= 9; sub++) if (sub !== 2) docs.push({ b: new Binary(Buffer.from([1, 2, 3, 250, sub]), sub) });
docs.push({ b: new Binary(Buffer.from([]), 0x80) });
docs.push({ s: 'plain', e: '', q: 'quote " back \\ nl \n tab \t ctl \u0001 é 😀' });
docs.push({ o: new ObjectId('507f1f77bcf86cd799439011'), n: null, t: true, f: false });
docs.push({ r: new BSONRegExp('a.*b', 'im') });
docs.push({ ts: new Timestamp({ t: 4294967295, i: 1 }) });
docs.push({ dec: Decimal128.fromString('1.10'), dec2: Decimal128.fromString('-Infinity'), dec3: Decimal128.fromString('1E+6144') });
docs.push({ sym: new BSONSymbol('sym'), code: new Code('x = 1'), cws: new Code('y', { a: new Int32(1) }) });
docs.push({ min: new MinKey(), max: new MaxKey() });
docs.push({ nested: { a: [new Int32(1), { b: new Double(2.5) }, []], e: {} } });

const out = docs.map((doc) => {
  const bytes = BSON.serialize(doc);
  const back = BSON.deserialize(bytes, { promoteValues: false, promoteLongs: false, promoteBuffers: false, bsonRegExp: true });
  return { hex: bytes.toString('hex'), canonical: EJSON.stringify(back, { relaxed: false }), relaxed: EJSON.stringify(back, { relaxed: true }) };
});
process.stdout.write(JSON.stringify(out));
