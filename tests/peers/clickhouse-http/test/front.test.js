// Proves the front against independent clients before our provider relies on it:
// the official @clickhouse/client and curl.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createClient } = require('@clickhouse/client');

const SERVER = path.join(__dirname, '..', 'server.js');

function start(extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ch-front-'));
  const users = path.join(dir, 'users.json');
  fs.writeFileSync(users, JSON.stringify({ default: { password: '' }, alice: { password: 's3cret' }, ro: { password: 'r', readonly: 1 } }));
  const child = spawn(process.execPath, [SERVER, '--data', path.join(dir, 'data'), '--users', users, '--control',
    '--tls-dir', path.join(dir, 'tls'), ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+) (\d+)\n/.exec(out);
      if (m) resolve({ child, dir, port: Number(m[1]), tlsPort: Number(m[2]), url: `http://127.0.0.1:${m[1]}` });
    });
    child.on('exit', (code) => reject(new Error(`front exited ${code}`)));
  });
}
function stop(front) { front.child.kill('SIGTERM'); fs.rmSync(front.dir, { recursive: true, force: true }); }

// curl -i: status line, lower-cased headers and the body.
function curl(args) {
  const raw = execFileSync('curl', ['-s', '-i', ...args], { maxBuffer: 64 << 20 }).toString('latin1');
  const split = raw.indexOf('\r\n\r\n');
  const lines = raw.slice(0, split).split('\r\n');
  const headers = {};
  for (const l of lines.slice(1)) { const i = l.indexOf(':'); headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim(); }
  return { status: Number(lines[0].split(' ')[1]), headers, body: raw.slice(split + 4) };
}

test('official client', async (t) => {
  const front = await start();
  const client = createClient({ url: front.url, username: 'alice', password: 's3cret' });
  t.after(async () => { await client.close(); stop(front); });

  await t.test('ping and command', async () => {
    assert.strictEqual((await client.ping()).success, true);
    await client.command({ query: 'CREATE TABLE events (id UInt64, name String, score Nullable(Float64)) ENGINE = MergeTree ORDER BY id' });
  });
  await t.test('JSONEachRow insert and query', async () => {
    await client.insert({ table: 'events', values: [{ id: 1, name: 'a', score: 1.5 }, { id: 2, name: "b'c", score: null }], format: 'JSONEachRow' });
    const rows = await (await client.query({ query: 'SELECT id, name, score FROM events ORDER BY id', format: 'JSONEachRow' })).json();
    assert.deepStrictEqual(rows, [{ id: 1, name: 'a', score: 1.5 }, { id: 2, name: "b'c", score: null }]);
  });
  await t.test('JSONCompactEachRowWithNamesAndTypes', async () => {
    // 64-bit integers come unquoted from current engines: read the text, not doubles.
    const text = await (await client.query({ query: 'SELECT toUInt64(18446744073709551615) AS u, toDecimal128(1.5, 18) AS d', format: 'JSONCompactEachRowWithNamesAndTypes' })).text();
    assert.deepStrictEqual(text.trim().split('\n'), ['["u", "d"]', '["UInt64", "Decimal(38, 18)"]', '[18446744073709551615, 1.5]']);
  });
  for (const [name, query, code, type] of [
    ['unknown table', 'SELECT * FROM missing_table', '60', 'UNKNOWN_TABLE'],
    ['readonly user writes', null, '164', 'READONLY'],
    ['wrong password', null, '516', 'AUTHENTICATION_FAILED'],
  ]) {
    await t.test(`error ${code}: ${name}`, async () => {
      let c = client;
      if (code === '164') c = createClient({ url: front.url, username: 'ro', password: 'r' });
      if (code === '516') c = createClient({ url: front.url, username: 'alice', password: 'wrong' });
      try {
        await assert.rejects(c.command({ query: query || 'CREATE TABLE x (a Int8) ENGINE = Memory' }), (e) => {
          assert.strictEqual(e.code, code);
          assert.strictEqual(e.type, type);
          return true;
        });
      } finally { if (c !== client) await c.close(); }
    });
  }
});

test('curl', async (t) => {
  const front = await start(['--buffer', '64']);
  t.after(() => stop(front));
  const u = front.url;

  await t.test('ping, query id echo and settings from the URL', () => {
    assert.strictEqual(curl([`${u}/ping`]).body, 'Ok.\n');
    const r = curl([`${u}/?query_id=q%261&max_threads=3`, '--data-binary', "SELECT getSetting('max_threads'), getSetting('log_comment')"]);
    assert.strictEqual(r.status, 200);
    assert.strictEqual(r.headers['x-clickhouse-query-id'], 'q&1');
    assert.strictEqual(r.body, '3\tq&1\n');
  });
  await t.test('query parameter followed by the body, database and FORMAT clause', () => {
    curl([`${u}/`, '--data-binary', 'CREATE DATABASE logs']);
    const r = curl([`${u}/?database=logs&query=SELECT%20currentDatabase()%20AS%20d`, '--data-binary', 'FORMAT JSONEachRow']);
    assert.strictEqual(r.body, '{"d":"logs"}\n');
  });
  for (const [name, sql, params, status, code] of [
    ['syntax error', 'SELEC 1', '', 400, '62'],
    ['unknown table', 'SELECT * FROM nope', '', 404, '60'],
    ['unknown database', 'SELECT 1', 'database=nope', 404, '81'],
    ['timeout', 'SELECT sleep(2)', 'max_execution_time=1&timeout_before_checking_execution_speed=0', null, '159'],
    ['other', "SELECT throwIf(1, 'x')", '', 500, '395'],
  ]) {
    await t.test(`status for ${name}`, () => {
      const r = curl([`${u}/?${params}`, '--data-binary', sql]);
      if (status !== null) assert.strictEqual(r.status, status);
      else assert.ok(r.status === 408 || r.status === 500, String(r.status));
      assert.strictEqual(r.headers['x-clickhouse-exception-code'], code);
      assert.match(r.body, new RegExp(`^Code: ${code}\\. DB::Exception: `));
    });
  }
  await t.test('users: header, basic auth, parameters, wrong password', () => {
    const q = ['--data-binary', 'SELECT currentUser()'];
    assert.strictEqual(curl([`${u}/`, '-H', 'X-ClickHouse-User: alice', '-H', 'X-ClickHouse-Key: s3cret', ...q]).status, 200);
    assert.strictEqual(curl([`${u}/`, '-u', 'alice:s3cret', ...q]).status, 200);
    assert.strictEqual(curl([`${u}/?user=alice&password=s3cret`, ...q]).status, 200);
    const bad = curl([`${u}/`, '-u', 'alice:nope', ...q]);
    assert.strictEqual(bad.status, 403);
    assert.strictEqual(bad.headers['x-clickhouse-exception-code'], '516');
  });
  await t.test('readonly user refuses settings and writes', () => {
    const ro = ['-H', 'X-ClickHouse-User: ro', '-H', 'X-ClickHouse-Key: r'];
    const set = curl([`${u}/?readonly=2`, ...ro, '--data-binary', 'SELECT 1']);
    assert.strictEqual(set.status, 500);
    assert.match(set.body, /Code: 164\. DB::Exception: Cannot modify 'readonly' setting in readonly mode/);
    assert.strictEqual(curl([`${u}/`, ...ro, '--data-binary', 'SELECT 1']).body, '1\n');
    assert.match(curl([`${u}/`, ...ro, '--data-binary', 'CREATE TABLE t (a Int8) ENGINE = Memory']).body, /Code: 164\./);
  });
  await t.test('an INSERT says the rows it wrote in the summary header', () => {
    curl([`${u}/`, '--data-binary', 'CREATE TABLE counted (a UInt32) ENGINE = MergeTree ORDER BY a']);
    for (const [sql, rows] of [['INSERT INTO counted VALUES (1), (2), (3)', '3'],
      ['INSERT INTO counted SELECT number FROM numbers(5)', '5'], ['INSERT INTO counted FORMAT JSONEachRow {"a": 9}', '1']]) {
      const r = curl([`${u}/`, '--data-binary', sql]);
      assert.strictEqual(r.status, 200, r.body);
      assert.strictEqual(JSON.parse(r.headers['x-clickhouse-summary']).written_rows, rows, sql);
    }
    assert.strictEqual(curl([`${u}/`, '--data-binary', 'SELECT count() FROM counted']).body, '9\n');
    const ro = curl([`${u}/`, '-H', 'X-ClickHouse-User: ro', '-H', 'X-ClickHouse-Key: r', '--data-binary', 'INSERT INTO counted VALUES (4)']);
    assert.match(ro.body, /Code: 164\./);
    assert.strictEqual(curl([`${u}/`, '--data-binary', 'SELECT count() FROM counted']).body, '9\n');
  });
  await t.test('an error after the head went out lands in the body', () => {
    const r = curl([`${u}/?max_block_size=10`, '--data-binary', "SELECT throwIf(number = 5000, 'late') FROM numbers(10000)"]);
    assert.strictEqual(r.status, 200);
    assert.match(r.body, /\n__exception__\nCode: 395\. DB::Exception: .*late/);
  });
  await t.test('a streamed header is written once', () => {
    for (const format of ['JSONCompactEachRowWithNamesAndTypes', 'CSVWithNames']) {
      const r = curl([`${u}/?default_format=${format}`, '--data-binary', 'SELECT number AS n FROM numbers(300000)']);
      const lines = r.body.trimEnd().split('\n');
      const header = format === 'CSVWithNames' ? 1 : 2;
      assert.strictEqual(lines.length, 300000 + header, format);
      const names = format === 'CSVWithNames' ? '"n"' : '["n"]';
      assert.strictEqual(lines.filter((l) => l === names).length, 1, format);
    }
  });
  await t.test('gzip only when both sides ask', () => {
    const asked = curl(['--compressed', `${u}/?enable_http_compression=1`, '--data-binary', 'SELECT 42']);
    assert.strictEqual(asked.headers['content-encoding'], 'gzip');
    assert.strictEqual(asked.body, '42\n');
    assert.strictEqual(curl(['--compressed', `${u}/`, '--data-binary', 'SELECT 42']).headers['content-encoding'], undefined);
  });
  await t.test('HTTPS with the test certificate', () => {
    const r = curl(['--cacert', path.join(front.dir, 'tls', 'server.crt'), `https://127.0.0.1:${front.tlsPort}/`, '--data-binary', 'SELECT 7']);
    assert.strictEqual(r.body, '7\n');
  });
  await t.test('KILL QUERY SYNC stops a running query', async () => {
    const long = spawn('curl', ['-s', `${u}/?query_id=long%27one`, '--data-binary', 'SELECT sleepEachRow(0.5) FROM numbers(60) SETTINGS max_block_size = 1']);
    let out = '';
    long.stdout.on('data', (d) => { out += d; });
    const done = new Promise((r) => long.on('exit', r));
    await new Promise((r) => setTimeout(r, 800));
    const kill = curl([`${u}/?default_format=JSONEachRow`, '--data-binary', "KILL QUERY WHERE query_id = 'long\\'one' SYNC"]);
    assert.deepStrictEqual(JSON.parse(kill.body.trim()).kill_status, 'finished');
    await done;
    assert.match(out, /Code: 394\./);
    const left = curl([`${u}/`, '--data-binary', "SELECT count() FROM system.processes WHERE Settings['log_comment'] = 'long''one'"]);
    assert.strictEqual(left.body, '0\n');
  });
  await t.test('fault injection and the request log', () => {
    curl(['-X', 'POST', `${u}/__control/fault`, '--data-binary', '{"cut_at": 3}']);
    const cut = spawnSync('curl', ['-s', `${u}/`, '--data-binary', 'SELECT 123456'], { encoding: 'utf8' });
    assert.strictEqual(cut.stdout, '123');
    assert.notStrictEqual(cut.status, 0);
    const log = JSON.parse(curl([`${u}/__control/requests`]).body);
    assert.strictEqual(log.at(-1).url, '/');
  });
});
