#!/usr/bin/env node
// Writes the server's side of one short session (PRELOGIN answer, login answer, the
// result of one query) as raw TDS packets, for a peer that only replays bytes, such
// as `openssl s_server` fed on its standard input: node canned.js OUT.bin
'use strict';
const fs = require('fs');
const codec = require('./tdscodec');

function message(payload) { return Buffer.concat([codec.packetHeader(4, 1, payload.length + 8), payload]); }

function render(items) {
  let meta = null;
  return Buffer.concat(items.map((item) => {
    const r = codec.encodeItem(item, meta);
    if (r.meta !== undefined) meta = r.meta;
    return r.bytes;
  }));
}

const prelogin = codec.encodePrelogin({ encryption: 2 });
const login = Buffer.concat([
  codec.envChange(1, 'master', 'master'),
  codec.envCollation('0904d00034'),
  codec.loginAck(0x74000004, 'Canned TDS'),
  codec.envChange(4, '4096', '4096'),
  codec.done(0, 0, 0),
]);
const result = render([{ columns: [{ name: 'a', type: 'int' }] }, { row: [42] }, { done: { status: 16, count: 1 } }]);
fs.writeFileSync(process.argv[2], Buffer.concat([message(prelogin), message(login), message(result)]));
