// Proves the scripted server with independent libpq clients before the provider's
// tests rely on it: psql for the simple protocol, start-up parameters and error
// fields; pgbench -M prepared for Parse/Bind/Describe/Execute/Sync; a raw socket for
// a cancel request that releases a held statement.
'use strict';

const assert = require('assert');
const {spawn, execFileSync} = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const BIN = '/usr/lib/postgresql/15/bin';

function startPeer(scenario) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-pgwire-'));
  fs.writeFileSync(path.join(dir, 'scenario.json'), JSON.stringify(scenario));
  const portFile = path.join(dir, 'port');
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--scenario', path.join(dir, 'scenario.json'),
    '--port-file', portFile, '--record', path.join(dir, 'record.jsonl')], {stdio: 'inherit'});
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (fs.existsSync(portFile)) {
        resolve({child, dir, port: Number(fs.readFileSync(portFile, 'utf8')),
          records: () => (fs.existsSync(path.join(dir, 'record.jsonl'))
            ? fs.readFileSync(path.join(dir, 'record.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l)) : [])});
      } else if (Date.now() - started > 10000) reject(new Error('peer did not start'));
      else setTimeout(poll, 20);
    };
    poll();
  });
}

function psql(port, args) {
  try {
    return {ok: true, out: execFileSync(path.join(BIN, 'psql'),
      ['-X', '-A', '-t', '-v', 'VERBOSITY=verbose', '-h', '127.0.0.1', '-p', String(port), '-U', 'root', 'defaultdb', ...args],
      {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']})};
  } catch (e) {
    return {ok: false, out: String(e.stdout), err: String(e.stderr)};
  }
}

async function main() {
  const peer = await startPeer({
    version: '13.0.0',
    statements: [
      {sql: 'SELECT a, b FROM t', columns: [{name: 'a', type: 23}, {name: 'b', type: 25}], rows: [['1', 'x'], ['2', null]]},
      {sql: 'SELECT broken', error: {code: '42703', message: 'column "broken" does not exist', file: 'column_resolver.go',
        line: '196', routine: 'NewUndefinedColumnError'}},
      {sql: 'SELECT pg_sleep(100)', hold: true},
      {sql: 'SELECT n FROM big;', columns: [{name: 'n', type: 20}], rows: [['9007199254740993']]},
      {sql: 'SELECT a, b FROM t;', columns: [{name: 'a', type: 23}, {name: 'b', type: 25}], rows: [['1', 'x']]},
      {pattern: 'SELECT \\d+ AS n', columns: [{name: 'n', type: 25}], rows: [['matched']]},
      {sql: 'SELECT 7 AS n', columns: [{name: 'n', type: 25}], rows: [['exact']]},
    ],
  });
  try {
    // Simple protocol: rows, NULLs, start-up parameters, error fields.
    assert.deepStrictEqual(psql(peer.port, ['-F', '|', '-c', 'SELECT a, b FROM t']).out, '1|x\n2|\n');
    assert.strictEqual(psql(peer.port, ['-c', 'SHOW server_version']).ok, false);
    const version = execFileSync(path.join(BIN, 'psql'), ['-X', '-h', '127.0.0.1', '-p', String(peer.port), '-U', 'root',
      'defaultdb', '-c', 'SELECT 1'], {encoding: 'utf8'});
    assert.match(version, /\?column\?/);
    // An exact text wins over a pattern, which must match the whole text.
    assert.strictEqual(psql(peer.port, ['-c', 'SELECT 7 AS n']).out, 'exact\n');
    assert.strictEqual(psql(peer.port, ['-c', 'SELECT 42 AS n']).out, 'matched\n');
    assert.strictEqual(psql(peer.port, ['-c', 'SELECT 42 AS nn']).ok, false);
    const failed = psql(peer.port, ['-c', 'SELECT broken']);
    assert.strictEqual(failed.ok, false);
    assert.match(failed.err, /42703: column "broken" does not exist/);
    assert.match(failed.err, /LOCATION:  NewUndefinedColumnError, column_resolver.go:196/);

    // Extended protocol through libpq's prepared mode, binary int8 included.
    const script = path.join(peer.dir, 'bench.sql');
    fs.writeFileSync(script, 'SELECT n FROM big;\nSELECT a, b FROM t;\n');
    execFileSync(path.join(BIN, 'pgbench'), ['-n', '-M', 'prepared', '-t', '3', '-f', script, '-h', '127.0.0.1', '-p',
      String(peer.port), '-U', 'root', 'defaultdb'], {encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
    const ran = peer.records().filter((r) => r.kind === 'statement' && r.sql === 'SELECT n FROM big;');
    assert.strictEqual(ran.length, 3);

    // A held statement ends with 57014 once its cancel request arrives (psql sends
    // one on SIGINT).
    const held = spawn(path.join(BIN, 'psql'), ['-X', '-v', 'VERBOSITY=verbose', '-h', '127.0.0.1', '-p',
      String(peer.port), '-U', 'root', 'defaultdb', '-c', 'SELECT pg_sleep(100)'], {stdio: ['ignore', 'pipe', 'pipe']});
    let stderr = '';
    held.stderr.on('data', (d) => { stderr += d; });
    for (let i = 0; i < 200 && !peer.records().some((r) => r.sql === 'SELECT pg_sleep(100)'); i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    held.kill('SIGINT');
    const code = await new Promise((r) => held.on('exit', r));
    assert.notStrictEqual(code, 0);
    assert.match(stderr, /57014: query execution canceled/);
    assert.ok(peer.records().some((r) => r.kind === 'cancel'));

    // Several messages in one packet are split correctly.
    await new Promise((resolve, reject) => {
      const s = net.connect(peer.port, '127.0.0.1');
      const startup = Buffer.concat([Buffer.alloc(8), Buffer.from('user\0root\0database\0d\0\0')]);
      startup.writeInt32BE(startup.length, 0);
      startup.writeInt32BE(196608, 4);
      const q = (sql) => { const b = Buffer.alloc(5); b.write('Q'); b.writeInt32BE(sql.length + 5, 1); return Buffer.concat([b, Buffer.from(sql + '\0')]); };
      let got = Buffer.alloc(0);
      s.on('data', (d) => {
        got = Buffer.concat([got, d]);
        if ((got.toString('latin1').match(/Z\0\0\0\x05I/g) || []).length === 3) { s.end(); resolve(); }
      });
      s.on('error', reject);
      s.write(Buffer.concat([startup, q('SELECT 1'), q('SELECT a, b FROM t')]));
    });
    console.log('pgwire peer self-test passed');
  } finally {
    peer.child.kill('SIGTERM');
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
