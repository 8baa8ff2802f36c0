// How the fixture holds documents, and the reads it answers without mingo because
// mingo is far too slow for them on large collections: the column-union aggregate a
// grid sends before its first page, and a find with no filter and no sort.
'use strict';
const BSON = require('bson');
const mingo = require('mingo');

// The promoted form mingo matches on, as every stored document had it before.
const promoteOpts = { promoteLongs: true, promoteValues: true, useBigInt64: false };

function makeEntry(raw) {
  return { raw, plain: BSON.deserialize(raw, promoteOpts) };
}

// A seeded document: its bytes sit in a shared slab and its promoted form is built
// on each use and not kept, so a million of them cost little more than their bytes.
class SlabEntry {
  constructor(slab, start, end) { this.slab = slab; this.start = start; this.end = end; }
  get raw() { return this.slab.subarray(this.start, this.end); }
  get plain() { return BSON.deserialize(this.raw, promoteOpts); }
}

// Packs serialized documents into large slabs (one Buffer per document costs more
// than the document itself).
class SlabWriter {
  constructor(size) { this.size = size || 8 * 1024 * 1024; this.slab = null; this.used = 0; }
  add(bytes) {
    if (!this.slab || this.used + bytes.length > this.slab.length) {
      this.slab = Buffer.allocUnsafe(Math.max(this.size, bytes.length));
      this.used = 0;
    }
    bytes.copy(this.slab, this.used);
    const e = new SlabEntry(this.slab, this.used, this.used + bytes.length);
    this.used += bytes.length;
    return e;
  }
}

function rawOf(item) { return Buffer.isBuffer(item) ? item : item.raw; }

// Byte length of a BSON element's value, so top-level keys can be listed without
// decoding the document.
function valueLength(buf, type, p) {
  switch (type) {
    case 0x01: case 0x09: case 0x11: case 0x12: return 8;
    case 0x02: case 0x0d: case 0x0e: return 4 + buf.readInt32LE(p);
    case 0x03: case 0x04: case 0x0f: return buf.readInt32LE(p);
    case 0x05: return 5 + buf.readInt32LE(p);
    case 0x06: case 0x0a: case 0x7f: case 0xff: return 0;
    case 0x07: return 12;
    case 0x08: return 1;
    case 0x0b: { let q = p; while (buf[q] !== 0) q++; q++; while (buf[q] !== 0) q++; return q + 1 - p; }
    case 0x0c: return 4 + buf.readInt32LE(p) + 12;
    case 0x10: return 4;
    case 0x13: return 16;
    default: return -1;
  }
}

// A key the JavaScript object mingo sees would list first, in numeric order.
function isIndexKey(k) {
  if (k.length === 0 || k.length > 10) return false;
  if (k === '0') return true;
  if (k[0] < '1' || k[0] > '9') return false;
  for (let i = 1; i < k.length; i++) if (k[i] < '0' || k[i] > '9') return false;
  return Number(k) < 4294967295;
}

// The top-level keys of a document in the order Object.keys gives them on its
// promoted form; null when the bytes are not plain enough to walk (the caller
// then decodes).
function topKeys(raw) {
  const end = raw.readInt32LE(0) - 1;
  const index = []; const named = []; const seen = new Set();
  let p = 4;
  while (p < end) {
    const type = raw[p]; p++;
    let z = p; while (z < end && raw[z] !== 0) z++;
    if (z >= end) return null;
    const key = raw.toString('utf8', p, z);
    p = z + 1;
    const len = valueLength(raw, type, p);
    if (len < 0) return null;
    p += len;
    if (key === '__proto__') return null;
    if (seen.has(key)) continue;
    seen.add(key);
    (isIndexKey(key) ? index : named).push(key);
  }
  if (p !== end) return null;
  if (index.length > 1) index.sort((a, b) => Number(a) - Number(b));
  return index.length ? index.concat(named) : named;
}

function keysOf(entry) {
  return topKeys(entry.raw) || Object.keys(entry.plain);
}

const UNION_TAIL = JSON.stringify([
  { $project: { fields: { $map: { input: { $objectToArray: '$$ROOT' }, as: 'kv', in: '$$kv.k' } } } },
  { $unwind: '$fields' },
  { $group: { _id: null, fields: { $addToSet: '$fields' } } },
]);

function wholeNumber(v) { return typeof v === 'number' && Number.isInteger(v) && v >= 0; }

// The union of top-level field names over the documents a $match (and $skip) and
// $limit select, for exactly the pipeline a grid sends; undefined for any other
// pipeline, which then goes to mingo. `pipeline` is in its promoted form.
function fieldUnion(entries, pipeline) {
  if (!Array.isArray(pipeline) || pipeline.length < 5 || pipeline.length > 6) return undefined;
  if (JSON.stringify(pipeline.slice(-3)) !== UNION_TAIL) return undefined;
  const head = pipeline.slice(0, -3);
  const only = (stage, key) => stage && typeof stage === 'object' && Object.keys(stage).length === 1 && key in stage;
  if (!only(head[0], '$match')) return undefined;
  let skip = 0;
  if (head.length === 3) {
    if (!only(head[1], '$skip') || !wholeNumber(head[1].$skip)) return undefined;
    skip = head[1].$skip;
  }
  const lim = head[head.length - 1];
  if (!only(lim, '$limit') || !wholeNumber(lim.$limit) || lim.$limit === 0) return undefined;
  const filter = head[0].$match;
  if (!filter || typeof filter !== 'object' || Array.isArray(filter)) return undefined;
  const query = Object.keys(filter).length ? new mingo.Query(filter) : null;
  const fields = new Set();
  let taken = 0;
  for (const e of entries) {
    if (taken >= lim.$limit) break;
    if (query && !query.test(e.plain)) continue;
    if (skip > 0) { skip--; continue; }
    taken++;
    for (const k of keysOf(e)) fields.add(k);
  }
  return fields.size ? [{ _id: null, fields: [...fields] }] : [];
}

// The entries a find with no filter and no sort returns, without matching each.
function plainFindSlice(docs, cmd, skip, limit) {
  const filterEmpty = !cmd.filter || Object.keys(cmd.filter).length === 0;
  const sortEmpty = !cmd.sort || Object.keys(cmd.sort).length === 0;
  if (!filterEmpty || !sortEmpty) return undefined;
  return docs.slice(skip, limit ? skip + limit : undefined);
}

module.exports = { promoteOpts, makeEntry, SlabEntry, SlabWriter, rawOf, topKeys, fieldUnion, plainFindSlice };
