// A scripted MySQL 8 server for the MySQL provider's tests, on mysql2's server API.
// It greets as "8.0.36", answers text and prepared statements, returns a type-245
// JSON column, error 3024 for a statement carrying the MAX_EXECUTION_TIME hint and
// 1142 for catalogue reads (but the database names of SCHEMATA), 1227 for SHOW
// DATABASES, and records every statement it receives.
//
//   node server.js RECORD_FILE   prints "PORT <n>" once it listens on 127.0.0.1.
'use strict';
const fs = require('fs');
const mysql = require('mysql2');
const Packet = require(require('path').join(__dirname, 'node_modules/mysql2/lib/packets/packet.js'));

const record = process.argv[2];
const log = (kind, sql) => { if (record) fs.appendFileSync(record, JSON.stringify({ kind, sql }) + '\n'); };

const T_LONGLONG = 8, T_VAR_STRING = 253, T_JSON = 245;
const UNSIGNED = 32;
let nextConnection = 100;

function column(name, type, charset, flags = 0) {
  return { catalog: 'def', schema: 'app', table: 't', orgTable: 't', name, orgName: name, characterSet: charset,
           columnLength: 1024, columnType: type, flags, decimals: 0 };
}

// What a statement answers: columns and one row of cells (text), or an error.
function answer(sql, connectionId) {
  if (/MAX_EXECUTION_TIME/i.test(sql)) {
    return { error: { code: 3024, sqlState: 'HY000',
      message: 'Query execution was interrupted, maximum statement execution time exceeded' } };
  }
  if (/^\s*SHOW DATABASES\s*$/i.test(sql)) {
    return { error: { code: 1227, sqlState: '42000',
      message: 'Access denied; you need (at least one of) the SHOW DATABASES privilege(s) for this operation' } };
  }
  if (/^SELECT SCHEMA_NAME as Database FROM information_schema\.SCHEMATA ORDER BY SCHEMA_NAME$/.test(sql)) {
    return { columns: [column('Database', T_VAR_STRING, 33)], rows: [['app'], ['zeta']] };
  }
  if (/information_schema/i.test(sql)) {
    return { error: { code: 1142, sqlState: '42000',
      message: "SELECT command denied to user 'qv'@'localhost' for table 'columns'" } };
  }
  if (/CONNECTION_ID\(\)/i.test(sql)) {
    return { columns: [column('CONNECTION_ID()', T_LONGLONG, 63, UNSIGNED)], row: [String(connectionId)] };
  }
  if (/FROM docs/i.test(sql)) return { columns: [column('doc', T_JSON, 63)], row: ['{"a": 1, "b": [true, null]}'] };
  if (/@@version/i.test(sql)) return { columns: [column('v', T_VAR_STRING, 33)], row: ['8.0.36'] };
  if (/^\s*SELECT/i.test(sql)) return { columns: [column('x', T_VAR_STRING, 33)], row: ['1'] };
  return { ok: true };
}

function packet(bytes) {
  const buffer = Buffer.alloc(bytes.length + 4);
  bytes.copy(buffer, 4);
  return new Packet(0, buffer, 0, buffer.length);
}

function lengthCoded(text) {
  const value = Buffer.from(text, 'utf8');
  if (value.length >= 251) throw new Error('long values are not needed here');
  return Buffer.concat([Buffer.from([value.length]), value]);
}

function binaryRow(conn, columns, row) {
  const parts = [Buffer.from([0]), Buffer.alloc(Math.floor((columns.length + 7 + 2) / 8))];
  columns.forEach((c, i) => {
    if (c.columnType === T_LONGLONG) {
      const b = Buffer.alloc(8);
      b.writeBigUInt64LE(BigInt(row[i]));
      parts.push(b);
    } else {
      parts.push(lengthCoded(row[i]));
    }
  });
  conn.writePacket(packet(Buffer.concat(parts)));
}

function writeResult(conn, a, binary) {
  if (a.error) return conn.writeError(a.error);
  if (a.ok) return conn.writeOk();
  conn.writeColumns(a.columns);
  for (const row of a.rows || [a.row]) {
    if (binary) binaryRow(conn, a.columns, row);
    else conn.writeTextRow(row);
  }
  conn.writeEof();
}

const server = mysql.createServer();
server.on('connection', (conn) => {
  const connectionId = nextConnection++;
  const statements = new Map();
  let nextStatement = 1;
  conn.serverHandshake({
    protocolVersion: 10, serverVersion: '8.0.36', connectionId, statusFlags: 2, characterSet: 255,
    // Every capability of the classic protocol but TLS (0x800); no deprecated EOF.
    capabilityFlags: 0xffffff & ~0x800,
  });
  conn.on('query', (sql) => {
    log('query', sql);
    writeResult(conn, answer(sql, connectionId), false);
  });
  // mysql2 hands text SET statements here too; they only need an OK.
  conn.on('stmt_prepare', (sql) => {
    if (/^\s*SET\s/i.test(sql)) {
      log('query', sql);
      return conn.writeOk();
    }
    log('prepare', sql);
    const id = nextStatement++;
    const params = (sql.match(/\?/g) || []).length;
    const a = answer(sql, connectionId);
    statements.set(id, sql);
    const columns = a.columns || [];
    const head = Buffer.alloc(12);
    head.writeUInt8(0, 0);
    head.writeUInt32LE(id, 1);
    head.writeUInt16LE(columns.length, 5);
    head.writeUInt16LE(params, 7);
    conn.writePacket(packet(head));
    if (params > 0) {
      for (let i = 0; i < params; ++i) conn.writePacket(mysql2Column(conn, column('?', T_VAR_STRING, 33)));
      conn.writeEof();
    }
    if (columns.length > 0) {
      columns.forEach((c) => conn.writePacket(mysql2Column(conn, c)));
      conn.writeEof();
    }
  });
  conn.on('stmt_execute', (id) => {
    const sql = statements.get(id) || '';
    log('execute', sql);
    writeResult(conn, answer(sql, connectionId), true);
  });
  // COM_RESET_CONNECTION, which mysql2 does not know: the pool resets every
  // session it is given back. Nothing is kept per session here but statements.
  conn.on('packet', (p, known, code) => {
    if (known || code !== 0x1f) return;
    log('reset', '');
    statements.clear();
    conn.writeOk();
  });
  conn.on('error', (e) => process.stderr.write('connection error: ' + e.message + '\n'));
});

function mysql2Column(conn, c) {
  const Packets = require(require('path').join(__dirname, 'node_modules/mysql2/lib/packets/index.js'));
  return Packets.ColumnDefinition.toPacket(c, conn.serverConfig.encoding);
}

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server._server.address().port}\n`);
});
