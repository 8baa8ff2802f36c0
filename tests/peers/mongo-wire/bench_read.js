#!/usr/bin/env node
// The official driver's side of bench/mongo_stream_bench: iterates
// db.<collection>.find() with batchSize 1000 (and a limit when given) and prints
// "<documents> <ms>".
'use strict';
const { MongoClient } = require('mongodb');
(async () => {
  const [port, db, collection, limit] = process.argv.slice(2);
  const client = new MongoClient(`mongodb://127.0.0.1:${port}/?directConnection=true`);
  await client.connect();
  const start = process.hrtime.bigint();
  let n = 0;
  for await (const doc of client.db(db).collection(collection).find({}, { batchSize: 1000, limit: Number(limit || 0) })) if (doc) n++;
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  await client.close();
  process.stdout.write(`${n} ${ms.toFixed(1)}\n`);
})().catch((e) => { process.stderr.write(String(e) + '\n'); process.exit(1); });
