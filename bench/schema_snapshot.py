#!/usr/bin/env python3
"""What a whole-database schema snapshot costs the headless driver in time and memory.

  bench/schema_snapshot.py DRIVER [--base OTHER_DRIVER] [--sizes 1000,10000]
                           [--rounds 3] [--pg HOST:PORT:USER] [--no-pg] [--no-sqlite]

For each size, a SQLite file and a PostgreSQL database of that many tables (a key, a
unique column, a default, a foreign key to the previous table, an index; a view every
tenth table) are planted. Without --pg a PostgreSQL 15 server is started for the run
on 127.0.0.1 (initdb in a temporary folder, fsync off) and stopped at the end. For each
driver a fresh process connects, is warmed by one small call, and asks schemas_refresh
--rounds times; between rounds `pg_dump --schema-only` of the same database is timed.
Prints the median refresh time, the answer's size, idle RSS, the first call's peak
(VmHWM), the later calls' own peak over what the first left (VmHWM reset through
clear_refs after it) and the most RSS after any call. With --base both drivers' answers must be equal byte for
byte but for the time stamp. Run by hand; never a test."""
import argparse, os, re, shutil, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_store import Driver, plant_pg, plant_schema  # noqa: E402
from list_memory import raw_call, status  # noqa: E402

PG_BIN = "/usr/lib/postgresql/15/bin"
# Each driver's connection has an id of its own, and each snapshot its time.
STAMP = re.compile(rb'"lastUpdated":"[^"]*"|"connectionId":"[^"]*"')
os.environ.setdefault("PGDATABASE", "postgres")  # the planting's first psql names no database


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OwnServer:
    """A PostgreSQL server of this run only, stopped by its own data folder. As root
    it runs as nobody, as the tests' servers do."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qv-snapshot-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.as_user = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
        if self.as_user:
            shutil.chown(self.dir, "nobody")
        subprocess.run(self.as_user + [f"{PG_BIN}/initdb", "-D", self.data, "-U", "bench", "-A", "trust"],
                       check=True, stdout=subprocess.DEVNULL)
        opts = f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off " \
               "-c max_locks_per_transaction=256"
        subprocess.run(self.as_user + [f"{PG_BIN}/pg_ctl", "-D", self.data, "-o", opts, "-w", "-l",
                        os.path.join(self.dir, "log"), "start"], check=True, stdout=subprocess.DEVNULL)
        self.spec = f"127.0.0.1:{self.port}:bench"

    def stop(self):
        subprocess.run(self.as_user + [f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop"],
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def pg_dump_seconds(pg, db):
    host, port, user = pg.split(":")
    t = time.perf_counter()
    subprocess.run([f"{PG_BIN}/pg_dump", "--schema-only", "-h", host, "-p", port, "-U", user, "-d", db],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def measure(exe, config, database, rounds, between):
    home = tempfile.mkdtemp(prefix="qv-snapshot-")
    try:
        d = Driver(exe, home)
        c = d.call("connections_create", {"data": {"name": "wide", "type": config["type"], "config": config}})
        d.call("connections_connect", {"id": c["id"]})
        d.call("settings_get", {"key": "mcp.port"})
        time.sleep(0.3)
        pid = d.proc.pid
        idle = status(pid, "VmRSS")
        # A fresh store's first start derives its key (about 19 MiB, freed): the peak
        # is the calls' own, not the start-up's.
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        times, afters, line = [], [], None
        for _ in range(rounds):
            between()
            t = time.perf_counter()
            got = raw_call(d, "schemas_refresh", {"connectionId": c["id"], "database": database})
            times.append(time.perf_counter() - t)
            line = STAMP.sub(b"", got[got.index(b","):])
            del got
            time.sleep(0.3)
            afters.append(status(pid, "VmRSS"))
            if len(afters) == 1:
                peak = status(pid, "VmHWM")
                # The later rounds' own peak: what the first left (the engine's parsed
                # schema, the cache's text) is their floor.
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
        later = status(pid, "VmHWM") - afters[0] if rounds > 1 else float("nan")
        d.close()
        return {"ms": statistics.median(times) * 1e3, "min": min(times) * 1e3, "answer": len(line) / 2**20,
                "idle": idle, "peak": peak, "later": later, "after": max(afters), "line": line}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--base")
    ap.add_argument("--sizes", default="1000,10000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pg")
    ap.add_argument("--no-pg", action="store_true")
    ap.add_argument("--no-sqlite", action="store_true")
    a = ap.parse_args()
    drivers = ([("before", os.path.abspath(a.base))] if a.base else []) + \
        [("after" if a.base else "driver", os.path.abspath(a.driver))]
    server = None
    if not a.no_pg and not a.pg:
        server = OwnServer()
        a.pg = server.spec
    try:
        print("| engine | tables | driver | schemas_refresh ms (median, min) | pg_dump --schema-only ms "
              "| answer MiB | idle MiB | first peak MiB | first peak−idle ÷ answer | later peak ÷ answer "
              "| most after a call MiB |")
        print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in [int(s) for s in a.sizes.split(",")]:
            cases = []
            work = tempfile.mkdtemp(prefix="qv-snapshot-wide-")
            if not a.no_sqlite:
                file = os.path.join(work, "wide.db")
                plant_schema(file, n)
                cases.append(("SQLite", {"type": "sqlite", "filePath": file}, "main", None))
            if not a.no_pg:
                host, port, user = a.pg.split(":")
                db = plant_pg(a.pg, n)
                cases.append(("PostgreSQL", {"type": "postgresql", "host": host, "port": int(port), "database": db,
                                             "auth": {"type": "password", "username": user, "password": ""},
                                             "ssl": {"mode": "disable"}}, db, db))
            for engine, config, database, dump_db in cases:
                lines = []
                for label, exe in drivers:
                    dumps = []
                    between = (lambda: dumps.append(pg_dump_seconds(a.pg, dump_db))) if dump_db else (lambda: None)
                    r = measure(exe, config, database, a.rounds, between)
                    lines.append(r.pop("line"))
                    dump = f"{statistics.median(dumps) * 1e3:.0f}" if dumps else "—"
                    ratio = (r["peak"] - r["idle"]) / r["answer"]
                    print(f"| {engine} | {n:,} | {label} | {r['ms']:.0f} ({r['min']:.0f}) | {dump} | "
                          f"{r['answer']:.2f} | {r['idle']:.1f} | {r['peak']:.1f} | {ratio:.1f} | {r['later'] / r['answer']:.1f} "
                          f"| {r['after']:.1f} |", flush=True)
                if len(lines) == 2 and lines[0] != lines[1]:
                    sys.exit(f"{engine} at {n}: the two drivers' answers differ")
            shutil.rmtree(work, ignore_errors=True)
    finally:
        if server:
            server.stop()


if __name__ == "__main__":
    main()
