#!/usr/bin/env node
// A scripted TDS 7.4 server, written from the public protocol documentation. It shares
// no code with the client under test: it encodes every response from a declarative
// scenario and decodes every request to JSON, so tests can assert on both sides.
//
//   node server.js --scenario FILE --port-file FILE --record FILE
//
// It listens on 127.0.0.1 at a free port (written to --port-file once listening) and
// serves every connection with the same scenario. Each request is recorded as one
// JSON line in --record. Scenario keys are described in README.md.
'use strict';

const net = require('net');
const tls = require('tls');
const fs = require('fs');
const { Duplex } = require('stream');
const codec = require('./tdscodec');

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const scenario = JSON.parse(fs.readFileSync(arg('--scenario'), 'utf8'));
const recordPath = arg('--record');
const portFile = arg('--port-file');
let connectionCount = 0;

function record(entry) {
  if (recordPath) fs.appendFileSync(recordPath, JSON.stringify(entry) + '\n');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Session {
  constructor(socket, id) {
    this.socket = socket;
    this.id = id;
    this.buf = Buffer.alloc(0);
    this.message = [];
    this.messageType = null;
    this.packetSize = 4096;
    this.requests = 0;
    this.attention = false;
    this.responding = false;
    this.closed = false;
    this.queue = [];
    socket.setNoDelay(true);
    this.sink = (b) => socket.write(b);
    this.route = (d) => this.onData(d);
    this.first = true;
    socket.on('data', (d) => this.route(d));
    socket.on('error', () => {});
    socket.on('close', () => { this.closed = true; });
  }

  onData(d) {
    if (this.first) {
      this.first = false;
      if (d[0] === 0x16) return this.startTls(d, true);
    }
    this.buf = Buffer.concat([this.buf, d]);
    if (this.preloginDone && !this.tlsStarted && !this.loggedIn && this.buf.length > 0 && this.buf[0] === 0x12) {
      const pending = this.buf;
      this.buf = Buffer.alloc(0);
      return this.startTls(pending, false);
    }
    while (this.buf.length >= 8) {
      const len = this.buf.readUInt16BE(2);
      if (len < 8) { record({ conn: this.id, kind: 'bad-packet', len }); this.socket.destroy(); return; }
      if (this.buf.length < len) return;
      const type = this.buf[0];
      const status = this.buf[1];
      const payload = this.buf.subarray(8, len);
      this.buf = this.buf.subarray(len);
      if (type === 6) {
        record({ conn: this.id, kind: 'attention' });
        this.attention = true;
        if (!this.responding) this.answerIdleAttention();
        continue;
      }
      if (this.messageType === null) this.messageType = type;
      this.message.push(Buffer.from(payload));
      if (status & 1) {
        const msg = Buffer.concat(this.message);
        const t = this.messageType;
        this.message = [];
        this.messageType = null;
        this.queue.push([t, msg]);
        this.pump();
      }
    }
  }

  async pump() {
    if (this.pumping) return;
    this.pumping = true;
    while (this.queue.length && !this.closed) {
      const [t, msg] = this.queue.shift();
      try {
        await this.handle(t, msg);
      } catch (e) {
        record({ conn: this.id, kind: 'fixture-error', message: String(e && e.stack || e) });
        this.socket.destroy();
      }
    }
    this.pumping = false;
  }

  // Sends one message cut into packets of this.packetSize (or the scenario's split size).
  write(type, payload, eom = true) {
    const max = (scenario.splitPayload || this.packetSize - 8);
    let off = 0;
    if (payload.length === 0 && eom) {
      this.sink(codec.packetHeader(type, 1, 8));
      return;
    }
    while (off < payload.length) {
      const n = Math.min(max, payload.length - off);
      const last = off + n >= payload.length;
      const hdr = codec.packetHeader(type, last && eom ? 1 : 0, n + 8);
      this.sink(Buffer.concat([hdr, payload.subarray(off, off + n)]));
      off += n;
    }
  }

  // TLS from the first byte (strict), or with handshake records wrapped in PRELOGIN
  // packets until the handshake is done (TDS 7.x).
  startTls(initial, strict) {
    const t = scenario.tls || {};
    this.tlsStarted = true;
    // Broken servers: answer the ClientHello with a packet that is no PRELOGIN packet,
    // or with a PRELOGIN header shorter than itself.
    if (t.answerHello === 'tabular') { this.socket.write(Buffer.concat([codec.packetHeader(4, 1, 9), Buffer.from([0xfd])])); return; }
    if (t.answerHello === 'short') { this.socket.write(Buffer.from('1201000700000000', 'hex')); return; }
    const socket = this.socket;
    const session = this;
    let inBuf = Buffer.alloc(0);
    let outWrapped = !strict;
    const wrapper = new Duplex({
      read() {},
      write(chunk, enc, cb) {
        if (!outWrapped) { socket.write(chunk); return cb(); }
        // Handshake, change-cipher-spec and alert records travel in one PRELOGIN packet;
        // application data goes out as it is.
        let i = 0; let wrapped = [];
        const flush = () => { if (wrapped.length) { const b = Buffer.concat(wrapped); socket.write(Buffer.concat([codec.packetHeader(0x12, 1, b.length + 8), b])); wrapped = []; } };
        while (i + 5 <= chunk.length) {
          const len = chunk.readUInt16BE(i + 3);
          const rec = chunk.subarray(i, i + 5 + len);
          if (chunk[i] === 0x17) { flush(); socket.write(rec); outWrapped = false; } else if (outWrapped) wrapped.push(rec); else socket.write(rec);
          i += 5 + len;
        }
        flush();
        cb();
      },
    });
    const feed = (d) => {
      if (strict) { wrapper.push(d); return; }
      inBuf = Buffer.concat([inBuf, d]);
      for (;;) {
        if (inBuf.length === 0) return;
        if (inBuf[0] === 0x12) {
          if (inBuf.length < 8) return;
          const len = inBuf.readUInt16BE(2);
          if (inBuf.length < len) return;
          wrapper.push(inBuf.subarray(8, len));
          inBuf = inBuf.subarray(len);
        } else {
          if (inBuf.length < 5) return;
          // The handshake is over once the client sends application data.
          if (inBuf[0] === 0x17) outWrapped = false;
          const len = inBuf.readUInt16BE(3) + 5;
          if (inBuf.length < len) return;
          wrapper.push(inBuf.subarray(0, len));
          inBuf = inBuf.subarray(len);
        }
      }
    };
    const options = {
      isServer: true,
      key: fs.readFileSync(t.key), cert: fs.readFileSync(t.cert),
      minVersion: t.minVersion || 'TLSv1.2', maxVersion: t.maxVersion || (strict ? 'TLSv1.3' : 'TLSv1.2'),
    };
    if (strict) options.ALPNProtocols = t.alpn || ['tds/8.0'];
    if (t.requestCert) { options.requestCert = true; options.rejectUnauthorized = true; options.ca = [fs.readFileSync(t.ca)]; }
    const secure = new tls.TLSSocket(wrapper, options);
    secure.on('secure', () => {
      record({ conn: session.id, kind: 'tls', strict, protocol: secure.getProtocol(), alpn: secure.alpnProtocol || null,
        servername: secure.servername || null, clientCert: !!(secure.getPeerCertificate() && secure.getPeerCertificate().subject) });
      if (strict) outWrapped = false;
    });
    secure.on('error', (e) => { record({ conn: session.id, kind: 'tls-error', message: String(e.message) }); socket.destroy(); });
    secure.on('data', (d) => session.onData(d));
    this.sink = (b) => secure.write(b);
    this.route = feed;
    feed(initial);
  }

  async handle(type, msg) {
    if (type === 0x12 && !this.loggedIn) return this.onPrelogin(msg);
    if (type === 0x10) return this.onLogin(msg);
    if (type === 0x01 || type === 0x03) return this.onRequest(type, msg);
    record({ conn: this.id, kind: 'unknown-message', type });
  }

  onPrelogin(msg) {
    const decoded = codec.decodePrelogin(msg);
    record({ conn: this.id, kind: 'prelogin', ...decoded });
    const p = scenario.prelogin || {};
    if (p.stall) return;
    if (p.close) { this.socket.destroy(); return; }
    let answer;
    if (p.rawHex !== undefined) answer = Buffer.from(p.rawHex, 'hex');
    else answer = codec.encodePrelogin({
      encryption: p.encryption === undefined ? 2 : p.encryption,
      instance: p.instance,
      threadIdLength: p.threadIdLength,
      extraToken: p.extraToken,
      version: p.version,
    });
    if (p.splitAt) {
      this.sink(Buffer.concat([codec.packetHeader(4, 0, p.splitAt + 8), answer.subarray(0, p.splitAt)]));
      this.sink(Buffer.concat([codec.packetHeader(4, 1, answer.length - p.splitAt + 8), answer.subarray(p.splitAt)]));
    } else {
      this.sink(Buffer.concat([codec.packetHeader(4, 1, answer.length + 8), answer]));
    }
    this.clientEncryption = decoded.encryption;
    this.serverEncryption = p.rawHex !== undefined ? -1 : (p.encryption === undefined ? 2 : p.encryption);
    this.preloginDone = true;
  }

  async onLogin(msg) {
    const login = codec.decodeLogin7(msg);
    record({ conn: this.id, kind: 'login7', ...login });
    if (this.tlsStarted && this.clientEncryption === 0 && this.serverEncryption === 0) {
      // Login-only encryption: from here on both sides talk in clear.
      this.sink = (b) => this.socket.write(b);
      this.route = (d) => this.onData(d);
      record({ conn: this.id, kind: 'tls-downgrade' });
    }
    const l = scenario.login || {};
    if (l.stall) return;
    if (l.close) { this.socket.destroy(); return; }
    const parts = [];
    if (l.error) {
      parts.push(codec.errorToken(Object.assign({ number: 18456, state: 1, cls: 14,
        message: `Login failed for user '${login.userName}'.`, server: 'scripted', proc: '', line: 1 }, l.error)));
    }
    if (l.routing) parts.push(codec.envRouting(l.routing.host, l.routing.port));
    if (!l.error) {
      parts.push(codec.envChange(1, l.database || login.database || 'master', 'master'));
      parts.push(codec.envCollation(l.collation || '0904d00034'));
      parts.push(codec.infoToken({ number: 5701, state: 2, cls: 0,
        message: `Changed database context to '${l.database || login.database || 'master'}'.`, server: 'scripted', proc: '', line: 1 }));
      parts.push(codec.loginAck(l.tdsVersion ? parseInt(l.tdsVersion, 16) : 0x74000004, l.progName || 'Scripted TDS'));
      const size = l.packetSize || login.packetSize || 4096;
      parts.push(codec.envChange(4, String(size), '4096'));
      if (!l.keepPacketSize) this.nextPacketSize = size;
    }
    if (l.rawHex) parts.push(Buffer.from(l.rawHex, 'hex'));
    if (!l.noDone) parts.push(codec.done(l.error ? 2 : 0, 0, 0));
    this.write(4, Buffer.concat(parts));
    if (this.nextPacketSize) this.packetSize = this.nextPacketSize;
    this.loggedIn = true;
  }

  answerIdleAttention() {
    const mode = scenario.attention || 'separate';
    if (mode === 'never') return;
    if (mode === 'close') { this.socket.destroy(); return; }
    this.attention = false;
    this.write(4, codec.done(0x20, 0, 0));
  }

  async onRequest(type, msg) {
    const req = type === 0x01 ? codec.decodeBatch(msg) : codec.decodeRpc(msg);
    req.conn = this.id;
    req.index = this.requests++;
    record(req);
    const text = req.kind === 'batch' ? req.sql : (req.params && req.params[0] && typeof req.params[0].value === 'string' ? req.params[0].value : req.proc);
    const rule = (scenario.responses || []).find((r) =>
      (r.match === undefined || text.includes(r.match)) && (r.proc === undefined || r.proc === req.proc));
    const items = rule ? rule.items : [{ done: { status: 0, count: 0 } }];
    this.responding = true;
    const mode = scenario.attention || 'separate';
    let pending = [];
    let sentSome = false;
    let meta = null;
    const flush = (eom) => {
      this.write(4, Buffer.concat(pending), eom);
      pending = [];
      sentSome = true;
    };
    let stopped = false;
    for (const item of items) {
      if (this.closed) return;
      if (this.attention) { stopped = true; break; }
      if (item.pause !== undefined) {
        if (pending.length) flush(false);
        await sleep(item.pause);
        continue;
      }
      if (item.stall) { if (pending.length) flush(false); this.stalled = true; return; }
      if (item.close) { if (pending.length) flush(false); this.socket.destroy(); return; }
      const r = codec.encodeItem(item, meta);
      if (r.meta !== undefined) meta = r.meta;
      pending.push(r.bytes);
    }
    this.responding = false;
    if (stopped || this.attention) {
      this.attention = false;
      if (mode === 'never') { if (pending.length) flush(false); return; }
      if (mode === 'close') { this.socket.destroy(); return; }
      if (mode === 'same') {
        pending.push(codec.done(0x20, 0, 0));
        flush(true);
        return;
      }
      // 'separate': end the cancelled response, then acknowledge in a message of its own;
      // 'late' does the same after a pause.
      pending.push(codec.done(0, 0, 0));
      flush(true);
      if (mode === 'late') await sleep(scenario.attentionDelay || 400);
      this.write(4, codec.done(0x20, 0, 0));
      return;
    }
    if (pending.length || !sentSome) flush(true);
    else this.write(4, Buffer.alloc(0), true);
  }
}

const server = net.createServer((socket) => new Session(socket, ++connectionCount));
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  if (portFile) fs.writeFileSync(portFile + '.tmp', String(port));
  if (portFile) fs.renameSync(portFile + '.tmp', portFile);
  else console.log(port);
});
process.on('SIGTERM', () => process.exit(0));
