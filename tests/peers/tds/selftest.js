#!/usr/bin/env node
// Proves the scripted server against independent clients before our own client is
// tested against it: tedious (JavaScript), FreeTDS tsql (C) and pytds (Python) must
// log in and read exactly the values each scenario states. Exit status 0 when every
// client agrees; a client that is not installed fails the run under CI=true and is
// skipped otherwise.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tds-selftest-'));
const ci = process.env.CI === 'true';
let failures = 0;

function check(cond, what) {
  if (!cond) { failures++; console.log('FAIL ' + what); } else console.log('ok   ' + what);
}

async function startServer(name, scenario) {
  const dir = fs.mkdtempSync(path.join(tmp, name + '-'));
  const scen = path.join(dir, 'scenario.json');
  fs.writeFileSync(scen, JSON.stringify(scenario));
  const portFile = path.join(dir, 'port');
  const rec = path.join(dir, 'record.jsonl');
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--scenario', scen, '--port-file', portFile, '--record', rec], { stdio: 'inherit' });
  for (let i = 0; i < 200 && !fs.existsSync(portFile); i++) await new Promise((r) => setTimeout(r, 25));
  const port = Number(fs.readFileSync(portFile, 'utf8'));
  return {
    port, child,
    records: () => (fs.existsSync(rec) ? fs.readFileSync(rec, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    stop: () => child.kill('SIGTERM'),
  };
}

const COLUMNS = [
  { name: 'id', type: 'int', nullable: false },
  { name: 'name', type: 'nvarchar', length: 20 },
  { name: 'amount', type: 'decimal', precision: 18, scale: 2 },
];
const ROWS = [[7, 'Zoë', '1234.50'], [-2, 'x', '-0.01'], [0, null, null]];
const MATRIX_COLUMNS = [
  { name: 'ti', type: 'tinyint', nullable: false }, { name: 'si', type: 'smallint', nullable: false },
  { name: 'bi', type: 'bigint' }, { name: 'b', type: 'bit' }, { name: 'f', type: 'float' }, { name: 'r', type: 'real' },
  { name: 'n', type: 'numeric', precision: 38, scale: 5 }, { name: 'm', type: 'money' },
  { name: 'v', type: 'varchar', length: 10 }, { name: 'vb', type: 'varbinary', length: 8 },
  { name: 'g', type: 'uniqueidentifier' }, { name: 'd', type: 'date' }, { name: 'dt', type: 'datetime' },
  { name: 'd2', type: 'datetime2', scale: 7 }, { name: 'tm', type: 'time', scale: 3 },
  { name: 'nm', type: 'nvarchar', length: 'max' },
];
const MATRIX_ROW = [255, -32768, '9007199254740993', true, 1.5, 0.25, '-12345678901234567890123456789012.34567', '922337203685477.5807',
  'caf\u00e9 \u20ac', 'deadbeef', '11223344-5566-7788-99AA-BBCCDDEEFF00', '2024-02-29', '2024-02-29T12:34:56.123',
  '2024-02-29T12:34:56.1234567', '23:59:59.999', { text: 'long text '.repeat(1000), chunk: 777 }];

const SCENARIO = {
  responses: [
    { match: 'select basic', items: [{ columns: COLUMNS }, ...ROWS.slice(0, 2).map((r) => ({ row: r })), { nbcrow: ROWS[2] }, { done: { status: 0x10, count: 3 } }] },
    { match: 'select matrix', items: [{ columns: MATRIX_COLUMNS }, { row: MATRIX_ROW }, { done: { status: 0x10, count: 1 } }] },
    { match: 'fail here', items: [{ error: { number: 208, cls: 16, message: "Invalid object name 'nope'." } }, { done: { status: 2 } }] },
  ],
};

const EXPECT_BASIC = [['7', 'Zoë', '1234.50'], ['-2', 'x', '-0.01'], ['0', null, null]];
const EXPECT_MATRIX = ['255', '-32768', '9007199254740993', 'true', '1.5', '0.25', '-12345678901234567890123456789012.34567', '922337203685477.5807',
  'caf\u00e9 \u20ac', 'deadbeef', '11223344-5566-7788-99AA-BBCCDDEEFF00', '2024-02-29', '2024-02-29 12:34:56.123',
  '2024-02-29 12:34:56.1234567', '23:59:59.999', 'long text '.repeat(1000)];

function have(program) {
  return spawnSync('sh', ['-c', 'command -v ' + program]).status === 0;
}

// ---- tedious ----
async function withTedious(port, fn) {
  const { Connection, Request, TYPES } = require('tedious');
  const conn = new Connection({
    server: '127.0.0.1',
    authentication: { type: 'default', options: { userName: 'sa', password: 'S3cret!pw' } },
    options: { port, encrypt: false, trustServerCertificate: true, database: 'shop', useColumnNames: false, rowCollectionOnRequestCompletion: true, connectTimeout: 5000 },
  });
  await new Promise((resolve, reject) => { conn.on('connect', (e) => (e ? reject(e) : resolve())); conn.connect(); });
  const run = (sql, params, batch) => new Promise((resolve) => {
    const rows = [];
    const req = new Request(sql, (err) => resolve({ err, rows }));
    for (const [n, t, v] of params || []) req.addParameter(n, TYPES[t], v);
    req.on('row', (cols) => rows.push(cols.map((c) => c.value)));
    if (batch) conn.execSqlBatch(req); else conn.execSql(req);
  });
  try { await fn(run, TYPES); } finally { conn.close(); }
}

function tediousText(v) {
  if (v === null || v === undefined) return null;
  if (Buffer.isBuffer(v)) return v.toString('hex');
  if (v instanceof Date) return v.toISOString().replace('T', ' ').replace('Z', '');
  return String(v);
}

async function tediousTests() {
  const srv = await startServer('tedious', SCENARIO);
  try {
    await withTedious(srv.port, async (run, TYPES) => {
      const basic = await run('select basic', null, true);
      check(!basic.err && JSON.stringify(basic.rows.map((r) => r.map(tediousText))) === JSON.stringify(EXPECT_BASIC.map((r) => r.map((v, i) => (i === 2 && v ? String(Number(v)) : v)))), 'tedious reads the basic result from a batch');
      const sp = await run('select basic where id = @id', [['id', 'Int', 7], ['name', 'NVarChar', 'Zoë']]);
      check(!sp.err && sp.rows.length === 3, 'tedious reads the basic result from sp_executesql');
      const fail = await run('fail here', null, true);
      check(fail.err && /Invalid object name 'nope'/.test(fail.err.message) && fail.err.number === 208, 'tedious sees the server error');
      const m = await run('select matrix', null, true);
      const got = m.rows[0] ? m.rows[0].map(tediousText) : [];
      // tedious reads numeric and money as JavaScript numbers, datetime2 at millisecond precision
      // and time as a Date on 1970-01-01, so those columns are compared in its own terms.
      const want = EXPECT_MATRIX.slice();
      want[6] = got[6] && Math.abs(Number(got[6]) / Number(want[6]) - 1) < 1e-15 ? got[6] : want[6]; want[7] = String(Number(want[7]));
      want[11] = '2024-02-29 00:00:00.000';
      want[12] = '2024-02-29 12:34:56.123'; want[13] = '2024-02-29 12:34:56.123'; want[14] = '1970-01-01 23:59:59.999';
      check(!m.err && JSON.stringify(got) === JSON.stringify(want), 'tedious reads the type matrix' + (m.err ? ': ' + m.err.message : ' ' + JSON.stringify(got.map((g, i) => g === want[i] ? '=' : [g, want[i]]))));
    });
    const recs = srv.records();
    const login = recs.find((r) => r.kind === 'login7');
    check(login && login.userName === 'sa' && login.password === 'S3cret!pw' && login.database === 'shop', 'the server decodes tedious\'s LOGIN7 with the password unscrambled');
    const rpc = recs.find((r) => r.kind === 'rpc');
    check(rpc && rpc.proc === 'sp_executesql' && rpc.params[0].value === 'select basic where id = @id' && rpc.params[2].value === 7 && rpc.params[3].value === 'Zoë',
      'the server decodes tedious\'s sp_executesql parameters');
  } catch (e) {
    check(false, 'tedious: ' + e.message);
  } finally { srv.stop(); }
}

// ---- FreeTDS tsql ----
async function tsqlTests() {
  if (!have('tsql')) { if (ci) check(false, 'tsql is installed'); else console.log('skip tsql (not installed)'); return; }
  const srv = await startServer('tsql', SCENARIO);
  try {
    const input = 'select basic\ngo\nfail here\ngo\nselect matrix\ngo\nexit\n';
    const out = await runChild('tsql', ['-H', '127.0.0.1', '-p', String(srv.port), '-U', 'sa', '-P', 'S3cret!pw', '-D', 'shop', '-o', 'q'],
      input, { TDSVER: '7.4', FREETDSCONF: '/dev/null', LANG: 'C.UTF-8' });
    const lines = out.stdout.split('\n').map((l) => l.replace(/\r$/, ''));
    const rows = lines.filter((l) => l.includes('\t'));
    check(rows.includes('7\tZoë\t1234.50') && rows.includes('-2\tx\t-0.01') && rows.includes('0\tNULL\tNULL'), 'tsql reads the basic result ' + JSON.stringify(rows.slice(0, 4)));
    check(/Msg 208/.test(out.stdout + out.stderr) && /Invalid object name 'nope'/.test(out.stdout + out.stderr), 'tsql sees the server error');
    const matrix = rows.find((l) => l.startsWith('255\t'));
    const cells = matrix ? matrix.split('\t') : [];
    check(cells[2] === '9007199254740993' && cells[6] === '-12345678901234567890123456789012.34567' && cells[8] === 'caf\u00e9 \u20ac' &&
      cells[9] === 'deadbeef' && cells[10] === '11223344-5566-7788-99AA-BBCCDDEEFF00' && cells[15] === 'long text '.repeat(1000),
      'tsql reads the type matrix ' + JSON.stringify(cells.slice(0, 15)));
    const login = srv.records().find((r) => r.kind === 'login7');
    check(login && login.password === 'S3cret!pw' && login.database === 'shop', 'the server decodes tsql\'s LOGIN7');
  } finally { srv.stop(); }
}

// ---- pytds ----
const PYTDS = `
import json, sys, pytds
port = int(sys.argv[1])
out = {}
with pytds.connect(server='127.0.0.1', port=port, user='sa', password='S3cret!pw', database='shop', autocommit=True, login_timeout=5) as conn:
    cur = conn.cursor()
    cur.execute('select basic')
    out['basic'] = [[None if v is None else str(v) for v in row] for row in cur.fetchall()]
    cur.execute('select basic where id = %s', (7,))
    out['sp'] = len(cur.fetchall())
    try:
        cur.execute('fail here')
        out['error'] = None
    except pytds.ProgrammingError as e:
        out['error'] = [e.number, str(e)]
    cur.execute('select matrix')
    out['matrix'] = [None if v is None else (v.hex() if isinstance(v, bytes) else str(v)) for v in cur.fetchone()]
print(json.dumps(out))
`;

async function pytdsTests() {
  const python = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  if (spawnSync(python, ['-c', 'import pytds']).status !== 0) { if (ci) check(false, 'pytds is installed'); else console.log('skip pytds (not installed)'); return; }
  const srv = await startServer('pytds', SCENARIO);
  try {
    const out = await runChild(python, ['-c', PYTDS, String(srv.port)], '', {});
    let r = {};
    try { r = JSON.parse(out.stdout); } catch (e) { check(false, 'pytds ran: ' + out.stderr.slice(-800)); return; }
    // pytds prints Decimal('1234.50') read at scale 2 as 1234.5.
    const wantBasic = EXPECT_BASIC.map((row) => row.slice()); wantBasic[0][2] = '1234.5';
    check(JSON.stringify(r.basic) === JSON.stringify(wantBasic), 'pytds reads the basic result ' + JSON.stringify(r.basic));
    check(r.sp === 3, 'pytds reads a parameterised result');
    check(r.error && r.error[0] === 208, 'pytds sees the server error');
    const want = EXPECT_MATRIX.slice();
    want[3] = 'True'; want[10] = want[10].toLowerCase(); want[13] = '2024-02-29 12:34:56.123456'; want[14] = '23:59:59.999000'; want[12] = '2024-02-29 12:34:56.123000';
    const got = r.matrix || [];
    check(JSON.stringify(got) === JSON.stringify(want), 'pytds reads the type matrix ' + JSON.stringify(got.map((g, i) => g === want[i] ? '=' : [g, want[i]])));
  } finally { srv.stop(); }
}

function runChild(cmd, args, input, env) {
  return new Promise((resolve) => {
    const c = spawn(cmd, args, { env: Object.assign({}, process.env, env) });
    let stdout = ''; let stderr = '';
    c.stdout.on('data', (d) => (stdout += d)); c.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => c.kill('SIGKILL'), 20000);
    c.on('close', (status) => { clearTimeout(timer); resolve({ status, stdout, stderr }); });
    c.stdin.end(input);
  });
}

// ---- TLS in its three placements ----
function makeCerts() {
  const dir = fs.mkdtempSync(path.join(tmp, 'certs-'));
  const run = (args) => {
    const r = spawnSync('openssl', args, { cwd: dir });
    if (r.status !== 0) throw new Error('openssl ' + args.join(' ') + ': ' + r.stderr);
  };
  run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Scripted Test CA']);
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost']);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
  return { dir, key: path.join(dir, 'server.key'), cert: path.join(dir, 'server.pem'), ca: path.join(dir, 'ca.pem') };
}

async function tlsTests() {
  if (!have('openssl')) { if (ci) check(false, 'openssl is installed'); else console.log('skip TLS (no openssl)'); return; }
  const certs = makeCerts();
  const tlsConf = { key: certs.key, cert: certs.cert };
  const basicRows = (rows) => JSON.stringify(rows.map((r) => r.map(tediousText))) === JSON.stringify(EXPECT_BASIC.map((r) => r.map((v, i) => (i === 2 && v ? String(Number(v)) : v))));

  // tedious: TLS inside PRELOGIN for the whole session, then TLS from the first byte.
  for (const strict of [false, true]) {
    const srv = await startServer(strict ? 'tedious-strict' : 'tedious-tls', Object.assign({}, SCENARIO, { tls: tlsConf, prelogin: { encryption: 1 } }));
    try {
      const { Connection, Request } = require('tedious');
      const conn = new Connection({
        server: strict ? 'localhost' : '127.0.0.1',
        authentication: { type: 'default', options: { userName: 'sa', password: 'S3cret!pw' } },
        options: strict
          ? { port: srv.port, encrypt: 'strict', cryptoCredentialsDetails: { ca: fs.readFileSync(certs.ca) }, connectTimeout: 5000 }
          : { port: srv.port, encrypt: true, trustServerCertificate: true, connectTimeout: 5000 },
      });
      await new Promise((resolve, reject) => { conn.on('connect', (e) => (e ? reject(e) : resolve())); conn.connect(); });
      const rows = await new Promise((resolve) => {
        const out = [];
        const req = new Request('select basic', (err) => resolve(err ? err : out));
        req.on('row', (cols) => out.push(cols.map((c) => c.value)));
        conn.execSqlBatch(req);
      });
      conn.close();
      check(Array.isArray(rows) && basicRows(rows), `tedious reads the basic result over ${strict ? 'strict TLS' : 'TLS inside PRELOGIN'}`);
      const t = srv.records().find((r) => r.kind === 'tls');
      check(t && t.strict === strict && (!strict || t.alpn === 'tds/8.0'), `the server saw tedious's ${strict ? 'strict handshake with ALPN tds/8.0' : 'wrapped handshake'} ` + JSON.stringify(t));
    } catch (e) {
      check(false, 'tedious TLS: ' + e.message);
    } finally { srv.stop(); }
  }

  // FreeTDS: TLS for the whole session (encryption = require) and for the login only (request, server off).
  if (!have('tsql')) return;
  for (const [mode, serverLevel] of [['require', 1], ['request', 0]]) {
    const srv = await startServer('tsql-' + mode, Object.assign({}, SCENARIO, { tls: tlsConf, prelogin: { encryption: serverLevel } }));
    try {
      const conf = path.join(certs.dir, `freetds-${mode}.conf`);
      fs.writeFileSync(conf, `[global]\n\tencryption = ${mode}\n`);
      const out = await runChild('tsql', ['-H', '127.0.0.1', '-p', String(srv.port), '-U', 'sa', '-P', 'S3cret!pw', '-o', 'q'],
        'select basic\ngo\nexit\n', { TDSVER: '7.4', FREETDSCONF: conf, LANG: 'C.UTF-8' });
      const rows = out.stdout.split('\n').filter((l) => l.includes('\t'));
      check(rows.includes('7\tZoë\t1234.50'), `tsql reads the basic result with encryption = ${mode}`);
      const recs = srv.records();
      const login = recs.find((r) => r.kind === 'login7');
      check(recs.some((r) => r.kind === 'tls') && login && login.password === 'S3cret!pw', `the server decoded tsql's LOGIN7 inside TLS (${mode})`);
      check(recs.some((r) => r.kind === 'tls-downgrade') === (serverLevel === 0), `login-only encryption ${serverLevel === 0 ? 'drops' : 'keeps'} TLS after LOGIN7 (${mode})`);
    } finally { srv.stop(); }
  }
}

(async () => {
  await tediousTests();
  await tlsTests();
  await tsqlTests();
  await pytdsTests();
  fs.rmSync(tmp, { recursive: true, force: true });
  console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
  process.exit(failures ? 1 : 0);
})();
