#!/usr/bin/env python3
"""Times exports and imports through the headless driver against the engines'
own clients. Started by bench/transfer.sh; starts its own PostgreSQL in a
temporary directory on a free loopback port and stops it (by its pid) at the end."""
import argparse, json, os, pwd, shutil, socket, subprocess, sys, tempfile, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def pg_bin():
    for v in ("15", "16", "14"):
        d = f"/usr/lib/postgresql/{v}/bin"
        if os.path.isdir(d): return d
    sys.exit("no PostgreSQL binaries")

def as_user(argv, user):
    return argv if user is None else ["runuser", "-u", user, "--"] + argv

def timed(argv, **kw):
    t = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - t

class Driver:
    """One driver process per measured run, under GNU time for its peak RSS."""
    def __init__(self, exe, home):
        self.exe, self.home = exe, home
    def run(self, calls):
        # The driver answers calls concurrently, so each call waits for the one before.
        stats = os.path.join(self.home, "time.txt")
        env = dict(os.environ, XDG_DATA_HOME=self.home)
        t = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", stats, self.exe], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        answers = {}
        for i, (c, a) in enumerate(calls):
            proc.stdin.write((json.dumps({"id": i + 1, "cmd": c, "args": a}) + "\n").encode())
            proc.stdin.flush()
            while i + 1 not in answers:
                line = proc.stdout.readline()
                if not line: break
                m = json.loads(line)
                if "id" in m and m["id"] is not None: answers[m["id"]] = m
        proc.stdin.close()
        proc.wait()
        elapsed = time.monotonic() - t
        for i in range(1, len(calls) + 1):
            if "err" in answers.get(i, {"err": "no answer"}): sys.exit(f"call {calls[i-1][0]} failed: {answers.get(i)}")
        return elapsed, int(open(stats).read().split()[-1])

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver"); ap.add_argument("--scale", type=int, default=10)
    args = ap.parse_args()
    exe = os.path.abspath(args.driver)
    work = tempfile.mkdtemp(prefix="qv-transfer-")
    user = "nobody" if os.geteuid() == 0 else None
    if user: shutil.chown(work, user)
    data, port, bins = os.path.join(work, "pg"), free_port(), pg_bin()
    subprocess.run(as_user([f"{bins}/initdb", "-D", data, "-U", "postgres", "--auth=trust"], user), check=True,
                   stdout=subprocess.DEVNULL)
    server = subprocess.Popen(as_user([f"{bins}/postgres", "-D", data, "-p", str(port), "-k", work,
                                       "-c", "listen_addresses=127.0.0.1"], user),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if subprocess.run([f"{bins}/pg_isready", "-h", "127.0.0.1", "-p", str(port)],
                              stdout=subprocess.DEVNULL).returncode == 0: break
            time.sleep(0.1)
        pg = ["-h", "127.0.0.1", "-p", str(port), "-U", "postgres"]
        subprocess.run([f"{bins}/pgbench", "-i", "-q", "-s", str(args.scale)] + pg + ["postgres"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rows = args.scale * 100000
        home = os.path.join(work, "home"); os.makedirs(home)
        if user: shutil.chown(home, user)
        driver = Driver(exe, home)
        config = {"type": "postgresql", "host": "127.0.0.1", "port": port, "database": "postgres",
                  "auth": {"type": "password", "username": "postgres", "password": ""}, "ssl": {"mode": "disable"}}
        create = ("connections_create", {"data": {"name": "bench", "type": "postgresql", "config": config}})
        env = dict(os.environ, XDG_DATA_HOME=home)
        out = subprocess.run([exe], input=(json.dumps({"id": 1, "cmd": create[0], "args": create[1]}) + "\n").encode(),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
        conn = json.loads(out.splitlines()[-1])["ok"]["id"]
        connect = ("connections_connect", {"id": conn})
        def export(fmt, path, limit=None):
            q = "SELECT * FROM pgbench_accounts" + (f" LIMIT {limit}" if limit else "")
            return ("exports_query", {"connectionId": conn, "query": q, "databaseName": "postgres", "format": fmt,
                                      "options": {"filePath": path}})
        base, _ = driver.run([connect])
        copy = timed([f"{bins}/psql", "-X", "-q"] + pg + ["-d", "postgres", "-c",
                     "COPY pgbench_accounts TO STDOUT CSV"])
        print(f"psql COPY TO STDOUT CSV ({rows} rows): {copy:.2f} s")
        for fmt, ext in (("csv", "csv"), ("json", "json"), ("sql", "sql"), ("excel", "xlsx")):
            path = os.path.join(work, f"out.{ext}")
            t, rss = driver.run([connect, export(fmt, path)])
            t -= base
            ratio = f", {t / copy:.2f}x COPY" if fmt == "csv" else ""
            print(f"driver {fmt} export ({rows} rows): {t:.2f} s{ratio}, peak RSS {rss / 1024:.0f} MiB")
            os.remove(path)
        for n in (100000, rows):
            path = os.path.join(work, "mem.csv")
            _, rss = driver.run([connect, export("csv", path, n)])
            print(f"driver peak RSS, CSV export of {n} rows: {rss / 1024:.0f} MiB")
            os.remove(path)

        # SQLite: the same rows in a file.
        lite = os.path.join(work, "bench.db")
        csv_path = os.path.join(work, "accounts.csv")
        with open(csv_path, "wb") as f:
            f.write(b"aid,bid,abalance,filler\n")
            f.write(subprocess.run([f"{bins}/psql", "-X", "-q"] + pg + ["-d", "postgres", "-c",
                                    "COPY pgbench_accounts TO STDOUT CSV"], check=True,
                                   stdout=subprocess.PIPE).stdout)
        schema = "CREATE TABLE accounts(aid INTEGER, bid INTEGER, abalance INTEGER, filler TEXT);"
        subprocess.run(["sqlite3", lite, schema, ".import --csv --skip 1 " + csv_path + " accounts"], check=True)
        subprocess.run(["sqlite3", lite, "CREATE TABLE empty_copy(aid INTEGER, bid INTEGER, abalance INTEGER, filler TEXT);"],
                       check=True)
        if user: shutil.chown(lite, user)
        cli = timed(["sqlite3", "-csv", lite, "SELECT * FROM accounts"])
        lite_create = ("connections_create", {"data": {"name": "lite", "type": "sqlite",
                                                       "config": {"type": "sqlite", "filePath": lite}}})
        out = subprocess.run([exe], input=(json.dumps({"id": 1, "cmd": lite_create[0], "args": lite_create[1]}) + "\n").encode(),
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
        lite_id = json.loads(out.splitlines()[-1])["ok"]["id"]
        lite_connect = ("connections_connect", {"id": lite_id})
        base, _ = driver.run([lite_connect])
        path = os.path.join(work, "lite.csv")
        t, rss = driver.run([lite_connect, ("exports_query", {"connectionId": lite_id, "query": "SELECT * FROM accounts",
                                                             "databaseName": "main", "format": "csv",
                                                             "options": {"filePath": path}})])
        t -= base
        print(f"sqlite3 -csv: {cli:.2f} s; driver CSV export: {t:.2f} s, {t / cli:.2f}x, peak RSS {rss / 1024:.0f} MiB")
        imp_cli = timed(["sqlite3", lite, ".import --csv --skip 1 " + csv_path + " empty_copy"])
        # Every statement of an import commits on its own: the default batches of
        # 1,000 rows pay one commit (and its fsyncs) per 1,000 rows; larger batches
        # are split into statements as large as SQLite's marker budget allows.
        for options in ({}, {"batchSize": 50000}):
            subprocess.run(["sqlite3", lite, "DELETE FROM empty_copy"], check=True)
            t, rss = driver.run([lite_connect, ("imports_from_csv", {"config": {
                "connectionId": lite_id, "tableName": "empty_copy", "filePath": csv_path, "format": "csv",
                "options": options}})])
            t -= base
            print(f"sqlite3 .import --csv: {imp_cli:.2f} s; driver CSV import {json.dumps(options)}: {t:.2f} s, "
                  f"{t / imp_cli:.2f}x, peak RSS {rss / 1024:.0f} MiB")
    finally:
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)

if __name__ == "__main__":
    main()
