// Real database servers for the journeys: each in its own temporary folder on a
// free loopback port, run as 'nobody' when the tests run as root, stopped by pid.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, tempDir, which } from './harness.js';

function runAs() {
  if (process.getuid() !== 0) return {};
  const uid = Number(spawnSync('id', ['-u', 'nobody'], { encoding: 'utf8' }).stdout.trim());
  const gid = Number(spawnSync('id', ['-g', 'nobody'], { encoding: 'utf8' }).stdout.trim());
  return { uid, gid };
}

function handOver(dir, user) {
  if (user.uid === undefined) return;
  spawnSync('chown', ['-R', `${user.uid}:${user.gid}`, dir]);
  // The folder sits in the shared temporary directory; 'nobody' must reach it.
  fs.chmodSync(dir, 0o755);
}

async function until(check, what, ms = 60000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A port found free may be taken by another socket before the server binds it, on a
// busy machine: a server that stops before it answers, saying so in its log, is started
// again on another port (three tries). Any other early stop fails with the server's log.
async function onFreePort(start) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    try {
      return await start(port);
    } catch (e) {
      if (!e.portTaken || attempt === 3) throw e;
    }
  }
}

async function untilReady(child, logFile, check, what) {
  await until(async () => {
    if (child.exitCode !== null || child.signalCode !== null) {
      let log = '';
      try { log = fs.readFileSync(logFile, 'utf8'); } catch { /* none written */ }
      const e = new Error(`${what} stopped before it was ready:\n${log.split('\n').slice(-15).join('\n')}`);
      e.portTaken = /Address already in use/.test(log);
      throw e;
    }
    return check();
  }, what);
}

function stopper(child, dir) {
  return async () => {
    if (child.exitCode === null && child.signalCode === null) {
      await new Promise((resolve) => {
        const timer = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 10000);
        child.once('exit', () => { clearTimeout(timer); resolve(); });
        try { process.kill(child.pid, 'SIGTERM'); } catch { clearTimeout(timer); resolve(); }
      });
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
}

export function postgresBin() {
  const root = '/usr/lib/postgresql';
  if (!fs.existsSync(root)) return null;
  const versions = fs.readdirSync(root).filter((v) => fs.existsSync(path.join(root, v, 'bin', 'postgres'))).sort((a, b) => Number(b) - Number(a));
  return versions.length ? path.join(root, versions[0], 'bin') : null;
}

/// initdb and postgres; `psql(sql)` runs SQL as the superuser through the server's socket.
export async function startPostgres(user = 'app', password = 'secret-pw') {
  const bin = postgresBin();
  if (!bin) throw new Error('PostgreSQL server binaries are needed');
  const dir = tempDir('qv-e2e-pg-');
  const who = runAs();
  fs.writeFileSync(path.join(dir, 'pw'), password + '\n');
  handOver(dir, who);
  const init = spawnSync(path.join(bin, 'initdb'), ['-D', path.join(dir, 'data'), '-U', user, `--pwfile=${path.join(dir, 'pw')}`,
    '--auth-local=trust', '--auth-host=scram-sha-256', '-E', 'UTF8', '--locale=C', '-N'], { ...who, encoding: 'utf8' });
  if (init.status !== 0) throw new Error(`initdb failed: ${init.stderr}`);
  const logFile = path.join(dir, 'postgres.log');
  const { port, child } = await onFreePort(async (port) => {
    const log = fs.openSync(logFile, 'w');
    const child = spawn(path.join(bin, 'postgres'), ['-D', path.join(dir, 'data'), '-p', String(port), '-c', 'listen_addresses=127.0.0.1',
      '-c', `unix_socket_directories=${dir}`, '-c', 'fsync=off', '-c', 'max_connections=40'], { ...who, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    await untilReady(child, logFile, () => spawnSync(path.join(bin, 'pg_isready'), ['-h', dir, '-p', String(port)]).status === 0, 'postgres');
    return { port, child };
  });
  const psql = (sql) => {
    const r = spawnSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', dir, '-p', String(port), '-U', user, '-d', 'postgres', '-tA', '-c', sql], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`psql: ${r.stderr}`);
    return r.stdout.trim();
  };
  return { port, user, password, database: 'postgres', psql, stop: stopper(child, dir) };
}

/// SQL in one database over TCP with the password, as the application itself connects;
/// fails the test on any error.
export function psqlOver(pg, database, sql, env = {}) {
  const r = spawnSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, '-d', database, '-tA', '-c', sql],
    { encoding: 'utf8', env: { ...process.env, PGPASSWORD: pg.password, ...env } });
  if (r.status !== 0) throw new Error(`psql in ${database}: ${r.stderr}`);
  return r.stdout.trim();
}

export function mariadbAvailable() {
  return !!which('mariadb-install-db') && (fs.existsSync('/usr/sbin/mariadbd') || !!which('mariadbd'));
}

/// mariadb-install-db and mariadbd with a password user `app` on 127.0.0.1.
export async function startMariadb(password = 'secret-pw') {
  const dir = tempDir('qv-e2e-maria-');
  const who = runAs();
  fs.mkdirSync(path.join(dir, 'tmp'));
  handOver(dir, who);
  const install = spawnSync('/usr/bin/env', [`TMPDIR=${path.join(dir, 'tmp')}`, which('mariadb-install-db'), '--no-defaults', `--datadir=${path.join(dir, 'data')}`,
    '--auth-root-authentication-method=normal', '--skip-test-db', '--skip-name-resolve'], { ...who, encoding: 'utf8' });
  if (install.status !== 0) throw new Error(`mariadb-install-db failed: ${install.stderr}`);
  const socket = path.join(dir, 'mysqld.sock');
  const server = fs.existsSync('/usr/sbin/mariadbd') ? '/usr/sbin/mariadbd' : which('mariadbd');
  const errLog = path.join(dir, 'err.log');
  const sql = (text, db) => {
    const r = spawnSync(which('mariadb') ?? which('mysql'), ['--no-defaults', `--socket=${socket}`, '-uroot', '-N', '-B', ...(db ? [db] : []), '-e', text], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`mariadb: ${r.stderr}`);
    return r.stdout.trim();
  };
  const { port, child } = await onFreePort(async (port) => {
    const child = spawn(server, ['--no-defaults', `--datadir=${path.join(dir, 'data')}`, `--tmpdir=${path.join(dir, 'tmp')}`, `--socket=${socket}`,
      `--pid-file=${path.join(dir, 'mysqld.pid')}`, `--log-error=${errLog}`, `--port=${port}`, '--bind-address=127.0.0.1',
      '--skip-name-resolve', '--innodb-buffer-pool-size=32M', '--innodb-flush-log-at-trx-commit=0', '--max-connections=40'], { ...who, stdio: 'ignore' });
    await untilReady(child, errLog, () => { try { sql('SELECT 1'); return true; } catch { return false; } }, 'mariadbd');
    return { port, child };
  });
  sql(`CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY '${password}'; GRANT ALL ON *.* TO 'app'@'127.0.0.1';`);
  return { port, user: 'app', password, sql, stop: stopper(child, dir) };
}

export function redisAvailable() {
  return !!which('redis-server') && !!which('redis-cli');
}

/// redis-server without persistence on a free loopback port; `cli(...args)` runs redis-cli against it.
export async function startRedis(extraArgs = []) {
  const dir = tempDir('qv-e2e-redis-');
  const logFile = path.join(dir, 'redis.log');
  let port;
  const cli = (...args) => {
    const r = spawnSync('redis-cli', ['-h', '127.0.0.1', '-p', String(port), '--no-raw', ...args], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`redis-cli: ${r.stderr}`);
    return r.stdout.trim();
  };
  const { child } = await onFreePort(async (p) => {
    port = p;
    const child = spawn(which('redis-server'), ['--port', String(p), '--bind', '127.0.0.1', '--dir', dir, '--save', '', '--appendonly', 'no',
      '--logfile', logFile, ...extraArgs], { stdio: ['ignore', 'ignore', 'ignore'] });
    // Its own log says it listens: a PONG alone could come from another server on the port.
    const listening = () => { try { return fs.readFileSync(logFile, 'utf8').includes('Ready to accept connections'); } catch { return false; } };
    await untilReady(child, logFile, () => { try { return listening() && cli('PING') === 'PONG'; } catch { return false; } }, 'redis-server');
    return { child };
  });
  return { port, cli, stop: stopper(child, dir) };
}

/// The MongoDB wire fixture on a free port, logging each command it is sent to `log`;
/// `stop()` waits for its exit, so its folder can go after.
export async function startMongoWire(log) {
  const server = path.resolve(import.meta.dirname, '../../mongo-wire/server.js');
  const child = spawn(process.execPath, [server, '--port', '0', '--log', log], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; const m = /listening (\d+)/.exec(out); if (m) resolve(Number(m[1])); });
    child.once('exit', () => reject(new Error('the wire fixture stopped')));
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    await new Promise((resolve) => { child.once('exit', resolve); process.kill(child.pid, 'SIGTERM'); });
  };
  return { port, stop };
}

const clickhouseFront = path.resolve(import.meta.dirname, '../../clickhouse-http');

/// Whether the ClickHouse front (the chdb engine behind our HTTP adapter) can start.
export function clickhouseAvailable() {
  return fs.existsSync(path.join(clickhouseFront, 'node_modules', 'chdb')) && !!which('curl');
}

/// The ClickHouse front on a free port with these users (name → {password, readonly,
/// settings}); `query(sql)` runs SQL as its default user and answers the trimmed text.
export async function startClickHouse(users) {
  const dir = tempDir('qv-e2e-ch-');
  fs.writeFileSync(path.join(dir, 'users.json'), JSON.stringify({ default: { password: '' }, ...users }));
  const child = spawn(process.execPath, [path.join(clickhouseFront, 'server.js'), '--data', path.join(dir, 'data'),
    '--users', path.join(dir, 'users.json')], { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => { out += d; const m = /listening (\d+)/.exec(out); if (m) resolve(Number(m[1])); });
    child.once('exit', () => reject(new Error('the ClickHouse front stopped')));
  });
  const query = (sql) => {
    const r = spawnSync('curl', ['-sS', '--fail-with-body', `http://127.0.0.1:${port}/`, '--data-binary', sql], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`ClickHouse front: ${r.stdout}${r.stderr}`);
    return r.stdout.trim();
  };
  return { port, query, stop: stopper(child, dir) };
}
