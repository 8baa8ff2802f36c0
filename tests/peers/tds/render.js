#!/usr/bin/env node
// Renders response payloads with the scripted server's own encoder, for the golden
// files in tests/data/tds/: node render.js OUT.json
// Each case keeps the values the independent clients read from the same bytes
// (proven in selftest.js).
'use strict';
const fs = require('fs');
const codec = require('./tdscodec');

const MATRIX_COLUMNS = [
  { name: 'ti', type: 'tinyint', nullable: false }, { name: 'si', type: 'smallint', nullable: false },
  { name: 'bi', type: 'bigint' }, { name: 'b', type: 'bit' }, { name: 'f', type: 'float' }, { name: 'r', type: 'real' },
  { name: 'n', type: 'numeric', precision: 38, scale: 5 }, { name: 'm', type: 'money' },
  { name: 'v', type: 'varchar', length: 10 }, { name: 'vb', type: 'varbinary', length: 8 },
  { name: 'g', type: 'uniqueidentifier' }, { name: 'd', type: 'date' }, { name: 'dt', type: 'datetime' },
  { name: 'd2', type: 'datetime2', scale: 7 }, { name: 'tm', type: 'time', scale: 3 },
  { name: 'nm', type: 'nvarchar', length: 'max' },
];
const ROW = [255, -32768, '9007199254740993', true, 1.5, 0.25, '-12345678901234567890123456789012.34567', '922337203685477.5807',
  'caf\u00e9 \u20ac', 'deadbeef', '11223344-5566-7788-99AA-BBCCDDEEFF00', '2024-02-29', '2024-02-29T12:34:56.123',
  '2024-02-29T12:34:56.1234567', '23:59:59.999', { text: 'long text '.repeat(30), chunk: 77 }];
const NULLS = [0, 0, null, null, null, null, null, null, null, null, null, null, null, null, null, null];

function render(items) {
  let meta = null;
  const parts = [];
  for (const item of items) {
    const r = codec.encodeItem(item, meta);
    if (r.meta !== undefined) meta = r.meta;
    parts.push(r.bytes);
  }
  return Buffer.concat(parts).toString('hex');
}

const cases = [
  {
    name: 'type matrix, ROW and NBCROW',
    payload: render([{ columns: MATRIX_COLUMNS }, { row: ROW }, { nbcrow: NULLS }, { done: { status: 0x10, count: 2 } }]),
    // As tsql and pytds read them (tedious reads numeric, money and datetime2 as doubles and milliseconds).
    rows: [
      ['255', '-32768', '9007199254740993', 'true', '1.5', '0.25', '-12345678901234567890123456789012.34567', '922337203685477.5807',
        'caf\u00e9 \u20ac', 'deadbeef', '11223344-5566-7788-99AA-BBCCDDEEFF00', '2024-02-29', '2024-02-29 12:34:56.123',
        '2024-02-29 12:34:56.1234567', '23:59:59.999', 'long text '.repeat(30)],
      ['0', '0', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL', 'NULL'],
    ],
  },
  {
    name: 'auxiliary tokens between rows, then a server error',
    payload: render([
      { columns: [{ name: 'id', type: 'int', nullable: false }] }, { row: [1] },
      { info: { number: 5701, message: 'note' } }, { envChange: { type: 1, new: 'shop', old: 'master' } },
      { row: [2] }, { returnStatus: 0 }, { error: { number: 8134, message: 'Divide by zero error encountered.' } },
      { done: { status: 2 } },
    ]),
    rows: [['1'], ['2']],
    error: "Token error: 'Divide by zero error encountered.' on server scripted executing  on line 1 (code: 8134, state: 1, class: 16)",
  },
];
fs.writeFileSync(process.argv[2], JSON.stringify({ cases }, null, 1) + '\n');
