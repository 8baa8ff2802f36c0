// Proves the fixture with the official Node driver before the provider relies on it:
// documented operations, in both modes, answered as the driver's documentation says
// a server answers them.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { MongoClient, Long, Int32 } = require('mongodb');

function startFixture(extra) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-mongo-wire-'));
  const log = path.join(dir, 'commands.log');
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'server.js'), '--log', log, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve({ port: Number(m[1]), child, log, dir });
    });
    child.on('exit', (code) => reject(new Error('fixture exited ' + code)));
  });
}
// The fixture still writes its log while it shuts down: its folder goes only
// once the process has exited.
async function stopFixture(f) {
  if (f.child.exitCode === null && f.child.signalCode === null) {
    const exited = new Promise((resolve) => f.child.once('exit', resolve));
    f.child.kill('SIGTERM');
    await exited;
  }
  fs.rmSync(f.dir, { recursive: true, force: true });
}
function logged(f) {
  return fs.readFileSync(f.log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

for (const mode of ['standalone', 'replset']) {
  test(`official driver against the fixture (${mode})`, async (t) => {
    const f = await startFixture(mode === 'replset' ? ['--replset', 'rs0'] : []);
    const url = `mongodb://127.0.0.1:${f.port}/` + (mode === 'replset' ? '?replicaSet=rs0' : '?directConnection=true');
    const client = new MongoClient(url, { serverSelectionTimeoutMS: 5000 });
    t.after(async () => { await client.close(); await stopFixture(f); });
    await client.connect();
    const db = client.db('proof');
    const c = db.collection('people');

    await t.test('insertMany reports insertedCount and keeps int64 values', async () => {
      const docs = [];
      for (let i = 0; i < 1000; i++) docs.push({ _id: i, n: Long.fromNumber(i * 3), name: 'p' + i });
      const r = await c.insertMany(docs);
      assert.strictEqual(r.insertedCount, 1000);
      const back = await c.findOne({ _id: 7 }, { promoteLongs: false });
      assert.ok(back.n instanceof Long, 'int64 stays int64');
      assert.strictEqual(back.n.toNumber(), 21);
    });

    await t.test('a batchSize find crosses getMore batches in order', async () => {
      const ids = [];
      for await (const d of c.find({}, { batchSize: 25, sort: { _id: 1 } })) ids.push(d._id);
      assert.strictEqual(ids.length, 1000);
      assert.deepStrictEqual(ids.slice(0, 3), [0, 1, 2]);
      const getMores = logged(f).filter((l) => l.cmd.getMore);
      assert.ok(getMores.length >= 39, 'getMore count ' + getMores.length);
      assert.deepStrictEqual(getMores[0].cmd.batchSize, { $numberInt: '25' });
    });

    await t.test('closing an unfinished cursor sends killCursors', async () => {
      const cur = c.find({}, { batchSize: 10 });
      await cur.next();
      const findLine = logged(f).filter((l) => l.cmd.find).pop();
      await cur.close();
      const kills = logged(f).filter((l) => l.cmd.killCursors);
      assert.strictEqual(kills.length, 1);
      assert.strictEqual(kills[0].cmd.killCursors, 'people');
      assert.deepStrictEqual(kills[0].cmd.lsid, findLine.cmd.lsid, 'killCursors shares the find session');
    });

    await t.test('count, distinct and aggregate helpers', async () => {
      assert.strictEqual(await c.countDocuments({ _id: { $lt: 10 } }), 10);
      assert.strictEqual(await c.estimatedDocumentCount(), 1000);
      await c.insertOne({ _id: 'x', name: 'dup' });
      await c.insertOne({ _id: 'y', name: 'dup' });
      const names = await c.distinct('name', { name: 'dup' });
      assert.deepStrictEqual(names, ['dup']);
      const agg = await c.aggregate([{ $match: { _id: { $lt: 5 } } },
        { $project: { fields: { $map: { input: { $objectToArray: '$$ROOT' }, as: 'kv', in: '$$kv.k' } } } },
        { $unwind: '$fields' }, { $group: { _id: null, fields: { $addToSet: '$fields' } } }]).toArray();
      assert.deepStrictEqual(agg[0].fields.sort(), ['_id', 'n', 'name']);
    });

    await t.test('listings and index helpers', async () => {
      await db.createCollection('other');
      const colls = (await db.listCollections({}, { nameOnly: true }).toArray()).map((x) => x.name).sort();
      assert.deepStrictEqual(colls, ['other', 'people']);
      const dbsList = (await client.db().admin().listDatabases()).databases.map((d) => d.name);
      assert.ok(dbsList.includes('proof'));
      const idx = await c.createIndex({ name: 1 }, { unique: false });
      assert.strictEqual(idx, 'name_1');
      const names = (await c.indexes()).map((i) => i.name);
      assert.deepStrictEqual(names, ['_id_', 'name_1']);
      await c.dropIndex('name_1');
      assert.deepStrictEqual((await c.indexes()).map((i) => i.name), ['_id_']);
      await db.collection('other').rename('renamed');
      assert.deepStrictEqual((await db.listCollections().toArray()).map((x) => x.name).sort(), ['people', 'renamed']);
    });

    await t.test('updates, deletes and findOneAndUpdate', async () => {
      const u = await c.updateMany({ _id: { $lt: 3 } }, { $set: { flag: true } });
      assert.strictEqual(u.matchedCount, 3);
      assert.strictEqual(u.modifiedCount, 3);
      const again = await c.updateMany({ _id: { $lt: 3 } }, { $set: { flag: true } });
      assert.strictEqual(again.modifiedCount, 0);
      const fm = await c.findOneAndUpdate({ _id: 1 }, { $inc: { bumped: 1 } }, { returnDocument: 'after' });
      assert.strictEqual(fm.bumped, 1);
      const d = await c.deleteMany({ name: 'dup' });
      assert.strictEqual(d.deletedCount, 2);
    });

    await t.test('a duplicate _id fails with code 11000', async () => {
      await assert.rejects(c.insertOne({ _id: 5 }), (e) => e.code === 11000);
    });

    await t.test('an unknown command fails', async () => {
      await assert.rejects(db.command({ frobnicate: 1 }), (e) => e.code === 59);
    });

    if (mode === 'replset') {
      await t.test('withTransaction commits, an aborted transaction leaves nothing', async () => {
        const tx = client.db('txn').collection('t');
        const s = client.startSession();
        await s.withTransaction(async () => {
          await tx.insertOne({ _id: 1 }, { session: s });
          await tx.insertOne({ _id: 2 }, { session: s });
          assert.strictEqual(await tx.countDocuments({}), 0, 'outside the transaction nothing is seen yet');
        });
        assert.strictEqual(await tx.countDocuments({}), 2);
        s.startTransaction();
        await tx.insertOne({ _id: 3 }, { session: s });
        assert.strictEqual(await tx.countDocuments({}, { session: s }), 3);
        await s.abortTransaction();
        await s.endSession();
        assert.strictEqual(await tx.countDocuments({}), 2);
      });
    } else {
      await t.test('a standalone answer has no setName', async () => {
        const h = await client.db('admin').command({ hello: 1 });
        assert.strictEqual(h.setName, undefined);
        assert.strictEqual(h.maxWireVersion, 17);
      });
    }
  });
}

test('a seeded large collection reads back whole, and its column union matches mingo\'s', async (t) => {
  const f = await startFixture([]);
  const client = new MongoClient(`mongodb://127.0.0.1:${f.port}/?directConnection=true`, { serverSelectionTimeoutMS: 5000 });
  t.after(async () => { await client.close(); await stopFixture(f); });
  await client.connect();
  const admin = client.db('admin');
  const count = 25000;
  assert.strictEqual((await admin.command({ qvFixture: 'seed', db: 'big', collection: 'c', count })).n, count);
  const c = client.db('big').collection('c');
  await c.updateOne({ _id: 12000 }, { $set: { late: true } });
  await c.insertOne({ _id: 'last', extra: 1 });

  let n = 0;
  for await (const d of c.find({}, { batchSize: 1000, promoteLongs: false })) {
    if (n < count) {
      assert.deepStrictEqual(Object.keys(d), n === 12000 ? ['_id', 'name', 'n', 'score', 'tags', 'late'] : ['_id', 'name', 'n', 'score', 'tags']);
      assert.strictEqual(d._id, n);
      assert.strictEqual(d.name, 'user' + n);
      assert.ok(d.n instanceof Long && d.n.toNumber() === n);
      assert.strictEqual(d.score, n / 4);
    }
    n++;
  }
  assert.strictEqual(n, count + 1);
  assert.deepStrictEqual((await c.find({}).skip(24999).limit(5).toArray()).map((d) => d._id), [24999, 'last']);

  const tail = [
    { $project: { fields: { $map: { input: { $objectToArray: '$$ROOT' }, as: 'kv', in: '$$kv.k' } } } },
    { $unwind: '$fields' },
    { $group: { _id: null, fields: { $addToSet: '$fields' } } },
  ];
  // A $sort sends the same selection through mingo; the grid's plain shape takes the fast route.
  for (const [head, expected] of [
    [[{ $match: {} }, { $limit: 10000 }], ['_id', 'name', 'n', 'score', 'tags']],
    [[{ $match: {} }, { $skip: 11000 }, { $limit: 10000 }], ['_id', 'name', 'n', 'score', 'tags', 'late']],
    [[{ $match: { _id: { $gte: 24990 } } }, { $limit: 10000 }], ['_id', 'name', 'n', 'score', 'tags']],
    [[{ $match: { name: 'none' } }, { $limit: 10000 }], null],
  ]) {
    const fast = await c.aggregate(head.concat(tail)).toArray();
    const viaMingo = await c.aggregate([head[0], { $sort: { _id: 1 } }].concat(head.slice(1), tail)).toArray();
    assert.deepStrictEqual(fast, viaMingo, JSON.stringify(head));
    assert.deepStrictEqual(fast.length ? fast[0].fields.slice().sort() : null, expected && expected.slice().sort());
  }
});
