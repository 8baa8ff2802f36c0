// Reads Extended JSON texts with the official bson package and writes their BSON
// bytes, so the shell library's libbson output can be compared with an independent
// reader. Input: one JSON object per line, {"name", "ejson"} or {"name", "literal"}
// (a JavaScript string literal, read by JavaScript itself). Output: one JSON object
// per line, {"name", "hex"} or {"name", "text"} or {"name", "error"}.
'use strict';
const fs = require('fs');
const vm = require('vm');
const { EJSON, BSON } = require('bson');

const [input, output] = process.argv.slice(2);
const out = [];
for (const line of fs.readFileSync(input, 'utf8').split('\n')) {
  if (!line.trim()) continue;
  const item = JSON.parse(line);
  try {
    if (item.literal !== undefined) {
      const text = vm.runInNewContext(item.literal, Object.create(null), { timeout: 1000 });
      out.push({ name: item.name, text: Buffer.from(String(text), 'utf8').toString('hex') });
    } else {
      const doc = EJSON.parse(item.ejson, { relaxed: false });
      out.push({ name: item.name, hex: Buffer.from(BSON.serialize(doc)).toString('hex') });
    }
  } catch (e) {
    out.push({ name: item.name, error: String(e && e.message ? e.message : e) });
  }
}
fs.writeFileSync(output, out.map((o) => JSON.stringify(o)).join('\n') + '\n');
