// Encoding and decoding for the scripted TDS server, written from the protocol
// documentation. Responses are built from JSON descriptions; requests are decoded
// into JSON records.
'use strict';

// ---------- small helpers ----------

function u8(v) { const b = Buffer.alloc(1); b.writeUInt8(v); return b; }
function u16(v) { const b = Buffer.alloc(2); b.writeUInt16LE(v); return b; }
function u32(v) { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; }
function i32(v) { const b = Buffer.alloc(4); b.writeInt32LE(v); return b; }
function u64(v) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; }
function ucs2(s) { return Buffer.from(s, 'utf16le'); }
function bVarchar(s) { const t = ucs2(s); return Buffer.concat([u8(t.length / 2), t]); }
function usVarchar(s) { const t = ucs2(s); return Buffer.concat([u16(t.length / 2), t]); }
function bVarbyte(b) { return Buffer.concat([u8(b.length), b]); }

function packetHeader(type, status, length) {
  const h = Buffer.alloc(8);
  h[0] = type; h[1] = status; h.writeUInt16BE(length, 2); h.writeUInt16BE(0, 4); h[6] = 1; h[7] = 0;
  return h;
}

// Windows-1252 differs from Latin-1 only in 0x80-0x9F.
const CP1252_HIGH = [0x20AC, null, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
  0x0160, 0x2039, 0x0152, null, 0x017D, null, null, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013,
  0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, null, 0x017E, 0x0178];
function cp1252Encode(s) {
  const out = [];
  for (const ch of s) {
    const c = ch.codePointAt(0);
    const hi = CP1252_HIGH.indexOf(c);
    if (hi >= 0) out.push(0x80 + hi);
    else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) out.push(c);
    else throw new Error('not in cp1252: ' + ch);
  }
  return Buffer.from(out);
}
function cp1252Decode(b) {
  let s = '';
  for (const x of b) s += (x >= 0x80 && x <= 0x9F) ? String.fromCodePoint(CP1252_HIGH[x - 0x80] || 0xFFFD) : String.fromCharCode(x);
  return s;
}

// ---------- PRELOGIN ----------

const PRELOGIN_NAMES = { 0: 'version', 1: 'encryption', 2: 'instopt', 3: 'threadid', 4: 'mars', 5: 'traceid', 6: 'fedauthrequired', 7: 'nonce' };

function decodePrelogin(msg) {
  const out = { options: [] };
  let i = 0;
  while (i < msg.length && msg[i] !== 0xFF) {
    const token = msg[i];
    const off = msg.readUInt16BE(i + 1);
    const len = msg.readUInt16BE(i + 3);
    const data = msg.subarray(off, off + len);
    const name = PRELOGIN_NAMES[token] || ('token' + token);
    out.options.push(name);
    if (token === 0) { out.version = data.readUInt32BE(0); out.build = data.readUInt16BE(4); }
    else if (token === 1) out.encryption = data[0];
    else if (token === 2) { const z = data.indexOf(0); out.instance = data.subarray(0, z < 0 ? data.length : z).toString('utf8'); }
    else if (token === 3) out.threadIdLength = len;
    else if (token === 4) out.mars = data[0];
    else if (token === 6) out.fedAuthRequired = data[0];
    i += 5;
  }
  out.terminated = msg[i] === 0xFF;
  out.length = msg.length;
  return out;
}

function encodePrelogin({ encryption, instance, threadIdLength, extraToken, version }) {
  const opts = [];
  const v = Buffer.alloc(6); v.writeUInt32BE(version === undefined ? 0x10000FA0 : version, 0); v.writeUInt16BE(0, 4);
  opts.push([0, v]);
  opts.push([1, u8(encryption)]);
  opts.push([2, instance === undefined ? u8(0) : Buffer.concat([Buffer.from(instance, 'utf8'), u8(0)])]);
  opts.push([3, Buffer.alloc(threadIdLength === undefined ? 4 : threadIdLength)]);
  opts.push([4, u8(0)]);
  if (extraToken !== undefined) opts.push([extraToken, u8(0)]);
  const headerLen = opts.length * 5 + 1;
  const heads = [];
  const datas = [];
  let off = headerLen;
  for (const [t, d] of opts) {
    const e = Buffer.alloc(5); e[0] = t; e.writeUInt16BE(off, 1); e.writeUInt16BE(d.length, 3);
    heads.push(e); datas.push(d); off += d.length;
  }
  return Buffer.concat([...heads, u8(0xFF), ...datas]);
}

// ---------- LOGIN7 ----------

function unscramble(b) {
  const out = Buffer.alloc(b.length);
  for (let i = 0; i < b.length; i++) { const x = b[i] ^ 0xA5; out[i] = ((x & 0x0F) << 4) | (x >> 4); }
  return out;
}

function decodeLogin7(msg) {
  const text = (pos, scrambled) => {
    const off = msg.readUInt16LE(pos); const len = msg.readUInt16LE(pos + 2);
    let b = msg.subarray(off, off + len * 2);
    if (scrambled) b = unscramble(b);
    return b.toString('utf16le');
  };
  return {
    length: msg.readUInt32LE(0),
    tdsVersion: msg.readUInt32LE(4).toString(16),
    packetSize: msg.readUInt32LE(8),
    optionFlags1: msg[24], optionFlags2: msg[25], typeFlags: msg[26], optionFlags3: msg[27],
    hostName: text(36), userName: text(40), password: text(44, true), appName: text(48),
    serverName: text(52), language: text(64), database: text(68),
    clientId: msg.subarray(72, 78).toString('hex'),
  };
}

// ---------- requests ----------

function skipAllHeaders(msg) {
  if (msg.length < 4) return 0;
  const total = msg.readUInt32LE(0);
  const headers = [];
  let i = 4;
  while (i < total) {
    const len = msg.readUInt32LE(i);
    const type = msg.readUInt16LE(i + 4);
    headers.push({ type, hex: msg.subarray(i + 6, i + len).toString('hex') });
    i += len;
  }
  return { end: total, headers, hex: msg.subarray(0, total).toString('hex') };
}

function decodeBatch(msg) {
  const h = skipAllHeaders(msg);
  return { kind: 'batch', allHeaders: h.hex, sql: msg.subarray(h.end).toString('utf16le') };
}

class Reader {
  constructor(b, pos = 0) { this.b = b; this.p = pos; }
  u8() { return this.b[this.p++]; }
  u16() { const v = this.b.readUInt16LE(this.p); this.p += 2; return v; }
  u32() { const v = this.b.readUInt32LE(this.p); this.p += 4; return v; }
  i32() { const v = this.b.readInt32LE(this.p); this.p += 4; return v; }
  u64() { const v = this.b.readBigUInt64LE(this.p); this.p += 8; return v; }
  bytes(n) { const v = this.b.subarray(this.p, this.p + n); this.p += n; return v; }
  bVarchar() { const n = this.u8(); return this.bytes(n * 2).toString('utf16le'); }
  usVarchar() { const n = this.u16(); return this.bytes(n * 2).toString('utf16le'); }
  done() { return this.p >= this.b.length; }
}

const PROC_IDS = { 10: 'sp_executesql', 11: 'sp_prepare', 12: 'sp_execute', 13: 'sp_prepexec', 15: 'sp_unprepare' };

function decodeRpc(msg) {
  const h = skipAllHeaders(msg);
  const r = new Reader(msg, h.end);
  const out = { kind: 'rpc', allHeaders: h.hex, params: [] };
  const nameLen = r.u16();
  if (nameLen === 0xFFFF) { const id = r.u16(); out.procId = id; out.proc = PROC_IDS[id] || ('proc#' + id); }
  else out.proc = r.bytes(nameLen * 2).toString('utf16le');
  out.optionFlags = r.u16();
  while (!r.done()) {
    const start = r.p;
    const name = r.bVarchar();
    const status = r.u8();
    const ti = readTypeInfo(r);
    const value = readValue(r, ti);
    out.params.push({ name, status, type: ti.name, typeInfo: ti.summary, value, hex: msg.subarray(start, r.p).toString('hex') });
  }
  return out;
}

// ---------- type information ----------

const FIXED = { 0x30: ['tinyint', 1], 0x32: ['bit', 1], 0x34: ['smallint', 2], 0x38: ['int', 4], 0x3A: ['smalldatetime', 4],
  0x3B: ['real', 4], 0x3C: ['money', 8], 0x3D: ['datetime', 8], 0x3E: ['float', 8], 0x7A: ['smallmoney', 4], 0x7F: ['bigint', 8], 0x1F: ['null', 0] };

function readCollation(r) { return r.bytes(5).toString('hex'); }

function readTypeInfo(r) {
  const t = r.u8();
  if (FIXED[t]) return { t, name: FIXED[t][0], fixed: FIXED[t][1], summary: FIXED[t][0] };
  switch (t) {
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: {
      const size = r.u8();
      const names = { 0x26: 'intn', 0x68: 'bitn', 0x6D: 'floatn', 0x6E: 'moneyn', 0x6F: 'datetimen', 0x24: 'uniqueidentifier' };
      return { t, name: names[t], size, summary: names[t] + '(' + size + ')' };
    }
    case 0x6A: case 0x6C: case 0x37: case 0x3F: {
      const size = r.u8(); const precision = r.u8(); const scale = r.u8();
      return { t, name: t === 0x6A || t === 0x37 ? 'decimal' : 'numeric', size, precision, scale, summary: `${t === 0x6A ? 'decimal' : 'numeric'}(${precision},${scale}) size ${size}` };
    }
    case 0x28: return { t, name: 'date', summary: 'date' };
    case 0x29: case 0x2A: case 0x2B: {
      const scale = r.u8();
      const name = { 0x29: 'time', 0x2A: 'datetime2', 0x2B: 'datetimeoffset' }[t];
      return { t, name, scale, summary: `${name}(${scale})` };
    }
    case 0xE7: case 0xEF: case 0xA7: case 0xAF: {
      const max = r.u16(); const collation = readCollation(r);
      const name = { 0xE7: 'nvarchar', 0xEF: 'nchar', 0xA7: 'varchar', 0xAF: 'char' }[t];
      return { t, name, max, collation, plp: max === 0xFFFF, summary: `${name}(${max === 0xFFFF ? 'max' : max}) ${collation}` };
    }
    case 0xA5: case 0xAD: {
      const max = r.u16();
      const name = t === 0xA5 ? 'varbinary' : 'binary';
      return { t, name, max, plp: max === 0xFFFF, summary: `${name}(${max === 0xFFFF ? 'max' : max})` };
    }
    case 0x62: { const max = r.u32(); return { t, name: 'sql_variant', max, summary: 'sql_variant' }; }
    case 0xF1: { const present = r.u8(); if (present) { r.bVarchar(); r.bVarchar(); r.usVarchar(); } return { t, name: 'xml', plp: true, summary: 'xml' }; }
    case 0xF3: {
      const db = r.bVarchar(); const schema = r.bVarchar(); const typeName = r.bVarchar();
      const count = r.u16();
      const columns = [];
      if (count !== 0xFFFF) {
        for (let i = 0; i < count; i++) {
          const userType = r.u32(); const flags = r.u16(); const ti = readTypeInfo(r); const name = r.bVarchar();
          columns.push({ userType, flags, ti, name });
        }
      }
      const options = [];
      for (;;) {
        const tok = r.u8();
        if (tok === 0) break;
        if (tok === 0x10) { const n = r.u16(); for (let i = 0; i < n; i++) r.u16(); options.push('order-unique'); }
        else if (tok === 0x11) { const n = r.u16(); for (let i = 0; i < n; i++) { r.u16(); r.u8(); } options.push('column-ordering'); }
        else throw new Error('unknown TVP option token ' + tok);
      }
      return { t, name: 'tvp', db, schema, typeName, columns, noMetadata: count === 0xFFFF, options,
        summary: `tvp ${schema}.${typeName} (${columns.map((c) => c.ti.summary).join(', ')})` };
    }
    default: throw new Error('unsupported type 0x' + t.toString(16));
  }
}

// ---------- values ----------

const DAY_MS = 86400000;
const EPOCH_0001 = Date.UTC(1, 0, 1) - (Date.UTC(1, 0, 1) - new Date('0001-01-01T00:00:00Z').getTime());

function daysFrom0001(dateText) {
  const [y, m, d] = dateText.split('-').map(Number);
  const dt = new Date(0); dt.setUTCFullYear(y, m - 1, d); dt.setUTCHours(0, 0, 0, 0);
  const base = new Date(0); base.setUTCFullYear(1, 0, 1); base.setUTCHours(0, 0, 0, 0);
  return Math.round((dt.getTime() - base.getTime()) / DAY_MS);
}
function dateFrom0001(days) {
  const base = new Date(0); base.setUTCFullYear(1, 0, 1); base.setUTCHours(0, 0, 0, 0);
  const dt = new Date(base.getTime() + days * DAY_MS);
  return String(dt.getUTCFullYear()).padStart(4, '0') + '-' + String(dt.getUTCMonth() + 1).padStart(2, '0') + '-' + String(dt.getUTCDate()).padStart(2, '0');
}
const DAYS_0001_TO_1900 = 693595;

// "12:34:56.1234567" at a scale -> units of 10^-scale seconds since midnight (BigInt)
function timeUnits(text, scale) {
  const [hms, frac = ''] = text.split('.');
  const [h, m, s] = hms.split(':').map(Number);
  const f = (frac + '0000000').slice(0, scale);
  return BigInt(h * 3600 + m * 60 + s) * 10n ** BigInt(scale) + BigInt(f || '0');
}
function timeText(units, scale) {
  const p = 10n ** BigInt(scale);
  const secs = Number(units / p);
  const frac = units % p;
  const hms = [Math.floor(secs / 3600), Math.floor(secs / 60) % 60, secs % 60].map((x) => String(x).padStart(2, '0')).join(':');
  return scale ? hms + '.' + String(frac).padStart(scale, '0') : hms;
}
function timeLength(scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }
function uintLE(v, n) { const b = Buffer.alloc(n); let x = BigInt(v); for (let i = 0; i < n; i++) { b[i] = Number(x & 0xFFn); x >>= 8n; } return b; }
function readUintLE(b) { let x = 0n; for (let i = b.length - 1; i >= 0; i--) x = (x << 8n) | BigInt(b[i]); return x; }

function decimalBytes(text, scale) {
  let neg = text.startsWith('-');
  const t = neg ? text.slice(1) : text;
  const [ip, fp = ''] = t.split('.');
  const digits = ip + (fp + '0'.repeat(scale)).slice(0, scale);
  return { neg, magnitude: BigInt(digits || '0') };
}
function decimalText(neg, magnitude, scale) {
  let s = magnitude.toString().padStart(scale + 1, '0');
  if (scale) s = s.slice(0, s.length - scale) + '.' + s.slice(s.length - scale);
  return (neg && magnitude !== 0n ? '-' : '') + s;
}
function decimalSize(precision) { return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17; }

function guidBytes(text) {
  const h = Buffer.from(text.replace(/-/g, ''), 'hex');
  return Buffer.concat([Buffer.from(h.subarray(0, 4)).reverse(), Buffer.from(h.subarray(4, 6)).reverse(), Buffer.from(h.subarray(6, 8)).reverse(), h.subarray(8)]);
}
function guidText(b) {
  const h = Buffer.concat([Buffer.from(b.subarray(0, 4)).reverse(), Buffer.from(b.subarray(4, 6)).reverse(), Buffer.from(b.subarray(6, 8)).reverse(), b.subarray(8)]).toString('hex').toUpperCase();
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function moneyBytes(text, size) {
  const { neg, magnitude } = decimalBytes(text, 4);
  let v = neg ? -magnitude : magnitude;
  if (size === 4) return i32(Number(v));
  const b = Buffer.alloc(8);
  const u = BigInt.asUintN(64, v);
  b.writeUInt32LE(Number(u >> 32n), 0); b.writeUInt32LE(Number(u & 0xFFFFFFFFn), 4);
  return b;
}
function moneyText(b) {
  let v;
  if (b.length === 4) v = BigInt(b.readInt32LE(0));
  else v = BigInt.asIntN(64, (BigInt(b.readUInt32LE(0)) << 32n) | BigInt(b.readUInt32LE(4)));
  return decimalText(v < 0n, v < 0n ? -v : v, 4);
}

function datetimeBytes(text, size) {
  const [d, t = '00:00:00'] = text.split(/[T ]/);
  const days = daysFrom0001(d) - DAYS_0001_TO_1900;
  if (size === 4) {
    const [h, m] = t.split(':').map(Number);
    return Buffer.concat([u16(days), u16(h * 60 + m)]);
  }
  const [hms, frac = ''] = t.split('.');
  const [h, m, s] = hms.split(':').map(Number);
  const ms = Number((frac + '000').slice(0, 3));
  const ticks = Math.round(((h * 3600 + m * 60 + s) * 1000 + ms) * 300 / 1000);
  return Buffer.concat([i32(days), u32(ticks)]);
}

// Text form of a datetime's 1/300-second ticks, as milliseconds rounded to 3 digits.
function datetimeText(b) {
  if (b.length === 4) {
    const days = b.readUInt16LE(0); const mins = b.readUInt16LE(2);
    return `${dateFrom0001(days + DAYS_0001_TO_1900)}T${String(Math.floor(mins / 60)).padStart(2, '0')}:${String(mins % 60).padStart(2, '0')}:00`;
  }
  const days = b.readInt32LE(0); const ticks = b.readUInt32LE(4);
  const ms = Math.round(ticks * 1000 / 300);
  const secs = Math.floor(ms / 1000);
  return `${dateFrom0001(days + DAYS_0001_TO_1900)}T${timeText(BigInt(secs) * 1000n + BigInt(ms % 1000), 3)}`;
}

function encodeText(col, s) {
  if (col.t === 0xA7 || col.t === 0xAF) return cp1252Encode(s);
  return ucs2(s);
}

function plp(bytes, chunks) {
  const parts = [u64(bytes.length)];
  const size = chunks || 8000;
  for (let i = 0; i < bytes.length; i += size) {
    const c = bytes.subarray(i, i + size);
    parts.push(u32(c.length), c);
  }
  parts.push(u32(0));
  return Buffer.concat(parts);
}
const PLP_NULL = Buffer.from('ffffffffffffffff', 'hex');

// Column description -> wire column (t, size, ...). Accepts friendly names.
function columnSpec(c) {
  const type = c.type;
  const fixed = { tinyint: 0x30, bit: 0x32, smallint: 0x34, int: 0x38, smalldatetime: 0x3A, real: 0x3B, money: 0x3C,
    datetime: 0x3D, float: 0x3E, smallmoney: 0x7A, bigint: 0x7F };
  if (fixed[type] !== undefined && !c.nullable) return { t: fixed[type], fixed: FIXED[fixed[type]][1] };
  const nullableOf = { tinyint: [0x26, 1], smallint: [0x26, 2], int: [0x26, 4], bigint: [0x26, 8], bit: [0x68, 1],
    real: [0x6D, 4], float: [0x6D, 8], smallmoney: [0x6E, 4], money: [0x6E, 8], smalldatetime: [0x6F, 4], datetime: [0x6F, 8] };
  if (nullableOf[type]) return { t: nullableOf[type][0], size: nullableOf[type][1] };
  switch (type) {
    case 'decimal': case 'numeric': {
      const precision = c.precision || 18; const scale = c.scale || 0;
      return { t: type === 'decimal' ? 0x6A : 0x6C, size: decimalSize(precision), precision, scale };
    }
    case 'uniqueidentifier': return { t: 0x24, size: 16 };
    case 'date': return { t: 0x28 };
    case 'time': return { t: 0x29, scale: c.scale === undefined ? 7 : c.scale };
    case 'datetime2': return { t: 0x2A, scale: c.scale === undefined ? 7 : c.scale };
    case 'datetimeoffset': return { t: 0x2B, scale: c.scale === undefined ? 7 : c.scale };
    case 'nvarchar': case 'nchar': case 'varchar': case 'char': {
      const t = { nvarchar: 0xE7, nchar: 0xEF, varchar: 0xA7, char: 0xAF }[type];
      const wide = t === 0xE7 || t === 0xEF;
      const max = c.length === 'max' ? 0xFFFF : (c.length || 50) * (wide ? 2 : 1);
      return { t, max, collation: c.collation || '0904d00034', plp: max === 0xFFFF };
    }
    case 'varbinary': case 'binary': {
      const max = c.length === 'max' ? 0xFFFF : (c.length || 50);
      return { t: type === 'varbinary' ? 0xA5 : 0xAD, max, plp: max === 0xFFFF };
    }
    default: throw new Error('unknown column type ' + type);
  }
}

function typeInfoBytes(s) {
  if (s.fixed !== undefined) return u8(s.t);
  switch (s.t) {
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: return Buffer.from([s.t, s.size]);
    case 0x6A: case 0x6C: return Buffer.from([s.t, s.size, s.precision, s.scale]);
    case 0x28: return u8(s.t);
    case 0x29: case 0x2A: case 0x2B: return Buffer.from([s.t, s.scale]);
    case 0xE7: case 0xEF: case 0xA7: case 0xAF: return Buffer.concat([u8(s.t), u16(s.max), Buffer.from(s.collation, 'hex')]);
    case 0xA5: case 0xAD: return Buffer.concat([u8(s.t), u16(s.max)]);
  }
  throw new Error('no type info for ' + s.t);
}

// The bytes of a fixed-width value, before any length prefix.
function fixedValueBytes(s, v, width) {
  switch (s.t) {
    case 0x30: return u8(v);
    case 0x32: case 0x68: return u8(v ? 1 : 0);
    case 0x34: { const b = Buffer.alloc(2); b.writeInt16LE(v); return b; }
    case 0x38: return i32(v);
    case 0x7F: { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); return b; }
    case 0x26: {
      if (width === 1) return u8(v);
      if (width === 2) { const b = Buffer.alloc(2); b.writeInt16LE(v); return b; }
      if (width === 4) return i32(v);
      const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(v)); return b;
    }
    case 0x3B: { const b = Buffer.alloc(4); b.writeFloatLE(v); return b; }
    case 0x3E: { const b = Buffer.alloc(8); b.writeDoubleLE(v); return b; }
    case 0x6D: { const b = Buffer.alloc(width); if (width === 4) b.writeFloatLE(v); else b.writeDoubleLE(v); return b; }
    case 0x3C: case 0x7A: case 0x6E: return moneyBytes(String(v), width);
    case 0x3D: case 0x3A: case 0x6F: return datetimeBytes(v, width);
  }
  throw new Error('no fixed value for ' + s.t);
}

function valueBytes(s, v) {
  if (s.fixed !== undefined) {
    if (v === null) throw new Error('fixed-width column cannot hold null');
    return fixedValueBytes(s, v, s.fixed);
  }
  if (v !== null && typeof v === 'object' && v.rawHex !== undefined) return Buffer.from(v.rawHex, 'hex');
  switch (s.t) {
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F:
      return v === null ? u8(0) : Buffer.concat([u8(s.size), fixedValueBytes(s, v, s.size)]);
    case 0x24: return v === null ? u8(0) : Buffer.concat([u8(16), guidBytes(v)]);
    case 0x6A: case 0x6C: {
      if (v === null) return u8(0);
      const { neg, magnitude } = decimalBytes(String(v), s.scale);
      return Buffer.concat([u8(s.size), u8(neg ? 0 : 1), uintLE(magnitude, s.size - 1)]);
    }
    case 0x28: return v === null ? u8(0) : Buffer.concat([u8(3), uintLE(daysFrom0001(v), 3)]);
    case 0x29: {
      if (v === null) return u8(0);
      const n = timeLength(s.scale);
      return Buffer.concat([u8(n), uintLE(timeUnits(v, s.scale), n)]);
    }
    case 0x2A: case 0x2B: {
      if (v === null) return u8(0);
      let text = v; let offsetMin = 0;
      if (s.t === 0x2B) {
        const m = /([+-])(\d\d):(\d\d)$/.exec(v);
        offsetMin = (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3]));
        text = v.slice(0, m.index);
      }
      const [d, t] = text.split('T');
      const n = timeLength(s.scale);
      // datetimeoffset carries UTC date and time plus the offset.
      let days = daysFrom0001(d); let units = timeUnits(t, s.scale);
      if (s.t === 0x2B) {
        const perMin = 60n * 10n ** BigInt(s.scale); const perDay = 1440n * perMin;
        units -= BigInt(offsetMin) * perMin;
        while (units < 0n) { units += perDay; days -= 1; }
        while (units >= perDay) { units -= perDay; days += 1; }
      }
      const parts = [u8(n + 3 + (s.t === 0x2B ? 2 : 0)), uintLE(units, n), uintLE(days, 3)];
      if (s.t === 0x2B) { const b = Buffer.alloc(2); b.writeInt16LE(offsetMin); parts.push(b); }
      return Buffer.concat(parts);
    }
    case 0xE7: case 0xEF: case 0xA7: case 0xAF: case 0xA5: case 0xAD: {
      const bin = s.t === 0xA5 || s.t === 0xAD;
      if (s.plp) {
        if (v === null) return PLP_NULL;
        const bytes = bin ? Buffer.from(v.hex !== undefined ? v.hex : v, 'hex') : encodeText(s, v.text !== undefined ? v.text : v);
        return plp(bytes, v.chunk);
      }
      if (v === null) return u16(0xFFFF);
      const bytes = bin ? Buffer.from(v.hex !== undefined ? v.hex : v, 'hex') : encodeText(s, v);
      return Buffer.concat([u16(bytes.length), bytes]);
    }
  }
  throw new Error('no value encoding for ' + s.t);
}

function isNullValue(s, v) { return v === null; }

// ---------- response tokens ----------

function colMetadata(columns) {
  const specs = columns.map(columnSpec);
  const parts = [u8(0x81), u16(columns.length)];
  columns.forEach((c, i) => {
    const flags = (c.nullable === false ? 0 : 1) | (c.identity ? 0x10 : 0) | (c.updatable === false ? 0 : 0x08);
    parts.push(u32(0), u16(flags), typeInfoBytes(specs[i]), bVarchar(c.name || ''));
  });
  return { bytes: Buffer.concat(parts), meta: specs };
}

function rowToken(meta, values) {
  return Buffer.concat([u8(0xD1), ...meta.map((s, i) => valueBytes(s, values[i]))]);
}

function nbcRowToken(meta, values) {
  const bitmap = Buffer.alloc(Math.ceil(meta.length / 8));
  const parts = [];
  meta.forEach((s, i) => {
    if (values[i] === null) bitmap[i >> 3] |= 1 << (i & 7);
    else parts.push(valueBytes(s, values[i]));
  });
  return Buffer.concat([u8(0xD2), bitmap, ...parts]);
}

function done(status, cmd, count, token = 0xFD) {
  return Buffer.concat([u8(token), u16(status), u16(cmd), u64(count)]);
}

function messageToken(token, e) {
  const body = Buffer.concat([i32(e.number), u8(e.state), u8(e.cls), usVarchar(e.message), bVarchar(e.server || ''), bVarchar(e.proc || ''), i32(e.line || 0)]);
  return Buffer.concat([u8(token), u16(body.length), body]);
}
function errorToken(e) { return messageToken(0xAA, e); }
function infoToken(e) { return messageToken(0xAB, e); }

function envChange(type, newValue, oldValue) {
  const body = Buffer.concat([u8(type), bVarchar(newValue), bVarchar(oldValue)]);
  return Buffer.concat([u8(0xE3), u16(body.length), body]);
}
function envCollation(hex) {
  const body = Buffer.concat([u8(7), bVarbyte(Buffer.from(hex, 'hex')), u8(0)]);
  return Buffer.concat([u8(0xE3), u16(body.length), body]);
}
function envRouting(host, port) {
  const value = Buffer.concat([u8(0), u16(port), usVarchar(host)]);
  const body = Buffer.concat([u8(20), u16(value.length), value, u16(0)]);
  return Buffer.concat([u8(0xE3), u16(body.length), body]);
}
function loginAck(version, progName) {
  const v = Buffer.alloc(4); v.writeUInt32BE(version >>> 0);
  const body = Buffer.concat([u8(1), v, bVarchar(progName), Buffer.from([16, 0, 0x0F, 0xA0])]);
  return Buffer.concat([u8(0xAD), u16(body.length), body]);
}

function returnValue(rv) {
  const s = columnSpec(rv.column);
  return Buffer.concat([u8(0xAC), u16(rv.ordinal || 0), bVarchar(rv.name || ''), u8(rv.status === undefined ? 1 : rv.status),
    u32(0), u16(1), typeInfoBytes(s), valueBytes(s, rv.value)]);
}

function encodeItem(item, meta) {
  if (item.columns) return colMetadata(item.columns);
  if (item.row) return { bytes: rowToken(meta, item.row) };
  if (item.nbcrow) return { bytes: nbcRowToken(meta, item.nbcrow) };
  if (item.repeat) {
    // Renders the same rows many times, once: for large results.
    const one = Buffer.concat(item.repeat.rows.map((r) => (item.repeat.nbc ? nbcRowToken : rowToken)(meta, r)));
    return { bytes: Buffer.concat(Array(item.repeat.times).fill(one)) };
  }
  if (item.done) return { bytes: done(item.done.status || 0, item.done.cmd || 0xC1, item.done.count || 0, 0xFD) };
  if (item.doneProc) return { bytes: done(item.doneProc.status || 0, item.doneProc.cmd || 0xE0, item.doneProc.count || 0, 0xFE) };
  if (item.doneInProc) return { bytes: done(item.doneInProc.status || 0, item.doneInProc.cmd || 0xC1, item.doneInProc.count || 0, 0xFF) };
  if (item.error) return { bytes: errorToken(Object.assign({ state: 1, cls: 16, server: 'scripted', proc: '', line: 1 }, item.error)) };
  if (item.info) return { bytes: infoToken(Object.assign({ state: 1, cls: 0, server: 'scripted', proc: '', line: 1 }, item.info)) };
  if (item.returnStatus !== undefined) return { bytes: Buffer.concat([u8(0x79), i32(item.returnStatus)]) };
  if (item.returnValue) return { bytes: returnValue(item.returnValue) };
  if (item.envChange) return { bytes: envChange(item.envChange.type, item.envChange.new, item.envChange.old || '') };
  if (item.rawHex !== undefined) return { bytes: Buffer.from(item.rawHex, 'hex') };
  throw new Error('unknown response item ' + JSON.stringify(item));
}

// ---------- values read back (RPC parameters, TVP cells) ----------

function readValue(r, ti) {
  if (ti.fixed !== undefined) return fixedValue(ti.t, r.bytes(ti.fixed));
  switch (ti.t) {
    case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: {
      const n = r.u8(); if (n === 0) return null;
      const b = r.bytes(n);
      if (ti.t === 0x26) return n === 8 ? b.readBigInt64LE(0).toString() : n === 4 ? b.readInt32LE(0) : n === 2 ? b.readInt16LE(0) : b[0];
      if (ti.t === 0x68) return b[0] !== 0;
      if (ti.t === 0x6D) return n === 4 ? b.readFloatLE(0) : b.readDoubleLE(0);
      if (ti.t === 0x6E) return moneyText(b);
      return datetimeText(b);
    }
    case 0x24: { const n = r.u8(); return n === 0 ? null : guidText(r.bytes(n)); }
    case 0x6A: case 0x6C: case 0x37: case 0x3F: {
      const n = r.u8(); if (n === 0) return null;
      const sign = r.u8(); const mag = readUintLE(r.bytes(n - 1));
      return decimalText(sign === 0, mag, ti.scale);
    }
    case 0x28: { const n = r.u8(); return n === 0 ? null : dateFrom0001(Number(readUintLE(r.bytes(3)))); }
    case 0x29: { const n = r.u8(); return n === 0 ? null : timeText(readUintLE(r.bytes(n)), ti.scale); }
    case 0x2A: case 0x2B: {
      const n = r.u8(); if (n === 0) return null;
      const tl = timeLength(ti.scale);
      const units = readUintLE(r.bytes(tl)); const days = Number(readUintLE(r.bytes(3)));
      let text = dateFrom0001(days) + 'T' + timeText(units, ti.scale);
      if (ti.t === 0x2B) { const off = r.bytes(2).readInt16LE(0); text += 'Z' + (off >= 0 ? '+' : '-') + Math.abs(off); }
      return text;
    }
    case 0xE7: case 0xEF: case 0xA7: case 0xAF: case 0xA5: case 0xAD: case 0xF1: {
      let bytes;
      if (ti.plp) {
        const total = r.u64();
        if (total === 0xFFFFFFFFFFFFFFFFn) return null;
        const parts = [];
        for (;;) { const n = r.u32(); if (n === 0) break; parts.push(r.bytes(n)); }
        bytes = Buffer.concat(parts);
      } else {
        const n = r.u16(); if (n === 0xFFFF) return null;
        bytes = r.bytes(n);
      }
      if (ti.t === 0xA5 || ti.t === 0xAD) return { hex: bytes.toString('hex') };
      if (ti.t === 0xA7 || ti.t === 0xAF) return cp1252Decode(bytes);
      return bytes.toString('utf16le');
    }
    case 0xF3: {
      const rows = [];
      for (;;) {
        const tok = r.u8();
        if (tok === 0) break;
        if (tok !== 1) throw new Error('bad TVP row token ' + tok);
        rows.push(ti.columns.map((c) => readValue(r, c.ti)));
      }
      return { rows };
    }
  }
  throw new Error('cannot read value of type 0x' + ti.t.toString(16));
}

function fixedValue(t, b) {
  switch (t) {
    case 0x30: return b[0];
    case 0x32: return b[0] !== 0;
    case 0x34: return b.readInt16LE(0);
    case 0x38: return b.readInt32LE(0);
    case 0x7F: return b.readBigInt64LE(0).toString();
    case 0x3B: return b.readFloatLE(0);
    case 0x3E: return b.readDoubleLE(0);
    case 0x3C: case 0x7A: return moneyText(b);
    case 0x3D: case 0x3A: return datetimeText(b);
    case 0x1F: return null;
  }
  throw new Error('fixed type ' + t);
}

module.exports = {
  packetHeader, decodePrelogin, encodePrelogin, decodeLogin7, decodeBatch, decodeRpc,
  errorToken, infoToken, envChange, envCollation, envRouting, loginAck, done, encodeItem,
  unscramble, cp1252Encode, cp1252Decode,
};
