#!/usr/bin/env python3
"""By hand, never as a test: SQLite "Execute SQL" restores and busy page copies
through the headless driver, beside the sqlite3 shell.

- restore: a dump of about SIZE MiB (default 256) made by the driver's sql_dump is
  restored into a fresh file with `restores_start` (replaceDatabase false) beside
  `sqlite3 new.db < dump`.
- busy copy: a file of about SIZE MiB is copied with `backups_start` (binary_copy)
  while a second process commits a row every 50 ms, beside `sqlite3 src ".backup
  out"` under the same writer; each gets TIMEOUT seconds (default 60) and a run
  that does not finish is shown as such (the driver's job is then cancelled).

Peak memory: the driver's VmHWM growth over its peak before the job (the
sanitizer's quarantine kept small, so freed blocks do not count), each tool's
`/usr/bin/time -f %M`. Everything lives in one temporary folder, removed at the
end; the writer is stopped by its pid.

Usage: bench/sqlite_restore.py build/test/quorvelin-headless
"""
import json, os, shutil, subprocess, sys, tempfile, threading, time

SIZE_MIB = int(os.environ.get('SIZE', '256'))
TIMEOUT = float(os.environ.get('TIMEOUT', '60'))


class Driver:
    def __init__(self, exe, home):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, 'xdg'),
                   ASAN_OPTIONS='detect_leaks=0:quarantine_size_mb=4:thread_local_quarantine_size_kb=256')
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, text=True)
        self.n = 0
        self.answers = {}
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            msg = json.loads(line)
            if 'id' in msg:
                with self.lock:
                    self.answers[msg['id']] = msg
                    self.lock.notify_all()

    def send(self, cmd, args):
        self.n += 1
        self.p.stdin.write(json.dumps({'id': self.n, 'cmd': cmd, 'args': args}) + '\n')
        self.p.stdin.flush()
        return self.n

    def wait(self, i, timeout=None):
        with self.lock:
            if not self.lock.wait_for(lambda: i in self.answers, timeout):
                return None
            msg = self.answers.pop(i)
        if 'err' in msg:
            raise SystemExit(f'{msg["err"]}')
        return msg['ok']

    def call(self, cmd, args):
        return self.wait(self.send(cmd, args))

    def hwm_kib(self):
        with open(f'/proc/{self.p.pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def make_db(path, mib, mode='delete'):
    rows = mib * 1024 * 1024 // 420
    subprocess.run(['sqlite3', path], input=(
        f'PRAGMA journal_mode={mode}; PRAGMA synchronous=OFF;'
        'CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, d INTEGER);'
        'CREATE INDEX t_d ON t(d);'
        'CREATE TABLE w(seq INTEGER PRIMARY KEY);'
        f'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {rows}) '
        'INSERT INTO t SELECT i, hex(randomblob(180)), random() / 7.0, random() FROM s;'),
        text=True, check=True, stdout=subprocess.DEVNULL)


WRITER = '''
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], timeout=120, isolation_level=None)
seq = 0
while True:
    seq += 1
    c.execute("BEGIN IMMEDIATE"); c.execute("INSERT INTO w VALUES (?)", (seq,)); c.execute("COMMIT")
    time.sleep(0.05)
'''


def timed(argv, stdin=None, timeout=None):
    start = time.monotonic()
    try:
        r = subprocess.run(['/usr/bin/time', '-f', '%M'] + argv, stdin=stdin, capture_output=True, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, None
    return time.monotonic() - start, int(r.stderr.strip().splitlines()[-1]) / 1024


def main():
    exe = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix='qv-sqlite-restore-bench-')
    try:
        driver = Driver(exe, tmp)
        new_conn = lambda name, path: driver.call('connections_create', {'data': {
            'name': name, 'type': 'sqlite', 'config': {'type': 'sqlite', 'filePath': path}}})['id']

        # Execute SQL restore.
        src = os.path.join(tmp, 'src.db')
        make_db(src, SIZE_MIB)
        dump = os.path.join(tmp, 'dump.sql')
        assert driver.call('backups_start', {'config': {'connectionId': new_conn('src', src), 'outputPath': dump,
                                                        'sqlite': {'format': 'sql_dump'}}})['success']
        os.remove(src)
        ours = os.path.join(tmp, 'ours.db')
        conn = new_conn('ours', ours)
        base = driver.hwm_kib()
        start = time.monotonic()
        r = driver.call('restores_start', {'config': {'connectionId': conn, 'inputPath': dump,
                                                      'sqlite': {'replaceDatabase': False}}})
        ours_t = time.monotonic() - start
        growth = (driver.hwm_kib() - base) / 1024
        assert r['success'], r
        theirs = os.path.join(tmp, 'theirs.db')
        with open(dump) as f:
            tool_t, tool_m = timed(['sqlite3', theirs], stdin=f)
        print(f'restore of a {os.path.getsize(dump) / 2**20:.0f} MiB dump: driver {ours_t:.2f} s (VmHWM +{growth:.1f} MiB), '
              f'sqlite3 < dump {tool_t:.2f} s ({tool_m:.1f} MiB), ratio {ours_t / tool_t:.2f}')
        for p in (dump, ours, theirs):
            os.remove(p)

        # Busy page copy.
        busy = os.path.join(tmp, 'busy.db')
        make_db(busy, SIZE_MIB, 'wal')
        conn = new_conn('busy', busy)
        writer = subprocess.Popen([sys.executable, '-c', WRITER, busy])
        try:
            time.sleep(0.5)
            out = os.path.join(tmp, 'copy.db')
            base = driver.hwm_kib()
            start = time.monotonic()
            call = driver.send('backups_start', {'config': {'connectionId': conn, 'outputPath': out}})
            r = driver.wait(call, TIMEOUT)
            if r is None:
                driver.call('backups_cancel', {})
                driver.wait(call)
                ours = f'not done after {TIMEOUT:.0f} s'
            else:
                assert r['success'], r
                check = subprocess.run(['sqlite3', out, 'PRAGMA integrity_check'], capture_output=True, text=True).stdout
                ours = f'{time.monotonic() - start:.2f} s (VmHWM +{(driver.hwm_kib() - base) / 1024:.1f} MiB, {check.strip()})'
            tool_t, tool_m = timed(['sqlite3', busy, f'.backup {os.path.join(tmp, "tool.db")}'], timeout=TIMEOUT)
            tool = f'not done after {TIMEOUT:.0f} s' if tool_t is None else f'{tool_t:.2f} s ({tool_m:.1f} MiB)'
            print(f'copy of a {os.path.getsize(busy) / 2**20:.0f} MiB file written every 50 ms: driver {ours}; '
                  f'sqlite3 .backup {tool}')
        finally:
            writer.terminate()
            writer.wait()
        driver.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
