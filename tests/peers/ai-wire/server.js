'use strict';
// A scripted HTTP server on raw sockets, so a test controls every byte of each
// answer: status, framing (length, chunked or close-delimited), where the body is
// split into writes (inside a UTF-8 character or between CR and LF too), delays,
// a close in the middle of the body, or a connection that is accepted and never
// answered. Every request is recorded as it arrived (method, path, query, headers
// in order, raw body).
//
// Control, on the same port: POST /__script {"responses": [...]} queues answers,
// GET /__requests lists the requests seen, POST /__reset clears both.
// A response: {match?: "/path-prefix", status, reason?, headers?: [[k, v]...],
//   body?: text, body_file?: path, framing?: "length"|"chunked"|"close",
//   split?: [offsets] | split_every?: n, delay_ms?: n (between writes),
//   close_after?: bytes (then drop the connection), hang?: true, repeat?: true}.
// --tls KEY CERT serves over TLS. Prints "listening PORT" once ready.
const net = require('net');
const tls = require('tls');
const fs = require('fs');

let queue = [];
let requests = [];
const sockets = new Set();

function parseHead(buf) {
  const end = buf.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
  const [method, target] = lines[0].split(' ');
  const headers = [];
  for (const line of lines.slice(1)) {
    const i = line.indexOf(':');
    headers.push([line.slice(0, i), line.slice(i + 1).trim()]);
  }
  const q = target.indexOf('?');
  return { method, path: q < 0 ? target : target.slice(0, q), query: q < 0 ? '' : target.slice(q + 1),
           headers, headEnd: end + 4 };
}

function header(headers, name) {
  const h = headers.find(([k]) => k.toLowerCase() === name);
  return h ? h[1] : undefined;
}

function cuts(total, r) {
  let points = [];
  if (r.split) points = r.split.filter((o) => o > 0 && o < total);
  else if (r.split_every) for (let o = r.split_every; o < total; o += r.split_every) points.push(o);
  points.sort((a, b) => a - b);
  const pieces = [];
  let at = 0;
  for (const p of points) { pieces.push([at, p]); at = p; }
  pieces.push([at, total]);
  return pieces;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function answer(sock, r) {
  if (r.hang) return;  // accepted, never answered
  const body = r.body_file ? fs.readFileSync(r.body_file) : Buffer.from(r.body || '', 'utf8');
  const framing = r.framing || 'length';
  let head = `HTTP/1.1 ${r.status || 200} ${r.reason || 'OK'}\r\n`;
  for (const [k, v] of r.headers || []) head += `${k}: ${v}\r\n`;
  if (framing === 'length') head += `Content-Length: ${r.length !== undefined ? r.length : body.length}\r\n`;
  if (framing === 'chunked') head += 'Transfer-Encoding: chunked\r\n';
  head += framing === 'close' ? 'Connection: close\r\n' : 'Connection: keep-alive\r\n';
  head += '\r\n';
  sock.write(head);
  let sent = 0;
  for (const [a, b] of cuts(body.length, r)) {
    if (r.delay_ms) await sleep(r.delay_ms);
    let piece = body.subarray(a, b);
    if (r.close_after !== undefined && sent + piece.length > r.close_after) {
      piece = piece.subarray(0, r.close_after - sent);
      if (framing === 'chunked' && piece.length) sock.write(piece.length.toString(16) + '\r\n' + '');
      sock.write(piece);
      sock.destroy();
      return;
    }
    if (framing === 'chunked') {
      if (piece.length) sock.write(Buffer.concat([Buffer.from(piece.length.toString(16) + '\r\n'), piece, Buffer.from('\r\n')]));
    } else {
      sock.write(piece);
    }
    sent += piece.length;
  }
  if (r.close_after !== undefined) { sock.destroy(); return; }
  if (framing === 'chunked') sock.write('0\r\n\r\n');
  if (framing === 'close') sock.end();
}

function control(req, body, sock) {
  let out = { ok: true };
  if (req.path === '/__script') queue = queue.concat(JSON.parse(body.toString('utf8')).responses);
  else if (req.path === '/__requests') out = requests;
  else if (req.path === '/__reset') { queue = []; requests = []; }
  const text = JSON.stringify(out);
  sock.write(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`);
}

function handle(sock) {
  sockets.add(sock);
  sock.on('close', () => sockets.delete(sock));
  sock.on('error', () => {});
  let buf = Buffer.alloc(0);
  sock.on('data', (data) => {
    buf = Buffer.concat([buf, data]);
    for (;;) {
      const req = parseHead(buf);
      if (!req) return;
      const te = header(req.headers, 'transfer-encoding');
      let body, used;
      if (te && te.toLowerCase() === 'chunked') {
        // Requests we send always carry a length; a chunked one is decoded simply.
        const parts = [];
        let at = req.headEnd;
        for (;;) {
          const nl = buf.indexOf('\r\n', at);
          if (nl < 0) return;
          const size = parseInt(buf.subarray(at, nl).toString(), 16);
          if (buf.length < nl + 2 + size + 2) return;
          if (size === 0) { used = nl + 4; break; }
          parts.push(buf.subarray(nl + 2, nl + 2 + size));
          at = nl + 2 + size + 2;
        }
        body = Buffer.concat(parts);
      } else {
        const len = parseInt(header(req.headers, 'content-length') || '0', 10);
        if (buf.length < req.headEnd + len) return;
        body = buf.subarray(req.headEnd, req.headEnd + len);
        used = req.headEnd + len;
      }
      buf = buf.subarray(used);
      if (req.path.startsWith('/__')) { control(req, body, sock); continue; }
      requests.push({ method: req.method, path: req.path, query: req.query, headers: req.headers,
                      body: body.toString('utf8') });
      const i = queue.findIndex((r) => !r.match || req.path.startsWith(r.match));
      if (i < 0) {
        const text = 'no scripted response for ' + req.path;
        sock.write(`HTTP/1.1 599 Unscripted\r\nContent-Length: ${text.length}\r\n\r\n${text}`);
        continue;
      }
      const r = queue[i];
      if (!r.repeat) queue.splice(i, 1);
      answer(sock, r).catch(() => sock.destroy());
    }
  });
}

// --tls KEY CERT serves the same over TLS.
const tlsAt = process.argv.indexOf('--tls');
const server = tlsAt > 0
  ? tls.createServer({ key: fs.readFileSync(process.argv[tlsAt + 1]), cert: fs.readFileSync(process.argv[tlsAt + 2]) }, handle)
  : net.createServer(handle);

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.on('SIGTERM', () => { for (const s of sockets) s.destroy(); server.close(() => process.exit(0)); });
