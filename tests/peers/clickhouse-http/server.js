#!/usr/bin/env node
// A ClickHouse HTTP interface in front of a real ClickHouse engine (chdb, in this
// process). SQL meaning, types, output formats and error texts come from the engine;
// the HTTP layer (statuses, headers, users, response buffering, error framing, gzip)
// is ours and follows the server's documented behaviour.
//
//   node server.js --data DIR [--port 0] [--users FILE] [--buffer BYTES]
//                  [--tls-dir DIR] [--exception-form legacy|tagged]
//                  [--engine-arg ARG]... [--control]
//
// Prints one line "listening HTTP_PORT [HTTPS_PORT]" once it accepts connections.
// Every request gets a fresh engine session: a session that ran a failing query
// prepends that query's partial output to its next result.
'use strict';

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { Session } = require('chdb');
// The engine reports the rows an INSERT wrote only on its raw insert call, which
// takes the whole statement as its prefix.
const chdbNative = require(path.join(path.dirname(require.resolve('chdb')), 'dist', 'loader.js')).loadNative();

function parseArgs(argv) {
  const o = { port: 0, data: null, users: null, buffer: 1 << 20, tlsDir: null, exceptionForm: 'legacy',
              engineArgs: [], control: false };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    const next = () => { if (i + 1 >= argv.length) throw new Error(`missing value for ${a}`); return argv[++i]; };
    if (a === '--port') o.port = Number(next());
    else if (a === '--data') o.data = next();
    else if (a === '--users') o.users = next();
    else if (a === '--buffer') o.buffer = Number(next());
    else if (a === '--tls-dir') o.tlsDir = next();
    else if (a === '--exception-form') o.exceptionForm = next();
    else if (a === '--engine-arg') o.engineArgs.push(next());
    else if (a === '--control') o.control = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.data) throw new Error('--data DIR is required');
  return o;
}

const opts = parseArgs(process.argv);
fs.mkdirSync(opts.data, { recursive: true });
// One engine data directory per process; sessions on it are independent connections.
const dataDir = path.join(opts.data, 'engine');

function loadUsers() {
  if (!opts.users) return { default: { password: '', readonly: 0 } };
  return JSON.parse(fs.readFileSync(opts.users, 'utf8'));
}

// ---------------------------------------------------------------- errors

class ChError extends Error {
  constructor(code, message) { super(message); this.chCode = code; }
}

function errorCodeOf(e) {
  if (e instanceof ChError) return e.chCode;
  if (typeof e.clickhouseCode === 'number') return e.clickhouseCode;
  const m = /Code: (\d+)\./.exec(String(e.message));
  return m ? Number(m[1]) : 1001;
}

function errorTextOf(e) {
  const msg = String(e.message || e);
  return msg.startsWith('Code: ') ? msg : `Code: ${errorCodeOf(e)}. DB::Exception: ${msg}`;
}

const BAD_REQUEST = new Set([6, 25, 26, 27, 32, 33, 34, 36, 38, 41, 42, 43, 44, 53, 62, 69, 72, 117, 130, 190, 457, 473]);
const NOT_FOUND = new Set([46, 47, 50, 56, 60, 63, 73, 81, 115, 172, 407, 511]);
// Status of an exception code, as the server maps them.
function statusOf(code) {
  if (BAD_REQUEST.has(code)) return 400;
  if (NOT_FOUND.has(code)) return 404;
  if (code === 194) return 401;
  if (code === 192 || code === 193 || code === 516 || code === 497) return 403;
  if (code === 159) return 408;
  return 500;
}

// ---------------------------------------------------------------- test control

const control = { fault: null, requests: [], kills: [] };

// ---------------------------------------------------------------- SQL helpers

function sqlString(text) { return `'${String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`; }
function sqlIdent(text) { return '`' + String(text).replace(/\\/g, '\\\\').replace(/`/g, '\\`') + '`'; }
function settingValue(text) { return /^-?\d+(\.\d+)?$/.test(text) ? text : sqlString(text); }

// The first word of the statement after comments, blanks and opening parentheses.
function leadingWord(sql) {
  let s = sql;
  for (;;) {
    const before = s;
    s = s.replace(/^\s+/, '').replace(/^--[^\n]*(\n|$)/, '').replace(/^#[^\n]*(\n|$)/, '').replace(/^\/\*[\s\S]*?\*\//, '').replace(/^\(/, '');
    if (s === before) break;
  }
  const m = /^[A-Za-z]+/.exec(s);
  return m ? m[0].toUpperCase() : '';
}

const KILL_RE = /^\s*KILL\s+QUERY\s+WHERE\s+query_id\s*=\s*'((?:[^'\\]|\\.)*)'\s*(SYNC|ASYNC|TEST)?\s*(?:FORMAT\s+(\w+))?\s*;?\s*$/i;
function unescapeLiteral(body) { return body.replace(/\\(.)/g, '$1'); }

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function withSession(fn) {
  const s = new Session(dataDir, { connectionArgs: opts.engineArgs });
  try { return await fn(s); } finally { try { s.close(); } catch (_) { /* closed already */ } }
}

// Emulates KILL QUERY by the client's id, which the engine only knows as log_comment.
async function runKill(sql, format, m) {
  const id = unescapeLiteral(m[1]);
  const mode = (m[2] || 'ASYNC').toUpperCase();
  const fmt = m[3] || format;
  const rows = await withSession(async (s) => {
    const r = await s.queryAsync(
      `KILL QUERY WHERE Settings['log_comment'] = ${sqlString(id)} ${mode === 'TEST' ? 'TEST' : 'ASYNC'}`,
      { format: 'JSONEachRow' });
    const found = r.text().split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
    if (mode === 'SYNC') {
      // The engine's SYNC never returns: wait for the query to leave the process list.
      const deadline = Date.now() + 30000;
      while (Date.now() < deadline) {
        const left = await s.queryAsync(
          `SELECT count() FROM system.processes WHERE Settings['log_comment'] = ${sqlString(id)}`, { format: 'TabSeparated' });
        if (left.text().trim() === '0') break;
        await sleep(20);
      }
      for (const row of found) row.kill_status = 'finished';
    }
    for (const row of found) row.query_id = id;
    return found;
  });
  control.kills.push({ query_id: id, mode, matched: rows.length });
  if (/^JSONEachRow$/i.test(fmt)) return rows.map((r) => JSON.stringify(r) + '\n').join('');
  return rows.map((r) => [r.kill_status, r.query_id, r.user, r.query].join('\t') + '\n').join('');
}

// ---------------------------------------------------------------- request handling

function authenticate(req, params) {
  let user = req.headers['x-clickhouse-user'];
  let password = req.headers['x-clickhouse-key'];
  const basic = /^Basic\s+(.+)$/i.exec(req.headers.authorization || '');
  if (user === undefined && basic) {
    const decoded = Buffer.from(basic[1], 'base64').toString('utf8');
    const colon = decoded.indexOf(':');
    user = colon < 0 ? decoded : decoded.slice(0, colon);
    password = colon < 0 ? '' : decoded.slice(colon + 1);
  }
  if (user === undefined && params.has('user')) { user = params.get('user'); password = params.get('password') ?? ''; }
  if (user === undefined || user === '') user = 'default';
  if (password === undefined) password = '';
  const users = loadUsers();
  const entry = Object.prototype.hasOwnProperty.call(users, user) ? users[user] : null;
  if (!entry || String(entry.password ?? '') !== password) {
    throw new ChError(516, `Code: 516. DB::Exception: ${user}: Authentication failed: password is incorrect, or there is no user with such name. (AUTHENTICATION_FAILED)`);
  }
  // A user's settings stand for the server's settings profile of that user.
  return { name: user, readonly: Number(entry.readonly || 0), settings: entry.settings || {} };
}

// The server's summary header: every count as a decimal text.
function summary(rows, bytes, elapsedSeconds) {
  const n = (v) => String(Math.max(0, Math.trunc(Number(v) || 0)));
  return JSON.stringify({ read_rows: '0', read_bytes: '0', written_rows: n(rows), written_bytes: n(bytes),
    total_rows_to_read: '0', result_rows: n(rows), result_bytes: n(bytes), elapsed_ns: n((elapsedSeconds || 0) * 1e9) });
}

const RESERVED = new Set(['query', 'database', 'default_format', 'query_id', 'user', 'password', 'session_id', 'compress', 'decompress']);

function contentType(format) {
  if (/^JSON/i.test(format)) return 'application/json; charset=UTF-8';
  if (/^(TabSeparated|TSV)/i.test(format)) return 'text/tab-separated-values; charset=UTF-8';
  if (/^CSV/i.test(format)) return 'text/csv; charset=UTF-8';
  return 'text/plain; charset=UTF-8';
}

// The answer writer: holds output back up to the buffer size before the head goes
// out, gzips when asked, and applies an injected fault.
class Answer {
  constructor(req, res, params, queryId, format) {
    this.req = req; this.res = res; this.queryId = queryId; this.format = format;
    this.fault = control.fault; control.fault = null;
    const wantsGzip = /\bgzip\b/i.test(req.headers['accept-encoding'] || '') && params.get('enable_http_compression') === '1';
    this.gzip = wantsGzip || (this.fault && this.fault.force_gzip);
    this.held = []; this.heldBytes = 0; this.headSent = false; this.sentBytes = 0; this.closed = false;
    this.extraHeaders = {};
    this.tag = crypto.randomBytes(8).toString('hex');
    res.on('close', () => { this.closed = true; });
  }
  head(status, extra = {}) {
    const h = { 'X-ClickHouse-Query-Id': this.queryId, 'X-ClickHouse-Format': this.format,
                'Content-Type': contentType(this.format), 'X-ClickHouse-Timezone': 'UTC', ...this.extraHeaders, ...extra };
    if (opts.exceptionForm === 'tagged') h['X-ClickHouse-Exception-Tag'] = this.tag;
    if (this.gzip) h['Content-Encoding'] = 'gzip';
    this.res.writeHead(status, h);
    this.headSent = true;
    if (this.gzip) { this.z = zlib.createGzip(); this.z.pipe(this.res); }
  }
  async rawWrite(buf) {
    if (this.closed) return;
    const f = this.fault;
    if (f && f.delay_ms && !this.delayed) { this.delayed = true; await sleep(f.delay_ms); }
    if (f && (f.cut_at !== undefined || f.reset_at !== undefined)) {
      const limit = f.cut_at !== undefined ? f.cut_at : f.reset_at;
      const room = limit - this.sentBytes;
      if (buf.length >= room) {
        this.sentBytes = limit;
        this.cut = true;
        const sock = this.res.socket;
        const breakOff = () => { if (f.reset_at !== undefined) sock.resetAndDestroy(); else sock.destroy(); };
        if (this.z) this.z.flush();
        // The part before the cut must reach the client before the socket goes.
        if (room > 0) (this.z || this.res).write(buf.subarray(0, room), () => setTimeout(breakOff, 50));
        else { this.res.flushHeaders(); setTimeout(breakOff, 50); }
        return;
      }
    }
    this.sentBytes += buf.length;
    const target = this.z || this.res;
    if (!target.write(buf)) {
      await new Promise((r) => {
        const done = () => { target.off('drain', done); this.res.off('close', done); r(); };
        target.once('drain', done);
        this.res.once('close', done);
      });
    }
  }
  async write(chunk) {
    const buf = Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk);
    if (this.cut) return;
    if (!this.headSent) {
      this.held.push(buf); this.heldBytes += buf.length;
      if (this.heldBytes < opts.buffer) return;
      this.head(200);
      const all = Buffer.concat(this.held); this.held = [];
      await this.rawWrite(all);
      return;
    }
    await this.rawWrite(buf);
  }
  async finish() {
    if (this.cut) return;
    if (!this.headSent) { this.head(200); const all = Buffer.concat(this.held); this.held = []; await this.rawWrite(all); }
    if (this.cut) return;
    if (this.z) this.z.end(); else this.res.end();
  }
  async fail(e) {
    const code = errorCodeOf(e);
    const text = errorTextOf(e);
    if (this.cut || this.closed) return;
    if (!this.headSent) {
      this.held = [];
      this.head(statusOf(code), { 'X-ClickHouse-Exception-Code': String(code) });
      await this.rawWrite(Buffer.from(text + '\n'));
    } else if (opts.exceptionForm === 'tagged') {
      const msg = text + '\n';
      await this.rawWrite(Buffer.from(`__exception__${this.tag}\r\n${msg}${Buffer.byteLength(msg)} ${this.tag}__exception__\r\n`));
    } else {
      await this.rawWrite(Buffer.from(`\n__exception__\n${text}\n`));
    }
    if (this.cut) return;
    if (this.z) this.z.end(); else this.res.end();
  }
}

async function handleQuery(req, res, url, body) {
  const params = url.searchParams;
  const queryId = params.get('query_id') || crypto.randomUUID();
  const format = params.get('default_format') || 'TabSeparated';
  const answer = new Answer(req, res, params, queryId, format);
  try {
    const user = authenticate(req, params);
    let sql = params.get('query') || '';
    if (body.length) sql = sql ? `${sql}\n${body}` : body;
    if (sql.trim() === '') throw new ChError(62, 'Code: 62. DB::Exception: Empty query. (SYNTAX_ERROR)');
    const kill = KILL_RE.exec(sql);
    if (kill) { await answer.write(await runKill(sql, format, kill)); await answer.finish(); return; }
    await withSession(async (s) => {
      if (params.has('database')) {
        const db = params.get('database');
        const r = await s.queryAsync(`SELECT count() FROM system.databases WHERE name = ${sqlString(db)}`, { format: 'TabSeparated' });
        if (r.text().trim() === '0') throw new ChError(81, `Code: 81. DB::Exception: Database ${sqlIdent(db)} does not exist. (UNKNOWN_DATABASE)`);
        await s.queryAsync(`USE ${sqlIdent(db)}`);
      }
      // The engine has no per-query id: the client's id travels as log_comment,
      // which system.processes shows. It goes first, before readonly forbids SET.
      await s.queryAsync(`SET log_comment = ${sqlString(queryId)}`);
      for (const [name, value] of Object.entries(user.settings)) {
        if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) throw new ChError(115, `Code: 115. DB::Exception: Unknown setting ${name}. (UNKNOWN_SETTING)`);
        await s.queryAsync(`SET ${name} = ${settingValue(String(value))}`);
      }
      if (user.readonly) await s.queryAsync(`SET readonly = ${user.readonly}`);
      for (const [name, value] of params) {
        if (RESERVED.has(name)) continue;
        if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) throw new ChError(115, `Code: 115. DB::Exception: Unknown setting ${name}. (UNKNOWN_SETTING)`);
        await s.queryAsync(`SET ${name} = ${settingValue(value)}`);
      }
      const cancelOnClose = params.get('cancel_http_readonly_queries_on_client_close') === '1' && Number(params.get('readonly') || user.readonly) > 0;
      let finished = false;
      res.on('close', () => {
        if (!finished && cancelOnClose) {
          withSession((k) => k.queryAsync(`KILL QUERY WHERE Settings['log_comment'] = ${sqlString(queryId)} ASYNC`))
            .then(() => control.kills.push({ query_id: queryId, mode: 'client_close', matched: 1 }), () => {});
        }
      });
      const word = leadingWord(sql);
      if (word === 'SELECT' || word === 'WITH') {
        const stream = s.queryStream(sql, { format });
        res.on('close', () => { if (!finished) stream.cancel(); });
        // The engine repeats a format's header in every streamed chunk; the server
        // writes it once.
        const written = (/FORMAT\s+(\w+)\s*;?\s*$/i.exec(sql) || [null, format])[1];
        const headerLines = /WithNamesAndTypes$/i.test(written) ? 2 : /WithNames$/i.test(written) ? 1 : 0;
        let first = true;
        for await (const chunk of stream) {
          if (answer.closed) break;
          let bytes = Buffer.from(chunk.raw());
          if (!first && headerLines > 0) {
            let at = 0;
            for (let i = 0; i < headerLines && at >= 0; i++) at = bytes.indexOf(10, at) + 1 || -1;
            bytes = at > 0 ? bytes.subarray(at) : Buffer.alloc(0);
          }
          first = false;
          await answer.write(bytes);
        }
      } else if (word === 'INSERT') {
        const r = await chdbNative.InsertRawAsyncConnection(s.connection, sql, Buffer.from('\n'), false);
        answer.extraHeaders['X-ClickHouse-Summary'] = summary(r.rowsWritten, r.bytesWritten, r.elapsed);
      } else {
        const r = await s.queryAsync(sql, { format });
        answer.extraHeaders['X-ClickHouse-Summary'] = summary(0, 0, r.elapsed);
        await answer.write(Buffer.from(r.bytes()));
      }
      finished = true;
    });
    await answer.finish();
  } catch (e) {
    await answer.fail(e);
  }
}

function requestHandler(req, res) {
  const url = new URL(req.url, 'http://localhost');
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let body = Buffer.concat(chunks);
    if (opts.control && url.pathname.startsWith('/__control/')) return handleControl(req, res, url, body);
    control.requests.push({ method: req.method, url: req.url, headers: req.headers });
    if (req.method === 'GET' && (url.pathname === '/ping' || (url.pathname === '/' && !url.searchParams.has('query')))) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=UTF-8' });
      res.end('Ok.\n');
      return;
    }
    if (/gzip/i.test(req.headers['content-encoding'] || '')) body = zlib.gunzipSync(body);
    handleQuery(req, res, url, body.toString('utf8')).catch((e) => {
      if (!res.headersSent) { res.writeHead(500); }
      res.end(String(e && e.message));
    });
  });
}

function handleControl(req, res, url, body) {
  const reply = (value) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value)); };
  if (url.pathname === '/__control/fault') { control.fault = JSON.parse(body.toString('utf8') || 'null'); return reply({ ok: true }); }
  if (url.pathname === '/__control/requests') return reply(control.requests);
  if (url.pathname === '/__control/kills') return reply(control.kills);
  if (url.pathname === '/__control/reset') { control.requests = []; control.kills = []; control.fault = null; return reply({ ok: true }); }
  res.writeHead(404); res.end('unknown control path\n');
}

function tlsMaterial(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const key = path.join(dir, 'server.key');
  const cert = path.join(dir, 'server.crt');
  if (!fs.existsSync(cert)) {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  }
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

async function main() {
  // Opening the engine once up front makes start-up errors visible before "listening".
  // That session stays open: the engine would shut down with its last session, and a
  // server keeps its state (stopped merges, mutations still to run) between requests.
  const engine = new Session(dataDir, { connectionArgs: opts.engineArgs });
  await engine.queryAsync('SELECT 1');
  const plain = http.createServer(requestHandler);
  plain.keepAliveTimeout = 10000;
  await new Promise((r) => plain.listen(opts.port, '127.0.0.1', r));
  let line = `listening ${plain.address().port}`;
  if (opts.tlsDir) {
    const secure = https.createServer(tlsMaterial(opts.tlsDir), requestHandler);
    await new Promise((r) => secure.listen(0, '127.0.0.1', r));
    line += ` ${secure.address().port}`;
  }
  process.stdout.write(line + '\n');
}

process.on('SIGTERM', () => process.exit(0));
main().catch((e) => { process.stderr.write(`clickhouse-http: ${e.stack || e}\n`); process.exit(1); });
