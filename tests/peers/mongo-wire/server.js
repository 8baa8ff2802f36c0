#!/usr/bin/env node
// A MongoDB wire-protocol fixture for tests: OP_QUERY for the legacy handshake,
// OP_MSG for everything else. Documents are kept as the BSON bytes they arrived
// with (so their value kinds survive) and matched, sorted and updated on a promoted
// copy through mingo. Standalone or a one-member replica set naming itself.
//
//   node server.js [--port N] [--replset NAME] [--log FILE]
// Prints "listening PORT" once it accepts connections.
//
// Control, on any database: {qvFixture: "script", command, reply (canonical EJSON
// text), times, stallMs, drop: "before"|"mid", collection}; {qvFixture: "reset"};
// {qvFixture: "seed", db, collection, count}; {qvFixture: "clearScripts"}.
'use strict';
const net = require('net');
const fs = require('fs');
const BSON = require('bson');
const mingo = require('mingo');
const store = require('./store');
const { EJSON, Long, Int32, Double, ObjectId, Binary } = BSON;

const args = process.argv.slice(2);
function opt(name, dflt) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
}
const PORT = Number(opt('--port', '0'));
const REPLSET = opt('--replset', null);
const LOG = opt('--log', null);
const processId = new ObjectId();

// ---------- storage ----------
// dbs: Map db -> Map coll -> {docs: [entry], indexes: [spec], options}
// entry: {raw: Buffer, plain: object}
let dbs = new Map();
const rawOpts = { promoteValues: false, promoteLongs: false, promoteBuffers: false, bsonRegExp: true };

const { makeEntry } = store;
function entryFromPlain(plain) {
  const raw = BSON.serialize(plain);
  return { raw, plain: BSON.deserialize(raw) };
}
function getDb(name, create) {
  let d = dbs.get(name);
  if (!d && create) { d = new Map(); dbs.set(name, d); }
  return d;
}
function newCollection(options) {
  return { docs: [], indexes: [{ v: new Int32(2), key: { _id: new Int32(1) }, name: '_id_' }], options: options || {} };
}

// ---------- sessions and transactions ----------
// txns: key lsid hex -> {txnNumber, overlay: Map ns -> coll copy, state}
const txns = new Map();
function lsidKey(cmd) {
  if (!cmd.lsid || !cmd.lsid.id) return null;
  const id = cmd.lsid.id;
  return Buffer.from(id.buffer || id).toString('hex');
}
function txnFor(cmd) {
  const key = lsidKey(cmd);
  if (!key || cmd.txnNumber === undefined || cmd.autocommit !== false) return null;
  const num = BigInt(cmd.txnNumber.toString());
  let t = txns.get(key);
  if (cmd.startTransaction) {
    t = { txnNumber: num, overlay: new Map(), state: 'open' };
    txns.set(key, t);
    return t;
  }
  if (!t || t.txnNumber !== num) return { missing: true };
  return t;
}
// A collection as seen by a command: the transaction's copy when inside one.
function collFor(txn, db, name, create) {
  const ns = db + '.' + name;
  if (txn && !txn.missing) {
    if (txn.overlay.has(ns)) return txn.overlay.get(ns);
    const base = getDb(db, false)?.get(name);
    if (!base && !create) return null;
    const copy = base ? { docs: base.docs.slice(), indexes: base.indexes.slice(), options: base.options }
      : newCollection();
    txn.overlay.set(ns, copy);
    return copy;
  }
  const d = getDb(db, create);
  if (!d) return null;
  let c = d.get(name);
  if (!c && create) { c = newCollection(); d.set(name, c); }
  return c || null;
}

// ---------- cursors ----------
const cursors = new Map(); // id string -> {ns, items: [Buffer], pos, lsid}
function newCursorId() {
  let id;
  do { id = Long.fromBits((Math.random() * 0x7fffffff) | 0, (Math.random() * 0x7fffffff) | 0); } while (id.isZero());
  return id;
}

// ---------- hand-built reply encoding (pre-encoded documents go in unchanged) ----------
function cstr(s) { return Buffer.concat([Buffer.from(s, 'utf8'), Buffer.from([0])]); }
function docFromElements(parts) {
  const body = Buffer.concat([...parts, Buffer.from([0])]);
  const len = Buffer.alloc(4); len.writeInt32LE(body.length + 4);
  return Buffer.concat([len, body]);
}
function elemDoc(name, docBuf, type) { return Buffer.concat([Buffer.from([type || 0x03]), cstr(name), docBuf]); }
function elemArray(name, bufs) { return elemDoc(name, docFromElements(bufs.map((b, i) => elemDoc(String(i), b))), 0x04); }
function elemLong(name, long) {
  const b = Buffer.alloc(8); b.writeInt32LE(long.low, 0); b.writeInt32LE(long.high, 4);
  return Buffer.concat([Buffer.from([0x12]), cstr(name), b]);
}
function elemString(name, s) {
  const sb = Buffer.from(s, 'utf8'); const len = Buffer.alloc(4); len.writeInt32LE(sb.length + 1);
  return Buffer.concat([Buffer.from([0x02]), cstr(name), len, sb, Buffer.from([0])]);
}
function elemOk() { const b = Buffer.alloc(8); b.writeDoubleLE(1.0); return Buffer.concat([Buffer.from([0x01]), cstr('ok'), b]); }
function cursorReply(id, ns, bufs, which) {
  const cursor = docFromElements([elemArray(which, bufs), elemLong('id', id), elemString('ns', ns)]);
  return docFromElements([elemDoc('cursor', cursor), elemOk()]);
}
function takeBatch(items, pos, limit) {
  const out = []; let size = 0; let p = pos;
  while (p < items.length && out.length < limit && size < 16 * 1024 * 1024) {
    const raw = store.rawOf(items[p]);
    out.push(raw); size += raw.length; p++;
  }
  return { out, pos: p };
}
// A cursor reply over `items` (documents' bytes or stored entries), opening a server cursor when some remain.
function openCursor(ns, items, batchSize, cmd, singleBatch) {
  const first = takeBatch(items, 0, batchSize);
  let id = Long.ZERO;
  if (first.pos < items.length && !singleBatch) {
    id = newCursorId();
    cursors.set(id.toString(), { ns, items, pos: first.pos, lsid: lsidKey(cmd) });
  }
  return cursorReply(id, ns, first.out, 'firstBatch');
}

// ---------- helpers ----------
// $sample as a server gives it: at most `size` distinct documents (mingo draws
// with replacement); every other stage through mingo.
function runPipeline(input, stages) {
  let docs = input;
  let run = [];
  const flush = () => { if (run.length) { docs = mingo.aggregate(docs, run); run = []; } };
  for (const stage of stages) {
    if (stage && stage.$sample) {
      flush();
      const copy = docs.slice();
      for (let i = copy.length - 1; i > 0; i--) { const j = Math.floor(Math.random() * (i + 1)); [copy[i], copy[j]] = [copy[j], copy[i]]; }
      docs = copy.slice(0, Math.max(0, numberOf(stage.$sample.size, 0)));
    } else run.push(stage);
  }
  flush();
  return docs;
}
function ok(extra) { return Object.assign({}, extra || {}, { ok: 1 }); }
function err(code, codeName, errmsg) { return { ok: 0, errmsg, code: new Int32(code), codeName }; }
function plainOf(x) { return x === undefined ? undefined : BSON.deserialize(BSON.serialize({ v: x })).v; }
function numberOf(v, dflt) {
  if (v === undefined || v === null) return dflt;
  if (typeof v === 'number') return v;
  if (typeof v === 'bigint') return Number(v);
  if (v.toNumber) return v.toNumber();
  if (v.valueOf) return Number(v.valueOf());
  return dflt;
}
function isOperatorUpdate(u) { return u && !Array.isArray(u) && Object.keys(u).some((k) => k.startsWith('$')); }
function matching(coll, filter) {
  if (!filter || Object.keys(filter).length === 0) return coll.docs.map((_, i) => i);
  const q = new mingo.Query(plainOf(filter || {}));
  const hits = [];
  coll.docs.forEach((e, i) => { if (q.test(e.plain)) hits.push(i); });
  return hits;
}
function sortedIndexes(coll, idx, sort) {
  if (!sort || Object.keys(sort).length === 0) return idx;
  const tagged = idx.map((i) => Object.assign({ __qvi: i }, coll.docs[i].plain));
  return mingo.find(tagged, {}).sort(plainOf(sort)).all().map((d) => d.__qvi);
}
function projectRaw(entry, projection) {
  if (!projection || Object.keys(projection).length === 0) return entry.raw;
  const spec = plainOf(projection);
  const keys = Object.keys(spec);
  const simple = keys.every((k) => !k.includes('.') && (spec[k] === 1 || spec[k] === 0 || spec[k] === true || spec[k] === false));
  if (!simple) {
    return BSON.serialize(mingo.find([entry.plain], {}, spec).all()[0] || {});
  }
  const raw = BSON.deserialize(entry.raw, rawOpts);
  const include = keys.some((k) => k !== '_id' && (spec[k] === 1 || spec[k] === true));
  const out = {};
  for (const k of Object.keys(raw)) {
    const s = spec[k];
    if (include) {
      if (s === 1 || s === true || (k === '_id' && s === undefined)) out[k] = raw[k];
    } else if (!(s === 0 || s === false)) out[k] = raw[k];
  }
  return BSON.serialize(out);
}
function ensureId(raw) {
  const doc = BSON.deserialize(raw, rawOpts);
  if (doc._id !== undefined) return raw;
  return BSON.serialize(Object.assign({ _id: new ObjectId() }, doc));
}
function sameId(a, b) { return BSON.serialize({ v: a }).equals(BSON.serialize({ v: b })); }
function applyUpdate(entry, u, isInsert) {
  if (Array.isArray(u)) {
    const out = mingo.aggregate([entry.plain], plainOf(u))[0];
    return entryFromPlain(out);
  }
  if (!isOperatorUpdate(u)) {
    const raw = BSON.deserialize(entry.raw, rawOpts);
    const rep = Object.assign({ _id: raw._id }, BSON.deserialize(BSON.serialize(u), rawOpts));
    return makeEntry(BSON.serialize(rep));
  }
  const onlySet = Object.keys(u).every((k) => k === '$set' || k === '$unset' || (isInsert && k === '$setOnInsert'));
  if (onlySet) {
    // Keep the value kinds: $set takes the update's own BSON values.
    const raw = BSON.deserialize(entry.raw, rawOpts);
    const uraw = BSON.deserialize(BSON.serialize(u), rawOpts);
    for (const [k, v] of Object.entries(uraw.$set || {})) setPath(raw, k, v);
    for (const [k, v] of Object.entries(isInsert ? uraw.$setOnInsert || {} : {})) setPath(raw, k, v);
    for (const k of Object.keys(uraw.$unset || {})) unsetPath(raw, k);
    return makeEntry(BSON.serialize(raw));
  }
  const copy = plainOf(entry.plain);
  const mod = plainOf(u);
  if (!isInsert) delete mod.$setOnInsert;
  mingo.update(copy, mod);
  return entryFromPlain(copy);
}
function setPath(obj, path, v) {
  const parts = path.split('.');
  let o = obj;
  for (let i = 0; i < parts.length - 1; i++) {
    if (typeof o[parts[i]] !== 'object' || o[parts[i]] === null) o[parts[i]] = {};
    o = o[parts[i]];
  }
  o[parts[parts.length - 1]] = v;
}
function unsetPath(obj, path) {
  const parts = path.split('.');
  let o = obj;
  for (let i = 0; i < parts.length - 1; i++) { o = o[parts[i]]; if (!o) return; }
  delete o[parts[parts.length - 1]];
}
function upsertSeed(filter) {
  const seed = {};
  for (const [k, v] of Object.entries(BSON.deserialize(BSON.serialize(filter || {}), rawOpts))) {
    if (!k.startsWith('$') && !(v && typeof v === 'object' && !v._bsontype && Object.keys(v).some((x) => x.startsWith('$')))) seed[k] = v;
  }
  return seed;
}
function insertOne(coll, raw) {
  const withId = ensureId(raw);
  const e = makeEntry(withId);
  const id = BSON.deserialize(withId, rawOpts)._id;
  if (coll.docs.some((d) => sameId(BSON.deserialize(d.raw, rawOpts)._id, id))) return { dup: true, id };
  coll.docs.push(e);
  return { id };
}

// ---------- scripts ----------
let scripts = [];
function scriptFor(name, cmd) {
  const i = scripts.findIndex((s) => s.command === name && (!s.collection || s.collection === cmd[name]));
  if (i < 0) return null;
  const s = scripts[i];
  if (s.times !== undefined) { s.times -= 1; if (s.times <= 0) scripts.splice(i, 1); }
  return s;
}

// ---------- commands ----------
function hello(cmd) {
  const r = {
    helloOk: true, isWritablePrimary: true, ismaster: true,
    topologyVersion: { processId, counter: Long.fromNumber(0) },
    maxBsonObjectSize: new Int32(16 * 1024 * 1024), maxMessageSizeBytes: new Int32(48000000),
    maxWriteBatchSize: new Int32(100000), localTime: new Date(),
    logicalSessionTimeoutMinutes: new Int32(30), connectionId: new Int32(1),
    minWireVersion: new Int32(0), maxWireVersion: new Int32(17), readOnly: false,
  };
  if (REPLSET) {
    const me = '127.0.0.1:' + server.address().port;
    Object.assign(r, { setName: REPLSET, setVersion: new Int32(1), hosts: [me], primary: me, me, secondary: false,
      electionId: new ObjectId('7fffffff0000000000000001'), lastWrite: { opTime: { ts: new BSON.Timestamp({ t: 1, i: 1 }), t: Long.fromNumber(1) }, lastWriteDate: new Date() } });
  }
  return ok(r);
}

function listIndexNames(db) {
  const d = getDb(db, false);
  return d ? [...d.keys()] : [];
}

function run(cmd, dbName) {
  const name = Object.keys(cmd)[0];
  const txn = txnFor(cmd);
  if (txn && txn.missing && name !== 'abortTransaction') return err(251, 'NoSuchTransaction', 'Transaction with given txnNumber not found');
  const collName = typeof cmd[name] === 'string' ? cmd[name] : null;
  switch (name) {
    case 'hello': case 'isMaster': case 'ismaster': return hello(cmd);
    case 'ping': case 'endSessions': return ok();
    case 'buildInfo': return ok({ version: '7.0.0', versionArray: [7, 0, 0, 0].map((x) => new Int32(x)) });
    case 'getParameter': return ok({});
    case 'find': {
      const coll = collFor(txn, dbName, collName, false);
      if (!coll) return cursorReply(Long.ZERO, dbName + '.' + collName, [], 'firstBatch');
      const skip = numberOf(cmd.skip, 0);
      let limit = numberOf(cmd.limit, 0);
      const single = cmd.singleBatch === true || limit < 0;
      limit = Math.abs(limit);
      const noProjection = !cmd.projection || Object.keys(cmd.projection).length === 0;
      let items = noProjection ? store.plainFindSlice(coll.docs, cmd, skip, limit) : undefined;
      if (!items) {
        let idx = matching(coll, cmd.filter);
        idx = sortedIndexes(coll, idx, cmd.sort);
        idx = idx.slice(skip, limit ? skip + limit : undefined);
        items = idx.map((i) => projectRaw(coll.docs[i], cmd.projection));
      }
      const bs = cmd.batchSize !== undefined ? numberOf(cmd.batchSize, 101) : 101;
      return openCursor(dbName + '.' + collName, items, bs === 0 ? 0 : bs, cmd, single);
    }
    case 'getMore': {
      const id = cmd.getMore.toString();
      const c = cursors.get(id);
      if (!c) return err(43, 'CursorNotFound', 'cursor id ' + id + ' not found');
      const bs = cmd.batchSize !== undefined ? numberOf(cmd.batchSize, 0) : Infinity;
      const b = takeBatch(c.items, c.pos, bs > 0 ? bs : Infinity);
      c.pos = b.pos;
      let rid = Long.fromString(id);
      if (c.pos >= c.items.length) { cursors.delete(id); rid = Long.ZERO; }
      return cursorReply(rid, c.ns, b.out, 'nextBatch');
    }
    case 'killCursors': {
      const killed = []; const notFound = [];
      for (const id of cmd.cursors || []) { (cursors.delete(id.toString()) ? killed : notFound).push(id); }
      return ok({ cursorsKilled: killed, cursorsNotFound: notFound, cursorsAlive: [], cursorsUnknown: [] });
    }
    case 'aggregate': {
      const coll = collFor(txn, dbName, collName, false);
      const pipeline = plainOf(cmd.pipeline || []);
      const last = pipeline[pipeline.length - 1] || {};
      const outStage = last.$out || last.$merge;
      const work = outStage ? pipeline.slice(0, -1) : pipeline;
      const union = outStage ? undefined : store.fieldUnion(coll ? coll.docs : [], work);
      const results = union || runPipeline(coll ? coll.docs.map((e) => e.plain) : [], work);
      if (outStage) {
        const target = typeof outStage === 'string' ? outStage : outStage.into || outStage.coll;
        const t = collFor(txn, dbName, target, true);
        t.docs = results.map((d) => entryFromPlain(d));
        return cursorReply(Long.ZERO, dbName + '.' + collName, [], 'firstBatch');
      }
      const bs = cmd.cursor && cmd.cursor.batchSize !== undefined ? numberOf(cmd.cursor.batchSize, 101) : 101;
      return openCursor(dbName + '.' + collName, results.map((d) => BSON.serialize(d)), bs, cmd, false);
    }
    case 'count': {
      const coll = collFor(txn, dbName, collName, false);
      const n = coll ? (cmd.query ? matching(coll, cmd.query).length : coll.docs.length) : 0;
      return ok({ n: new Int32(n) });
    }
    case 'distinct': {
      const coll = collFor(txn, dbName, collName, false);
      const idx = coll ? matching(coll, cmd.query) : [];
      const seen = []; const out = [];
      for (const i of idx) {
        const raw = BSON.deserialize(coll.docs[i].raw, rawOpts);
        const v = cmd.key.split('.').reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), raw);
        if (v === undefined) continue;
        const vs = Array.isArray(v) ? v : [v];
        for (const x of vs) { const enc = BSON.serialize({ v: x }).toString('hex'); if (!seen.includes(enc)) { seen.push(enc); out.push(x); } }
      }
      return ok({ values: out });
    }
    case 'insert': {
      const coll = collFor(txn, dbName, collName, true);
      let n = 0; const writeErrors = [];
      const docs = cmd.documents || [];
      for (let i = 0; i < docs.length; i++) {
        const r = insertOne(coll, BSON.serialize(docs[i]));
        if (!r.dup) { n++; continue; }
        writeErrors.push({ index: new Int32(i), code: new Int32(11000),
          errmsg: 'E11000 duplicate key error collection: ' + dbName + '.' + collName + ' index: _id_ dup key: { _id: ' + EJSON.stringify(r.id, { relaxed: true }) + ' }' });
        if (cmd.ordered !== false) break;
      }
      const r = { n: new Int32(n) };
      if (writeErrors.length) r.writeErrors = writeErrors;
      return ok(r);
    }
    case 'update': {
      const coll = collFor(txn, dbName, collName, true);
      let n = 0; let nModified = 0; const upserted = [];
      (cmd.updates || []).forEach((spec, index) => {
        let idx = matching(coll, spec.q);
        if (!spec.multi) idx = idx.slice(0, 1);
        if (idx.length === 0 && spec.upsert) {
          const seed = makeEntry(BSON.serialize(upsertSeed(spec.q)));
          const ne = applyUpdate(seed, spec.u, true);
          const r = insertOne(coll, ne.raw);
          upserted.push({ index: new Int32(index), _id: r.id });
          n++;
          return;
        }
        for (const i of idx) {
          n++;
          const ne = applyUpdate(coll.docs[i], spec.u, false);
          if (!ne.raw.equals(coll.docs[i].raw)) { coll.docs[i] = ne; nModified++; }
        }
      });
      const r = { n: new Int32(n), nModified: new Int32(nModified) };
      if (upserted.length) r.upserted = upserted;
      return ok(r);
    }
    case 'delete': {
      const coll = collFor(txn, dbName, collName, false);
      let n = 0;
      for (const spec of cmd.deletes || []) {
        if (!coll) break;
        let idx = matching(coll, spec.q);
        if (numberOf(spec.limit, 0) === 1) idx = idx.slice(0, 1);
        const drop = new Set(idx);
        coll.docs = coll.docs.filter((_, i) => !drop.has(i));
        n += idx.length;
      }
      return ok({ n: new Int32(n) });
    }
    case 'findAndModify': case 'findandmodify': {
      const coll = collFor(txn, dbName, collName, true);
      let idx = sortedIndexes(coll, matching(coll, cmd.query), cmd.sort).slice(0, 1);
      const fields = cmd.fields;
      const show = (e) => (e ? BSON.deserialize(projectRaw(e, fields), rawOpts) : null);
      if (idx.length === 0) {
        if (cmd.upsert && cmd.update) {
          const ne = applyUpdate(makeEntry(BSON.serialize(upsertSeed(cmd.query))), cmd.update, true);
          const r = insertOne(coll, ne.raw);
          const stored = coll.docs[coll.docs.length - 1];
          return ok({ lastErrorObject: { n: new Int32(1), updatedExisting: false, upserted: r.id }, value: cmd.new ? show(stored) : null });
        }
        return ok({ lastErrorObject: { n: new Int32(0), updatedExisting: false }, value: null });
      }
      const i = idx[0];
      const before = coll.docs[i];
      if (cmd.remove) {
        coll.docs.splice(i, 1);
        return ok({ lastErrorObject: { n: new Int32(1) }, value: show(before) });
      }
      const after = applyUpdate(before, cmd.update || {}, false);
      coll.docs[i] = after;
      return ok({ lastErrorObject: { n: new Int32(1), updatedExisting: true }, value: show(cmd.new ? after : before) });
    }
    case 'create': {
      const d = getDb(dbName, true);
      if (d.has(collName)) return err(48, 'NamespaceExists', 'Collection ' + dbName + '.' + collName + ' already exists.');
      const o = Object.assign({}, cmd); delete o.create; delete o.$db; delete o.lsid; delete o.$clusterTime;
      d.set(collName, newCollection(o));
      return ok();
    }
    case 'drop': {
      const d = getDb(dbName, false);
      if (!d || !d.has(collName)) return err(26, 'NamespaceNotFound', 'ns not found');
      d.delete(collName);
      if (d.size === 0) dbs.delete(dbName);
      return ok({ ns: dbName + '.' + collName, nIndexesWas: new Int32(1) });
    }
    case 'dropDatabase': dbs.delete(dbName); return ok({ dropped: dbName });
    case 'renameCollection': {
      const [fromDb, ...fr] = cmd.renameCollection.split('.');
      const [toDb, ...tr] = cmd.to.split('.');
      const from = fr.join('.'); const to = tr.join('.');
      const src = getDb(fromDb, false);
      if (!src || !src.has(from)) return err(26, 'NamespaceNotFound', 'Source collection ' + cmd.renameCollection + ' does not exist');
      const dst = getDb(toDb, true);
      if (dst.has(to) && cmd.dropTarget !== true) return err(48, 'NamespaceExists', 'target namespace exists');
      dst.set(to, src.get(from)); src.delete(from);
      if (src.size === 0) dbs.delete(fromDb);
      return ok();
    }
    case 'createIndexes': {
      const coll = collFor(txn, dbName, collName, true);
      for (const spec of cmd.indexes || []) {
        if (!coll.indexes.some((x) => x.name === spec.name)) coll.indexes.push(Object.assign({ v: new Int32(2) }, spec));
      }
      return ok({ numIndexesBefore: new Int32(1), numIndexesAfter: new Int32(coll.indexes.length), createdCollectionAutomatically: false });
    }
    case 'listIndexes': {
      const coll = collFor(txn, dbName, collName, false);
      if (!coll) return err(26, 'NamespaceNotFound', 'ns does not exist: ' + dbName + '.' + collName);
      return openCursor(dbName + '.' + collName, coll.indexes.map((x) => BSON.serialize(x)), 101, cmd, false);
    }
    case 'dropIndexes': {
      const coll = collFor(txn, dbName, collName, false);
      if (!coll) return err(26, 'NamespaceNotFound', 'ns not found');
      const target = cmd.index;
      const before = coll.indexes.length;
      if (target === '*') coll.indexes = coll.indexes.filter((x) => x.name === '_id_');
      else coll.indexes = coll.indexes.filter((x) => (typeof target === 'string' ? x.name !== target
        : !BSON.serialize(x.key).equals(BSON.serialize(target))));
      if (coll.indexes.length === before) return err(27, 'IndexNotFound', 'index not found with name [' + EJSON.stringify(target) + ']');
      return ok({ nIndexesWas: new Int32(before) });
    }
    case 'listDatabases': {
      const list = [...dbs.keys()].map((n) => ({ name: n, sizeOnDisk: 8192, empty: false }));
      return ok({ databases: list, totalSize: 8192 * list.length });
    }
    case 'listCollections': {
      const d = getDb(dbName, false);
      let names = d ? [...d.keys()] : [];
      if (cmd.filter && typeof cmd.filter.name === 'string') names = names.filter((n) => n === cmd.filter.name);
      const docs = names.map((n) => BSON.serialize({ name: n, type: 'collection', options: {}, info: { readOnly: false } }));
      const bs = cmd.cursor && cmd.cursor.batchSize !== undefined ? numberOf(cmd.cursor.batchSize, 101) : 101;
      return openCursor(dbName + '.$cmd.listCollections', docs, bs, cmd, false);
    }
    case 'dbStats': {
      const d = getDb(dbName, false);
      const size = d ? [...d.values()].reduce((s, c) => s + c.docs.reduce((t, e) => t + e.raw.length, 0), 0) : 0;
      return ok({ db: dbName, collections: new Int32(d ? d.size : 0), objects: new Int32(0), dataSize: new Double(size) });
    }
    case 'collStats': {
      const coll = collFor(txn, dbName, collName, false);
      if (!coll) return err(26, 'NamespaceNotFound', 'ns not found');
      const size = coll.docs.reduce((t, e) => t + e.raw.length, 0);
      const sizes = {}; for (const x of coll.indexes) sizes[x.name] = new Int32(4096);
      return ok({ ns: dbName + '.' + collName, count: new Int32(coll.docs.length), size: new Int32(size), indexSizes: sizes });
    }
    case 'explain': return ok({ queryPlanner: { winningPlan: { stage: 'COLLSCAN' } } });
    case 'commitTransaction': case 'abortTransaction': {
      const key = lsidKey(cmd);
      const t = key && txns.get(key);
      if (!t || t.txnNumber !== BigInt(cmd.txnNumber.toString())) {
        return err(251, 'NoSuchTransaction', 'Transaction with given txnNumber not found');
      }
      txns.delete(key);
      if (name === 'commitTransaction') {
        for (const [ns, copy] of t.overlay) {
          const [db, ...rest] = ns.split('.');
          getDb(db, true).set(rest.join('.'), copy);
        }
      }
      return ok();
    }
    default: return err(59, 'CommandNotFound', "no such command: '" + name + "'");
  }
}

function control(cmd) {
  switch (cmd.qvFixture) {
    case 'script': {
      scripts.push({ command: cmd.command, collection: cmd.collection, reply: cmd.reply ? EJSON.parse(cmd.reply, { relaxed: false }) : null,
        times: cmd.times !== undefined ? numberOf(cmd.times, 1) : undefined, stallMs: numberOf(cmd.stallMs, 0), drop: cmd.drop });
      return ok();
    }
    case 'clearScripts': scripts = []; return ok();
    case 'reset': dbs = new Map(); scripts = []; cursors.clear(); txns.clear(); return ok();
    case 'seed': {
      const coll = collFor(null, cmd.db, cmd.collection, true);
      const count = numberOf(cmd.count, 0);
      const base = coll.docs.length;
      const slabs = new store.SlabWriter();
      for (let i = 0; i < count; i++) {
        const n = base + i;
        coll.docs.push(slabs.add(BSON.serialize({ _id: new Int32(n), name: 'user' + n, n: Long.fromNumber(n), score: new Double(n / 4), tags: ['a', 'b'] })));
      }
      return ok({ n: new Int32(coll.docs.length) });
    }
    default: return err(59, 'CommandNotFound', 'unknown fixture control');
  }
}

// ---------- framing ----------
let requestCounter = 1;
function header(len, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(len, 0); h.writeInt32LE(requestCounter++, 4); h.writeInt32LE(responseTo, 8); h.writeInt32LE(opCode, 12);
  return h;
}
function opMsg(responseTo, body) {
  const flags = Buffer.alloc(4);
  const payload = Buffer.concat([flags, Buffer.from([0]), body]);
  return Buffer.concat([header(16 + payload.length, responseTo, 2013), payload]);
}
function opReply(responseTo, body) {
  const pre = Buffer.alloc(20);
  pre.writeInt32LE(0, 0); pre.writeInt32LE(0, 4); pre.writeInt32LE(0, 8); pre.writeInt32LE(0, 12); pre.writeInt32LE(1, 16);
  const payload = Buffer.concat([pre, body]);
  return Buffer.concat([header(16 + payload.length, responseTo, 1), payload]);
}
function logCommand(conn, cmd, dbName) {
  if (!LOG) return;
  const line = JSON.stringify({ conn, db: dbName, cmd: JSON.parse(EJSON.stringify(cmd, { relaxed: false })) });
  fs.appendFileSync(LOG, line + '\n');
}
function encodeReply(reply) { return Buffer.isBuffer(reply) ? reply : BSON.serialize(reply); }

let connCounter = 0;
const sockets = new Set();
const server = net.createServer((sock) => {
  const conn = ++connCounter;
  sockets.add(sock);
  let buf = Buffer.alloc(0);
  let chain = Promise.resolve();
  const timers = new Set();
  sock.on('close', () => { sockets.delete(sock); for (const t of timers) clearTimeout(t); });
  sock.on('error', () => {});
  const delay = (ms) => new Promise((res) => { const t = setTimeout(() => { timers.delete(t); res(); }, ms); timers.add(t); });
  sock.on('data', (chunk) => {
    buf = buf.length ? Buffer.concat([buf, chunk]) : chunk;
    while (buf.length >= 4) {
      const len = buf.readInt32LE(0);
      if (len < 16 || len > 64 * 1024 * 1024) { sock.destroy(); return; }
      if (buf.length < len) break;
      const msg = buf.subarray(0, len);
      buf = buf.subarray(len);
      chain = chain.then(() => handle(msg)).catch((e) => { process.stderr.write('fixture error: ' + e.stack + '\n'); sock.destroy(); });
    }
  });
  async function handle(msg) {
    if (sock.destroyed) return;
    const requestId = msg.readInt32LE(4);
    const opCode = msg.readInt32LE(12);
    if (opCode === 2004) {
      let p = 20; while (msg[p] !== 0) p++;
      p += 1 + 8;
      const qlen = msg.readInt32LE(p);
      const q = BSON.deserialize(msg.subarray(p, p + qlen), rawOpts);
      const r = q.qvFixture ? control(q) : run(q.$query || q, 'admin');
      sock.write(opReply(requestId, encodeReply(r)));
      return;
    }
    if (opCode !== 2013) { sock.destroy(); return; }
    const flags = msg.readUInt32LE(16);
    const end = msg.length - ((flags & 1) ? 4 : 0);
    let p = 20; let body = null; const seqs = [];
    while (p < end) {
      const kind = msg[p]; p += 1;
      if (kind === 0) { const l = msg.readInt32LE(p); body = msg.subarray(p, p + l); p += l; } else if (kind === 1) {
        const size = msg.readInt32LE(p); const stop = p + size; let q = p + 4;
        let z = q; while (msg[z] !== 0) z++;
        const ident = msg.toString('utf8', q, z); q = z + 1;
        const docs = [];
        while (q < stop) { const l = msg.readInt32LE(q); docs.push(BSON.deserialize(msg.subarray(q, q + l), rawOpts)); q += l; }
        seqs.push([ident, docs]); p = stop;
      } else { sock.destroy(); return; }
    }
    const cmd = BSON.deserialize(body, rawOpts);
    for (const [ident, docs] of seqs) cmd[ident] = docs;
    const dbName = cmd.$db || 'admin';
    const moreToCome = (flags & 2) !== 0;
    if (cmd.qvFixture) { sock.write(opMsg(requestId, encodeReply(control(cmd)))); return; }
    const name = Object.keys(cmd)[0];
    if (!(name === 'hello' || name === 'isMaster' || name === 'ismaster')) logCommand(conn, cmd, dbName);
    // An awaitable hello is held as a server holds it, so monitors do not spin.
    if ((name === 'hello' || name === 'isMaster' || name === 'ismaster') && cmd.topologyVersion && cmd.maxAwaitTimeMS !== undefined) {
      await delay(Math.min(numberOf(cmd.maxAwaitTimeMS, 10000), 10000));
      if (sock.destroyed) return;
    }
    const script = scriptFor(name, cmd);
    if (script) {
      if (script.stallMs) await delay(script.stallMs);
      if (sock.destroyed) return;
      if (script.drop === 'before') { sock.destroy(); return; }
      if (script.reply || script.drop === 'mid') {
        const out = opMsg(requestId, encodeReply(script.reply || run(cmd, dbName)));
        if (script.drop === 'mid') { sock.write(out.subarray(0, Math.floor(out.length / 2))); sock.destroy(); return; }
        sock.write(out);
        return;
      }
    }
    const reply = run(cmd, dbName);
    if (moreToCome) return;
    sock.write(opMsg(requestId, encodeReply(reply)));
  }
});
server.listen(PORT, '127.0.0.1', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});
function shutdown() { for (const s of sockets) s.destroy(); server.close(() => process.exit(0)); setTimeout(() => process.exit(0), 500).unref(); }
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
