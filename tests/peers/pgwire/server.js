// A scripted PostgreSQL wire-protocol server that stands in for CockroachDB in the
// PostgreSQL provider's tests. It answers exact statement texts with canned rows or
// errors, in the simple and the extended protocol, and frames every message itself
// (libpq sends Parse and Sync in one packet).
//
//   node server.js --scenario FILE --port-file FILE --record FILE
//
// Scenario (JSON):
//   {"version": "13.0.0",                      server_version announced at start-up
//    "statements": [{
//       "sql": "SELECT ...",                   matched exactly, or
//       "pattern": "BACKUP .*",                a regular expression the whole text must match
//                                               (tried after every exact "sql")
//       "columns": [{"name": "a", "type": 25}], type OIDs: 16 bool, 20 int8, 21 int2,
//                                               23 int4, 25 text, 701 float8, 1043 varchar
//       "rows": [["x"], [null]],               cells as text; null is SQL NULL
//       "raw": true,                           binary cells are sent as the given text bytes
//       "tag": "SELECT 2",
//       "error": {"code": "42P01", "message": "...", "file": "f.go", "line": "1", "routine": "r"},
//       "hold": true,                          answer only after a cancel request, with 57014
//       "close": true,                         drop the connection instead of answering
//       "sequence": [{...}, {...}]             successive runs take successive answers (the
//                                               last repeats); each holds the fields above
//    }]}
// BEGIN, COMMIT, ROLLBACK, SET and SELECT 1 have built-in answers unless scripted.
// Anything else answers 42601 "unscripted statement: <text>".
// Every statement run, and every cancel request, is appended to --record as a JSON line.
'use strict';

const fs = require('fs');
const net = require('net');

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const scenario = JSON.parse(fs.readFileSync(arg('--scenario'), 'utf8'));
const portFile = arg('--port-file');
const recordFile = arg('--record');
const version = scenario.version || '13.0.0';
const statements = scenario.statements || [];

function record(entry) {
  if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

function builtin(sql) {
  const upper = sql.trim().toUpperCase();
  if (upper === 'SELECT 1') return {columns: [{name: '?column?', type: 23}], rows: [['1']], tag: 'SELECT 1'};
  if (upper.startsWith('BEGIN') || upper.startsWith('START TRANSACTION')) return {tag: 'BEGIN'};
  if (upper === 'COMMIT') return {tag: 'COMMIT'};
  if (upper === 'ROLLBACK') return {tag: 'ROLLBACK'};
  if (upper.startsWith('SET ')) return {tag: 'SET'};
  if (upper === 'DEALLOCATE ALL') return {tag: 'DEALLOCATE ALL'};
  return null;
}

function lookup(sql) {
  const found = statements.find((s) => s.sql === sql) ||
    statements.find((s) => s.pattern && new RegExp('^(?:' + s.pattern + ')$').test(sql));
  if (found) return found;
  return builtin(sql) || {error: {code: '42601', message: 'unscripted statement: ' + sql}};
}

// The answer a run gets: the next of a sequence, or the entry itself.
function take(entry) {
  if (!entry.sequence) return entry;
  entry.used = entry.used || 0;
  const answer = entry.sequence[Math.min(entry.used, entry.sequence.length - 1)];
  entry.used++;
  return answer;
}

// The columns a Describe announces: those of the first answer that has any.
function describedColumns(entry) {
  if (!entry.sequence) return entry.error ? [] : entry.columns || [];
  const withColumns = entry.sequence.find((a) => a.columns && a.columns.length);
  return withColumns ? withColumns.columns : [];
}

// ---- framing ----

function message(type, body) {
  const head = Buffer.alloc(5);
  head.write(type, 0, 'latin1');
  head.writeInt32BE(body.length + 4, 1);
  return Buffer.concat([head, body]);
}
const cstr = (s) => Buffer.concat([Buffer.from(s, 'utf8'), Buffer.from([0])]);
const int16 = (v) => { const b = Buffer.alloc(2); b.writeInt16BE(v); return b; };
const int32 = (v) => { const b = Buffer.alloc(4); b.writeInt32BE(v); return b; };

function readCString(buf, at) {
  const end = buf.indexOf(0, at);
  if (end < 0) throw new Error('unterminated string');
  return [buf.toString('utf8', at, end), end + 1];
}

// ---- answers ----

const sizes = {16: 1, 20: 8, 21: 2, 23: 4, 25: -1, 701: 8, 1043: -1};

function rowDescription(columns, formats) {
  const parts = [int16(columns.length)];
  columns.forEach((c, i) => {
    const format = formats.length === 0 ? 0 : formats.length === 1 ? formats[0] : formats[i] || 0;
    parts.push(cstr(c.name), int32(0), int16(0), int32(c.type), int16(sizes[c.type] ?? -1), int32(-1), int16(format));
  });
  return message('T', Buffer.concat(parts));
}

function binaryCell(type, text, raw) {
  if (raw) return Buffer.from(text, 'utf8');
  switch (type) {
    case 16: return Buffer.from([text === 't' || text === 'true' ? 1 : 0]);
    case 21: return int16(Number(text));
    case 23: return int32(Number(text));
    case 20: { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt(text)); return b; }
    case 701: { const b = Buffer.alloc(8); b.writeDoubleBE(Number(text)); return b; }
    default: return Buffer.from(text, 'utf8');
  }
}

function dataRow(columns, row, formats, raw) {
  const parts = [int16(row.length)];
  row.forEach((cell, i) => {
    if (cell === null) { parts.push(int32(-1)); return; }
    const format = formats.length === 0 ? 0 : formats.length === 1 ? formats[0] : formats[i] || 0;
    const type = columns[i] ? columns[i].type : 25;
    const bytes = format === 1 ? binaryCell(type, cell, raw) : Buffer.from(cell, 'utf8');
    parts.push(int32(bytes.length), bytes);
  });
  return message('D', Buffer.concat(parts));
}

function errorResponse(e) {
  const fields = [['S', 'ERROR'], ['V', 'ERROR'], ['C', e.code || 'XX000'], ['M', e.message || 'error']];
  if (e.detail) fields.push(['D', e.detail]);
  if (e.hint) fields.push(['H', e.hint]);
  if (e.file) fields.push(['F', e.file]);
  if (e.line) fields.push(['L', String(e.line)]);
  if (e.routine) fields.push(['R', e.routine]);
  const parts = fields.map(([k, v]) => Buffer.concat([Buffer.from(k, 'latin1'), cstr(v)]));
  parts.push(Buffer.from([0]));
  return message('E', Buffer.concat(parts));
}

function readyForQuery(status) { return message('Z', Buffer.from(status, 'latin1')); }

const backends = new Map();  // key -> session, for cancel requests
let nextPid = 4000;

class Session {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.started = false;
    this.prepared = new Map();
    this.portals = new Map();
    this.failed = false;  // an error in the extended protocol: skip until Sync
    this.tx = 'I';
    this.pid = nextPid++;
    this.secret = Math.floor(Math.random() * 0x7fffffff);
    this.pending = Promise.resolve();
    this.cancelled = null;  // resolves a held statement
  }

  send(buf) { if (!this.socket.destroyed) this.socket.write(buf); }

  feed(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (!this.started) {
        if (this.buffer.length < 8) return;
        const len = this.buffer.readInt32BE(0);
        if (this.buffer.length < len) return;
        const body = this.buffer.subarray(4, len);
        this.buffer = this.buffer.subarray(len);
        this.startup(body);
        if (this.socket.destroyed) return;
        continue;
      }
      if (this.buffer.length < 5) return;
      const type = String.fromCharCode(this.buffer[0]);
      const len = this.buffer.readInt32BE(1);
      if (this.buffer.length < len + 1) return;
      const body = this.buffer.subarray(5, len + 1);
      this.buffer = this.buffer.subarray(len + 1);
      // Messages are handled in arrival order, also while a held statement waits.
      this.pending = this.pending.then(() => this.handle(type, body)).catch((e) => {
        record({kind: 'peer-error', message: String(e && e.message)});
        this.socket.destroy();
      });
    }
  }

  startup(body) {
    const code = body.readInt32BE(0);
    if (code === 80877103 || code === 80877104) {  // SSLRequest, GSSENCRequest
      this.send(Buffer.from('N'));
      return;
    }
    if (code === 80877102) {  // CancelRequest
      const pid = body.readInt32BE(4);
      const secret = body.readInt32BE(8);
      record({kind: 'cancel', pid});
      const target = backends.get(pid);
      if (target && target.secret === secret && target.cancelled) target.cancelled();
      this.socket.end();
      return;
    }
    this.started = true;
    backends.set(this.pid, this);
    const params = {server_version: version, server_encoding: 'UTF8', client_encoding: 'UTF8', DateStyle: 'ISO, MDY',
      integer_datetimes: 'on', standard_conforming_strings: 'on', TimeZone: 'UTC', application_name: ''};
    const out = [message('R', int32(0))];
    for (const [k, v] of Object.entries(params)) out.push(message('S', Buffer.concat([cstr(k), cstr(v)])));
    out.push(message('K', Buffer.concat([int32(this.pid), int32(this.secret)])));
    out.push(readyForQuery('I'));
    this.send(Buffer.concat(out));
  }

  trackTransaction(sql) {
    const upper = sql.trim().toUpperCase();
    if (upper.startsWith('BEGIN') || upper.startsWith('START TRANSACTION')) this.tx = 'T';
    else if (upper === 'COMMIT' || upper === 'ROLLBACK') this.tx = 'I';
  }

  async answer(sql, formats, describe) {
    const entry = take(lookup(sql));
    record({kind: 'statement', sql, pid: this.pid});
    if (entry.close) {
      this.socket.destroy();
      return {out: [], error: true};
    }
    if (entry.hold) {
      await new Promise((resolve) => { this.cancelled = resolve; });
      this.cancelled = null;
      return {out: [errorResponse({code: '57014', message: 'query execution canceled'})], error: true};
    }
    if (entry.error) return {out: [errorResponse(entry.error)], error: true};
    this.trackTransaction(sql);
    const out = [];
    const columns = entry.columns || [];
    if (describe && columns.length) out.push(rowDescription(columns, formats));
    for (const row of entry.rows || []) out.push(dataRow(columns, row, formats, entry.raw));
    out.push(message('C', cstr(entry.tag || (columns.length ? `SELECT ${(entry.rows || []).length}` : 'OK'))));
    return {out, error: false};
  }

  async handle(type, body) {
    if (type === 'X') { this.socket.end(); return; }
    if (type === 'Q') {
      const [sql] = readCString(body, 0);
      const {out} = await this.answer(sql, [], true);
      out.push(readyForQuery(this.tx));
      this.send(Buffer.concat(out));
      return;
    }
    if (type === 'S') {
      this.failed = false;
      this.send(readyForQuery(this.tx));
      return;
    }
    if (type === 'H') return;
    if (this.failed) return;
    if (type === 'P') {
      let [name, at] = readCString(body, 0);
      let sql;
      [sql, at] = readCString(body, at);
      const n = body.readInt16BE(at);
      const types = [];
      for (let i = 0; i < n; i++) types.push(body.readInt32BE(at + 2 + 4 * i));
      const entry = lookup(sql);
      if (entry.error && entry.error.at === 'parse') {
        record({kind: 'statement', sql, pid: this.pid});
        this.failed = true;
        this.send(errorResponse(entry.error));
        return;
      }
      this.prepared.set(name, {sql, types});
      this.send(message('1', Buffer.alloc(0)));
      return;
    }
    if (type === 'D') {
      const kind = String.fromCharCode(body[0]);
      const [name] = readCString(body, 1);
      const out = [];
      let sql;
      let formats = [];
      if (kind === 'S') {
        const p = this.prepared.get(name);
        if (!p) { this.failed = true; this.send(errorResponse({code: '26000', message: 'unknown statement'})); return; }
        sql = p.sql;
        out.push(message('t', Buffer.concat([int16(p.types.length), ...p.types.map((t) => int32(t || 25))])));
      } else {
        const portal = this.portals.get(name);
        if (!portal) { this.failed = true; this.send(errorResponse({code: '34000', message: 'unknown portal'})); return; }
        sql = portal.sql;
        formats = portal.formats;
        portal.described = true;
      }
      const columns = describedColumns(lookup(sql));
      out.push(columns.length ? rowDescription(columns, formats) : message('n', Buffer.alloc(0)));
      this.send(Buffer.concat(out));
      return;
    }
    if (type === 'B') {
      let [portal, at] = readCString(body, 0);
      let stmt;
      [stmt, at] = readCString(body, at);
      const nf = body.readInt16BE(at); at += 2 + 2 * nf;
      const np = body.readInt16BE(at); at += 2;
      const params = [];
      for (let i = 0; i < np; i++) {
        const len = body.readInt32BE(at); at += 4;
        params.push(len < 0 ? null : body.subarray(at, at + len).toString('hex'));
        if (len > 0) at += len;
      }
      const nr = body.readInt16BE(at); at += 2;
      const formats = [];
      for (let i = 0; i < nr; i++) formats.push(body.readInt16BE(at + 2 * i));
      const p = this.prepared.get(stmt);
      if (!p) { this.failed = true; this.send(errorResponse({code: '26000', message: 'unknown statement'})); return; }
      this.portals.set(portal, {sql: p.sql, formats, params});
      this.send(message('2', Buffer.alloc(0)));
      return;
    }
    if (type === 'E') {
      const [name] = readCString(body, 0);
      const portal = this.portals.get(name);
      if (!portal) { this.failed = true; this.send(errorResponse({code: '34000', message: 'unknown portal'})); return; }
      const {out, error} = await this.answer(portal.sql, portal.formats, false);
      if (error) this.failed = true;
      this.send(Buffer.concat(out));
      return;
    }
    if (type === 'C') {
      const kind = String.fromCharCode(body[0]);
      const [name] = readCString(body, 1);
      (kind === 'S' ? this.prepared : this.portals).delete(name);
      this.send(message('3', Buffer.alloc(0)));
      return;
    }
    this.failed = true;
    this.send(errorResponse({code: '08P01', message: 'unsupported message ' + type}));
  }
}

const server = net.createServer((socket) => {
  const session = new Session(socket);
  socket.on('data', (chunk) => {
    try { session.feed(chunk); } catch (e) { record({kind: 'peer-error', message: String(e.message)}); socket.destroy(); }
  });
  socket.on('error', () => {});
  socket.on('close', () => { backends.delete(session.pid); if (session.cancelled) session.cancelled(); });
});

server.listen(0, '127.0.0.1', () => {
  const {port} = server.address();
  if (portFile) {
    fs.writeFileSync(portFile + '.tmp', String(port));
    fs.renameSync(portFile + '.tmp', portFile);
  }
});
process.on('SIGTERM', () => process.exit(0));
