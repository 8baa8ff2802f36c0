// The Node bson package's side of bench/mongoshell_bench: reads an Extended JSON
// array of documents (EJSON.parse, relaxed: false) and writes each with
// BSON.serialize. Prints the best of three runs in milliseconds.
'use strict';
const fs = require('fs');
const path = require('path');
const { EJSON, BSON } = require(path.join(__dirname, '../tests/peers/bson-crosscheck/node_modules/bson'));

const text = fs.readFileSync(process.argv[2], 'utf8');
let best = Infinity;
let bytes = 0;
for (let run = 0; run < 3; ++run) {
  const start = process.hrtime.bigint();
  const docs = EJSON.parse(text, { relaxed: false });
  bytes = 0;
  for (const d of docs) bytes += BSON.serialize(d).length;
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  best = Math.min(best, ms);
}
console.log(JSON.stringify({ ms: best, bytes, rss_mb: process.memoryUsage().rss / 1048576 }));
