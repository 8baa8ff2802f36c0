#!/usr/bin/env python3
"""By hand, never as a test: SQLite backups through the headless driver beside the
sqlite3 shell, and the MongoDB tools download beside curl + sha256sum.

- A SQLite file of about SIZE MiB (default 1024, and a tenth of it to show that
  the driver's memory does not grow with the file) is copied with `backups_start`
  (binary_copy) beside `sqlite3 src ".backup out"`, and dumped (sql_dump) beside
  `sqlite3 src .dump > out`.
- `cli_tools_download` of a DOWNLOAD MiB (default 200) archive served from a
  loopback HTTP server beside `curl -o` plus `sha256sum` of the same archive.

One run each, as the issue asks (ROUNDS=n for more; medians then). Peak memory:
the driver's VmHWM, each tool's `/usr/bin/time -f %M`. Everything lives in one
temporary folder, removed at the end; the HTTP server is stopped by its pid.

Usage: bench/sqlite_backups.py build/app/quorvelin-headless
The download row needs a driver that takes a test's download address and digest:
configure its tree with -DQV_HEADLESS_TEST_HOOKS=ON (test trees have it).
"""
import hashlib, http.server, io, json, os, shutil, statistics, subprocess, sys, tarfile, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sql_backups import Driver, timed_tool  # noqa: E402

ROUNDS = int(os.environ.get('ROUNDS', '1'))
SIZE_MIB = int(os.environ.get('SIZE', '1024'))
DOWNLOAD_MIB = int(os.environ.get('DOWNLOAD', '200'))


def make_db(path, mib):
    # ~420 bytes a row, random so that pages do not compress or repeat.
    rows = mib * 1024 * 1024 // 420
    subprocess.run(['sqlite3', path], input=(
        'PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;'
        'CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB, d INTEGER);'
        'CREATE INDEX t_d ON t(d);'
        f'WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {rows}) '
        'INSERT INTO t SELECT i, hex(randomblob(80)), random() / 7.0, randomblob(160), random() FROM s;'),
        text=True, check=True, stdout=subprocess.DEVNULL)
    return os.path.getsize(path)


def driver_hwm_growth(driver, base):
    return (driver.hwm_kib() - base) / 1024


def bench_sqlite(exe, tmp):
    for mib in (max(SIZE_MIB // 10, 1), SIZE_MIB):
        src = os.path.join(tmp, f'src{mib}.db')
        size = make_db(src, mib)
        home = os.path.join(tmp, f'home{mib}')
        os.makedirs(home)
        driver = Driver(exe, home)
        conn = driver.call('connections_create', {'data': {'name': 'bench', 'type': 'sqlite', 'config': {
            'type': 'sqlite', 'filePath': src}}})['id']
        base = driver.hwm_kib()
        for fmt, theirs in (('binary_copy', lambda out: ['sqlite3', src, f'.backup {out}']),
                            ('sql_dump', lambda out: ['sh', '-c', f'sqlite3 "{src}" .dump > "{out}"'])):
            ours_t, theirs_t, theirs_m = [], [], []
            for i in range(ROUNDS):
                out = os.path.join(tmp, f'ours-{fmt}-{i}')
                start = time.monotonic()
                r = driver.call('backups_start', {'config': {'connectionId': conn, 'outputPath': out,
                                                             'sqlite': {'format': fmt}}})
                ours_t.append(time.monotonic() - start)
                assert r['success'], r
                mine = os.path.join(tmp, f'theirs-{fmt}-{i}')
                secs, mem = timed_tool(theirs(mine))
                theirs_t.append(secs)
                theirs_m.append(mem)
                if fmt == 'binary_copy':
                    digests = {subprocess.run(['sqlite3', p, '.sha3sum'], capture_output=True, text=True,
                                              check=True).stdout for p in (src, out, mine)}
                    assert len(digests) == 1, 'a copy differs from its source'
                ours_size, theirs_size = os.path.getsize(out), os.path.getsize(mine)
                os.remove(out)
                os.remove(mine)
            o, t = statistics.median(ours_t), statistics.median(theirs_t)
            print(f'| SQLite {fmt}, {size / 2**20:.0f} MiB | {o:.2f} | {t:.2f} | {o / t:.2f} | '
                  f'+{driver_hwm_growth(driver, base):.1f} (VmHWM {driver.hwm_kib() / 1024:.0f}) | '
                  f'{statistics.median(theirs_m) / 1024:.0f} | ours {ours_size / 2**20:.0f} MiB, '
                  f'theirs {theirs_size / 2**20:.0f} MiB |', flush=True)
        driver.close()
        os.remove(src)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def bench_download(exe, tmp):
    www = os.path.join(tmp, 'www')
    os.makedirs(www)
    archive = os.path.join(www, 'mongodb-tools.tgz')
    # Random padding keeps the archive at its size after gzip.
    with tarfile.open(archive, 'w:gz', compresslevel=1) as tar:
        for name in ('mongodump', 'mongorestore'):
            body = f"#!/bin/sh\necho '{name} version: 100.9.5'\n".encode()
            info = tarfile.TarInfo(f'mongodb-database-tools-100.9.5/bin/{name}')
            info.size, info.mode = len(body), 0o755
            tar.addfile(info, io.BytesIO(body))
        pad = tarfile.TarInfo('mongodb-database-tools-100.9.5/lib/padding.bin')
        pad.size = DOWNLOAD_MIB * 2**20
        with open('/dev/urandom', 'rb') as rnd:
            tar.addfile(pad, io.BufferedReader(io.BytesIO(rnd.read(pad.size))))
    sha = hashlib.sha256(open(archive, 'rb').read()).hexdigest()
    handler = lambda *a, **k: Quiet(*a, directory=www, **k)
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f'http://127.0.0.1:{server.server_address[1]}/mongodb-tools.tgz'
    try:
        ours_t, theirs_t, theirs_m, hwm = [], [], [], 0
        for i in range(ROUNDS):
            home = os.path.join(tmp, f'dl{i}')
            os.makedirs(os.path.join(home, 'tmp'))
            os.environ.update(QUORVELIN_TEST_MONGODB_TOOLS_URL=url, QUORVELIN_TEST_MONGODB_TOOLS_SHA256=sha,
                              TMPDIR=os.path.join(home, 'tmp'))
            driver = Driver(exe, home)
            driver.call('settings_get', {'key': 'theme'})  # start-up is not the download's
            base = driver.hwm_kib()
            start = time.monotonic()
            driver.call('cli_tools_download', {'databaseType': 'mongodb'})
            ours_t.append(time.monotonic() - start)
            hwm = max(hwm, driver.hwm_kib() - base)
            found = driver.call('cli_tools_check_installed', {'databaseType': 'mongodb'})
            assert found and found.get('version') == '100.9.5', found
            driver.close()
            out = os.path.join(tmp, f'curl{i}.tgz')
            start = time.monotonic()
            s1, m1 = timed_tool(['curl', '-sS', '-o', out, url])
            s2, m2 = timed_tool(['sha256sum', out])
            theirs_t.append(time.monotonic() - start)
            theirs_m.append(max(m1, m2))
            os.remove(out)
            shutil.rmtree(home)
        o, t = statistics.median(ours_t), statistics.median(theirs_t)
        print(f'| cli_tools_download, {os.path.getsize(archive) / 2**20:.0f} MiB | {o:.2f} | {t:.2f} | {o / t:.2f} | '
              f'+{hwm / 1024:.1f} | {statistics.median(theirs_m) / 1024:.0f} | ours also unpacks and installs |',
              flush=True)
    finally:
        server.shutdown()
        server.server_close()


if __name__ == '__main__':
    exe = os.path.abspath(sys.argv[1])
    print(f'load before: {os.getloadavg()}; rounds {ROUNDS}')
    print('| Path | Ours s | Theirs s | Ratio | Ours memory growth MiB | Theirs peak MiB | Note |')
    print('|---|---:|---:|---:|---:|---:|---|')
    tmp = tempfile.mkdtemp(prefix='qv-bench-sqlite-')
    try:
        if os.environ.get('ONLY') in (None, '', 'sqlite'):
            bench_sqlite(exe, tmp)
        if os.environ.get('ONLY') in (None, '', 'download'):
            bench_download(exe, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f'load after: {os.getloadavg()}')
