#!/usr/bin/env python3
"""By hand, never as a test: a pgbench -s 10 database backed up through the
headless driver (`backups_start`, custom format) beside `pg_dump -Fc` alone, and
a sysbench 4 x 250,000 MariaDB database through the driver beside `mariadb-dump`
alone. Three runs each, medians; peak memory of the driver (VmHWM) and of the
tool alone (`/usr/bin/time -f %M`). Starts its own servers in a temporary folder
(as "nobody" when run as root) and stops them by their pid.

Usage: bench/sql_backups.py build/test/quorvelin-headless [pg|maria|both]
"""
import json, os, shutil, socket, statistics, subprocess, sys, tempfile, time

PG = '/usr/lib/postgresql/15/bin'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def as_nobody(argv):
    return (['runuser', '-u', 'nobody', '--'] + argv) if os.geteuid() == 0 else argv


def wait_for(check, what, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if check():
            return
        time.sleep(0.2)
    raise SystemExit(f'{what} did not come up')


class Driver:
    def __init__(self, exe, home):
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, 'xdg'), ASAN_OPTIONS='detect_leaks=0')
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, text=True)
        self.n = 0

    def call(self, cmd, args):
        self.n += 1
        self.p.stdin.write(json.dumps({'id': self.n, 'cmd': cmd, 'args': args}) + '\n')
        self.p.stdin.flush()
        while True:
            msg = json.loads(self.p.stdout.readline())
            if msg.get('id') == self.n:
                if 'err' in msg:
                    raise SystemExit(f'{cmd}: {msg["err"]}')
                return msg['ok']

    def hwm_kib(self):
        with open(f'/proc/{self.p.pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def timed_tool(argv, env=None):
    start = time.monotonic()
    r = subprocess.run(['/usr/bin/time', '-f', '%M'] + argv, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(r.stderr[-2000:])
    return time.monotonic() - start, int(r.stderr.strip().splitlines()[-1])


def report(name, driver_times, tool_times, driver_mem, tool_mem, base_mem):
    d, t = statistics.median(driver_times), statistics.median(tool_times)
    print(f'{name}: driver {d:.2f} s, tool alone {t:.2f} s, ratio {d / t:.2f}; driver VmHWM '
          f'{driver_mem / 1024:.0f} MiB ({base_mem / 1024:.0f} MiB before any job), '
          f'tool peak {statistics.median(tool_mem) / 1024:.0f} MiB')


def bench_pg(exe, tmp):
    data = os.path.join(tmp, 'pg')
    os.makedirs(data)
    with open(os.path.join(tmp, 'pw'), 'w') as f:
        f.write('bench-pw\n')
    for p in (tmp, data, os.path.join(tmp, 'pw')):
        shutil.chown(p, 'nobody') if os.geteuid() == 0 else None
    subprocess.run(as_nobody([f'{PG}/initdb', '-D', os.path.join(data, 'd'), '-U', 'app', f'--pwfile={tmp}/pw',
                              '--auth-host=scram-sha-256', '--auth-local=trust', '-N']), check=True, capture_output=True)
    port = free_port()
    server = subprocess.Popen(as_nobody([f'{PG}/postgres', '-D', os.path.join(data, 'd'), '-p', str(port), '-c',
                                         'listen_addresses=127.0.0.1', '-c', f'unix_socket_directories={data}', '-c',
                                         'fsync=off']), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run([f'{PG}/pg_isready', '-h', data, '-p', str(port)]).returncode == 0, 'postgres')
        env = dict(os.environ, PGPASSWORD='bench-pw')
        subprocess.run([f'{PG}/createdb', '-h', '127.0.0.1', '-p', str(port), '-U', 'app', 'bench'], env=env, check=True)
        subprocess.run([f'{PG}/pgbench', '-i', '-s', '10', '-q', '-h', '127.0.0.1', '-p', str(port), '-U', 'app',
                        'bench'], env=env, check=True, capture_output=True)
        driver = Driver(exe, tmp)
        conn = driver.call('connections_create', {'data': {'name': 'bench', 'type': 'postgresql', 'config': {
            'type': 'postgresql', 'host': '127.0.0.1', 'port': port, 'database': 'bench',
            'auth': {'type': 'password', 'username': 'app', 'password': 'bench-pw'}, 'ssl': {'mode': 'disable'}}}})['id']
        base = driver.hwm_kib()
        dt, tt, tm = [], [], []
        for i in range(3):
            out = os.path.join(tmp, f'd{i}.dump')
            start = time.monotonic()
            r = driver.call('backups_start', {'config': {'connectionId': conn, 'outputPath': out, 'serverMajor': 15}})
            assert r['success'], r
            dt.append(time.monotonic() - start)
            secs, mem = timed_tool([f'{PG}/pg_dump', '-Fc', '-f', os.path.join(tmp, f't{i}.dump'), '-h', '127.0.0.1',
                                    '-p', str(port), '-U', 'app', '-d', 'bench'], env)
            tt.append(secs)
            tm.append(mem)
        report('pgbench -s 10 custom backup', dt, tt, driver.hwm_kib(), tm, base)
        rt, pt, pm = [], [], []
        for i in range(3):
            for db in (f'r{i}', f'p{i}'):
                subprocess.run([f'{PG}/createdb', '-h', '127.0.0.1', '-p', str(port), '-U', 'app', db], env=env, check=True)
            start = time.monotonic()
            r = driver.call('restores_start', {'config': {'connectionId': conn, 'inputPath': os.path.join(tmp, 'd0.dump'),
                                                          'database': f'r{i}', 'serverMajor': 15}})
            assert r['success'], r
            rt.append(time.monotonic() - start)
            secs, mem = timed_tool([f'{PG}/pg_restore', '--single-transaction', '-h', '127.0.0.1', '-p', str(port), '-U',
                                    'app', '-d', f'p{i}', os.path.join(tmp, 'd0.dump')], env)
            pt.append(secs)
            pm.append(mem)
        report('pgbench -s 10 restore', rt, pt, driver.hwm_kib(), pm, base)
        driver.close()
    finally:
        server.terminate()
        server.wait(timeout=60)


def bench_maria(exe, tmp):
    data = os.path.join(tmp, 'maria')
    os.makedirs(os.path.join(data, 'tmp'))
    if os.geteuid() == 0:
        for p in (tmp, data, os.path.join(data, 'tmp')):
            shutil.chown(p, 'nobody')
    subprocess.run(as_nobody(['mariadb-install-db', '--no-defaults', f'--datadir={data}/d', '--skip-test-db',
                              '--auth-root-authentication-method=normal']), check=True, capture_output=True)
    port = free_port()
    sock = os.path.join(data, 's.sock')
    server = subprocess.Popen(as_nobody(['/usr/sbin/mariadbd', '--no-defaults', f'--datadir={data}/d',
                                         f'--tmpdir={data}/tmp', f'--socket={sock}', f'--port={port}',
                                         '--bind-address=127.0.0.1', '--innodb-flush-log-at-trx-commit=0',
                                         f'--pid-file={data}/p.pid']), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        sql = lambda text: subprocess.run(['mariadb', '--no-defaults', f'--socket={sock}', '-uroot', '-e', text],
                                          capture_output=True)
        wait_for(lambda: sql('SELECT 1').returncode == 0, 'mariadbd')
        sql("CREATE USER 'app'@'127.0.0.1' IDENTIFIED BY 'bench-pw'; GRANT ALL ON *.* TO 'app'@'127.0.0.1'; "
            "CREATE DATABASE sb")
        subprocess.run(['sysbench', 'oltp_read_write', '--db-driver=mysql', '--mysql-host=127.0.0.1',
                        f'--mysql-port={port}', '--mysql-user=app', '--mysql-password=bench-pw', '--mysql-db=sb',
                        '--tables=4', '--table-size=250000', 'prepare'], check=True, capture_output=True)
        driver = Driver(exe, tmp)
        conn = driver.call('connections_create', {'data': {'name': 'maria', 'type': 'mariadb', 'config': {
            'type': 'mariadb', 'host': '127.0.0.1', 'port': port, 'database': 'sb',
            'auth': {'type': 'password', 'username': 'app', 'password': 'bench-pw'}}}})['id']
        env = dict(os.environ, MYSQL_PWD='bench-pw')
        base = driver.hwm_kib()
        dt, tt, tm = [], [], []
        for i in range(3):
            start = time.monotonic()
            r = driver.call('backups_start', {'config': {'connectionId': conn, 'outputPath': os.path.join(tmp, f'd{i}.sql')}})
            assert r['success'], r
            dt.append(time.monotonic() - start)
            secs, mem = timed_tool(['/usr/bin/mariadb-dump', '--host=127.0.0.1', f'--port={port}', '--protocol=TCP',
                                    '--user=app', '--single-transaction', '--routines', '--triggers', 'sb',
                                    f'--result-file={tmp}/t{i}.sql'], env)
            tt.append(secs)
            tm.append(mem)
        report('sysbench 4 x 250,000 backup', dt, tt, driver.hwm_kib(), tm, base)
        rt, pt, pm = [], [], []
        for i in range(3):
            sql(f'CREATE DATABASE r{i}; CREATE DATABASE p{i}')
            start = time.monotonic()
            r = driver.call('restores_start', {'config': {'connectionId': conn, 'inputPath': os.path.join(tmp, 'd0.sql'),
                                                          'database': f'r{i}'}})
            assert r['success'], r
            rt.append(time.monotonic() - start)
            with open(os.path.join(tmp, 'd0.sql')) as f:
                start = time.monotonic()
                r = subprocess.run(['/usr/bin/time', '-f', '%M', '/usr/bin/mariadb', '--host=127.0.0.1', f'--port={port}',
                                    '--protocol=TCP', '--user=app', f'p{i}'], stdin=f, env=env, capture_output=True,
                                   text=True)
                pt.append(time.monotonic() - start)
                pm.append(int(r.stderr.strip().splitlines()[-1]))
        report('sysbench 4 x 250,000 restore', rt, pt, driver.hwm_kib(), pm, base)
        driver.close()
    finally:
        server.terminate()
        server.wait(timeout=60)


if __name__ == '__main__':
    exe = os.path.abspath(sys.argv[1])
    which = sys.argv[2] if len(sys.argv) > 2 else 'both'
    for name, fn in (('pg', bench_pg), ('maria', bench_maria)):
        if which in (name, 'both'):
            tmp = tempfile.mkdtemp(prefix='qv-bench-')
            try:
                fn(exe, tmp)
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
