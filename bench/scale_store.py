#!/usr/bin/env python3
"""Costs that grow with the user's own catalogue, through the headless driver.

  bench/scale_store.py DRIVER [--sizes 1000,10000,100000] [--base OTHER_DRIVER]
  bench/scale_store.py DRIVER --schema [--sizes 100,1000,10000] [--base OTHER_DRIVER]
                       [--pg HOST:PORT:USER]   (a PostgreSQL on 127.0.0.1 with trust login)

For each size, in one warm driver per row:
  - history_list: the first and the last page of 100 entries of one connection, and
    paging through the first 10,000 entries (rows planted with the sqlite3 shell), by
    offset; then by keyset ("after"): the first page, the last (its cursor read from
    the store), and paging through every entry, each page checked to continue the last;
    the same by keyset for every connection's history and two searches (history_list_recent,
    history_search with "after"; printed in a second table);
  - history_get_statistics of that connection (the best of three, checked to count
    every entry) from the counts the store keeps, then again read from the rows as
    before (one more entry planted whose duration is not an integer sends it there);
  - queries_list_recent over that many saved queries;
  - connections_import of a file holding that many connections (capped at 10,000),
    made by connections_export from a planted catalogue.
With --schema instead: a SQLite file of that many tables (each with a key, three
columns, an index and a foreign key to the one before; a view per ten tables), and
the first schemas_get and a schemas_refresh of it; the two drivers' snapshots must be
equal but for lastUpdated. With --pg the same schema is planted with psql in a
database wide_N of that server (kept for the next run) and read through the driver.
With --base, the same rows are timed with a second driver in the same run. Prints a
Markdown table. Run by hand; never a test."""
import argparse, json, os, shutil, subprocess, sys, tempfile, time

APP = "io.quorvelin.app"


class Driver:
    def __init__(self, exe, home):
        env = dict(os.environ, XDG_DATA_HOME=home)
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next = 0

    def call(self, cmd, args=None):
        self.next += 1
        self.proc.stdin.write((json.dumps({"id": self.next, "cmd": cmd, "args": args or {}}) + "\n").encode())
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                sys.exit(f"driver ended during {cmd}")
            m = json.loads(line)
            if m.get("id") == self.next:
                if "err" in m:
                    sys.exit(f"{cmd} failed: {m['err']}")
                return m["ok"]

    def timed(self, cmd, args=None):
        t = time.perf_counter()
        out = self.call(cmd, args)
        return time.perf_counter() - t, out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def store_file(home):
    d = os.path.join(home, APP)
    for name in os.listdir(d):
        if name.endswith(".db"):
            return os.path.join(d, name)
    sys.exit("no store file in " + d)


def shell(db, sql):
    subprocess.run(["sqlite3", "-cmd", ".timeout 5000", db], input=sql.encode(), check=True,
                   stdout=subprocess.DEVNULL)


def plant(exe, home, n):
    """A store with one connection, n history rows for it, n saved queries and
    min(n, 10000) more connections, all written by the shell. The store is made by
    the oldest driver named, so the others migrate it as a user's would be."""
    d = Driver(exe, home)
    d.call("settings_get", {"key": "mcp.port"})  # start-up makes the store
    d.close()
    db = store_file(home)
    c = min(n, 10000)
    shell(db, f"""
BEGIN;
INSERT INTO connections (id, name, database_type, config, status, order_index, created_at, updated_at)
  VALUES ('c0', 'c0', 'sqlite', '{{"type":"sqlite","filePath":"/tmp/x.db"}}', 'inactive', 0,
          '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {c})
INSERT INTO connections (id, name, database_type, config, status, order_index, created_at, updated_at)
  SELECT 'c' || i, 'conn ' || i, 'sqlite', '{{"type":"sqlite","filePath":"/tmp/x' || i || '.db"}}', 'inactive',
         i * 100, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
DROP TRIGGER IF EXISTS cleanup_old_history;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
  SELECT 'c0', 'SELECT ' || i, CASE WHEN i % 7 = 0 THEN 'error' ELSE 'success' END, i % 5000, strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', '-' || (i % 86400) || ' seconds')
  FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
INSERT INTO saved_queries (id, name, query, tags, execution_count, average_execution_time, created_at, updated_at)
  SELECT 'q' || i, 'query ' || i, 'SELECT ' || i, '[]', 0, 0, '2026-01-01T00:00:00Z',
         strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' seconds') FROM k;
COMMIT;
""")


# The keyset views: one connection's history, every connection's, a search of
# every connection matching every entry, and one matching about one in fifty.
KEYSET_VIEWS = [
    ("history_list", {"connectionId": "c0"}, "connection_id = 'c0'"),
    ("history_list_recent", {}, "1"),
    ("history_search", {"searchTerm": "select"}, "sql LIKE '%select%'"),
    ("history_search", {"searchTerm": "99"}, "sql LIKE '%99%'"),
]


def keyset_view(d, home, cmd, args, where, expect, offset_last):
    """The first page of 100, the last (its cursor read from the store, its entries
    checked against the store's own last 100), and paging through every entry."""
    def cursor_sql(what, limit, offset):
        return (f"SELECT {what} FROM history WHERE {where} ORDER BY executed_at DESC, id DESC "
                f"LIMIT {limit} OFFSET {offset}")
    def store(sql):
        return subprocess.run(["sqlite3", store_file(home), sql], capture_output=True, text=True,
                              check=True).stdout.split()
    total = int(store(f"SELECT COUNT(*) FROM history WHERE {where}")[0])
    if expect is not None:
        assert total == expect, (cmd, args, total, expect)
    label = cmd + (f" '{args['searchTerm']}'" if "searchTerm" in args else "")
    try:
        kfirst, page = d.timed(cmd, {**args, "limit": 100, "after": ""})
    except SystemExit:  # a driver that refuses this view's page
        return (label, None, None, None)
    if isinstance(page, list):
        return (label, None, None, None)  # a driver that does not page this view
    assert len(page["entries"]) == min(100, total)
    row = subprocess.run(["sqlite3", store_file(home), cursor_sql("id || ':' || executed_at", 1, total - 101)],
                         capture_output=True, text=True, check=True).stdout.strip() if total > 100 else ""
    klast, page = d.timed(cmd, {**args, "limit": 100, "after": row})
    want = [int(i) for i in store(cursor_sql("id", 100, max(0, total - 100)))]
    assert [int(e["id"]) for e in page["entries"]] == want, f"{cmd} {args}: the last page is not the store's"
    if offset_last is not None:
        assert page["entries"] == offset_last, "the keyset's last page is not the offset's"
    t = time.perf_counter()
    after, seen, ids = "", 0, set()
    while True:
        page = d.call(cmd, {**args, "limit": 100, "after": after})
        seen += len(page["entries"])
        ids.update(e["id"] for e in page["entries"])
        if page["next"] is None:
            break
        after = page["next"]
    kwalk = time.perf_counter() - t
    assert seen == total == len(ids), (cmd, args, seen, total, len(ids))
    return (label, kfirst, klast, kwalk)


def measure(exe, template, n):
    home = tempfile.mkdtemp(prefix="qv-scale-")
    try:
        shutil.copytree(template, home, dirs_exist_ok=True)
        d = Driver(exe, home)
        d.call("settings_get", {"key": "mcp.port"})  # migrations done before timing
        first, _ = d.timed("history_list", {"connectionId": "c0", "limit": 100, "offset": 0})
        last, offset_last = d.timed("history_list", {"connectionId": "c0", "limit": 100, "offset": n - 100})
        assert len(offset_last) == 100, len(offset_last)
        t = time.perf_counter()
        for off in range(0, min(n, 10000), 100):
            d.call("history_list", {"connectionId": "c0", "limit": 100, "offset": off})
        walk = time.perf_counter() - t
        views = [keyset_view(d, home, cmd, args, where, n if cmd != "history_search" or "9" not in args["searchTerm"]
                             else None, offset_last if cmd == "history_list" else None)
                 for cmd, args, where in KEYSET_VIEWS]
        kfirst, klast, kwalk = views[0][1:]
        def statistics(entries):
            runs = [d.timed("history_get_statistics", {"connectionId": "c0"}) for _ in range(3)]
            assert all(c["totalQueries"] == entries for _, c in runs), (runs, entries)
            return min(t for t, _ in runs), runs[0][1]
        stats, _ = statistics(n)
        # The same read from the rows: the figure of the aggregate it used to be.
        shell(store_file(home), "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) "
                                "VALUES ('c0', 'x', 'success', 0.5, '2000-01-01 00:00:00+00:00');")
        stats_scan, _ = statistics(n + 1)
        recent, _ = d.timed("queries_list_recent", {"limit": 20})
        envelope = d.call("connections_export", {"password": "pw", "scope": {"type": "all"}})
        d.close()
        fresh = tempfile.mkdtemp(prefix="qv-scale-import-")
        d = Driver(exe, fresh)
        d.call("settings_get", {"key": "mcp.port"})
        imp, summary = d.timed("connections_import",
                               {"envelopeJson": envelope, "password": "pw", "strategy": "keep_both"})
        d.close()
        shutil.rmtree(fresh, ignore_errors=True)
        return {"views": views, "first": first, "last": last, "walk": walk, "kfirst": kfirst, "klast": klast,
                "kwalk": kwalk,
                "stats": stats, "stats_scan": stats_scan, "recent": recent, "import": imp,
                "imported": summary.get("connectionsImported")}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def plant_schema(path, n):
    parts = ["BEGIN;"]
    for i in range(n):
        ref = f", parent_id INTEGER REFERENCES t{i - 1}(id)" if i else ""
        parts.append(f"CREATE TABLE t{i} (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL DEFAULT 0{ref});")
        parts.append(f"CREATE INDEX t{i}_name ON t{i}(name);")
        if i % 10 == 0:
            parts.append(f"CREATE VIEW v{i} AS SELECT id, name FROM t{i};")
    parts.append("COMMIT;")
    subprocess.run(["sqlite3", path], input="\n".join(parts).encode(), check=True)


def plant_pg(pg, n):
    host, port, user = pg.split(":")
    psql = ["psql", "-q", "-h", host, "-p", port, "-U", user]
    db = f"wide_{n}"
    have = subprocess.run(psql + ["-Atc", f"SELECT 1 FROM pg_database WHERE datname = '{db}'"],
                          capture_output=True, text=True, check=True).stdout.strip()
    if have:
        return db
    subprocess.run(psql + ["-c", f"CREATE DATABASE {db}"], check=True)
    parts = []
    for i in range(n):
        ref = f", parent_id INTEGER REFERENCES t{i - 1}(id)" if i else ""
        parts.append(f"CREATE TABLE t{i} (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                     f"amount NUMERIC(10,2) DEFAULT 0{ref});")
        parts.append(f"CREATE INDEX t{i}_amount ON t{i}(amount);")
        if i % 10 == 0:
            parts.append(f"CREATE VIEW v{i} AS SELECT id, name FROM t{i};")
    # One statement at a time: a single transaction runs out of lock slots.
    subprocess.run(psql + ["-d", db], input="\n".join(parts).encode(), check=True, stdout=subprocess.DEVNULL)
    return db


def measure_schema(exe, file, n, pg=None):
    home = tempfile.mkdtemp(prefix="qv-scale-schema-")
    try:
        d = Driver(exe, home)
        if pg:
            host, port, user = pg.split(":")
            config = {"type": "postgresql", "host": host, "port": int(port), "database": file,
                      "auth": {"type": "password", "username": user, "password": ""}, "ssl": {"mode": "disable"}}
            database = file
        else:
            config = {"type": "sqlite", "filePath": file}
            database = "main"
        c = d.call("connections_create", {"data": {"name": "wide", "type": config["type"], "config": config}})
        d.call("connections_connect", {"id": c["id"]})
        got, first = d.timed("schemas_get", {"connectionId": c["id"], "database": database})
        refresh, again = d.timed("schemas_refresh", {"connectionId": c["id"], "database": database})
        d.close()
        for snap in (first, again):
            snap.pop("lastUpdated", None)
            snap.pop("connectionId", None)
        assert first == again
        tables = len(first["tables"])
        return {"get": got, "refresh": refresh, "tables": tables, "snapshot": first}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main_schema(drivers, sizes, pg=None):
    print("| Tables | Driver | first schemas_get (ms) | schemas_refresh (ms) | tables + views |")
    print("|---:|---|---:|---:|---:|")
    for n in sizes:
        work = tempfile.mkdtemp(prefix="qv-scale-wide-")
        if pg:
            file = plant_pg(pg, n)
        else:
            file = os.path.join(work, "wide.db")
            plant_schema(file, n)
        snapshots = []
        for name, exe in drivers:
            r = measure_schema(exe, file, n, pg)
            snapshots.append(r["snapshot"])
            print(f"| {n:,} | {name} | {r['get']*1e3:.0f} | {r['refresh']*1e3:.0f} | {r['tables']} |", flush=True)
        if len(snapshots) > 1 and snapshots[0] != snapshots[1]:
            print(f"| {n:,} | snapshots differ | | | |")
        shutil.rmtree(work, ignore_errors=True)


def main():
    global EXE
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--base")
    ap.add_argument("--sizes")
    ap.add_argument("--schema", action="store_true")
    ap.add_argument("--pg")
    args = ap.parse_args()
    EXE = os.path.abspath(args.driver)
    drivers = [("ours", EXE)] + ([("base", os.path.abspath(args.base))] if args.base else [])
    if args.schema:
        return main_schema(drivers, [int(s) for s in (args.sizes or "100,1000,10000").split(",")], args.pg)
    args.sizes = args.sizes or "1000,10000,100000"
    print("| Size | Driver | history first page (ms) | history last page (ms) | paging 10k (s) "
          "| keyset first page (ms) | keyset last page (ms) | keyset paging all (s) "
          "| statistics (ms) | statistics from the rows (ms) "
          "| recent queries (ms) | import connections (s) | imported |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    rows_by_view = []
    for n in [int(s) for s in args.sizes.split(",")]:
        template = tempfile.mkdtemp(prefix="qv-scale-template-")
        plant(drivers[-1][1], template, n)
        for name, exe in drivers:
            r = measure(exe, template, n)
            print(f"| {n:,} | {name} | {r['first']*1e3:.1f} | {r['last']*1e3:.1f} | {r['walk']:.2f} "
                  f"| {r['kfirst']*1e3:.1f} | {r['klast']*1e3:.1f} | {r['kwalk']:.2f} "
                  f"| {r['stats']*1e3:.1f} | {r['stats_scan']*1e3:.1f} | {r['recent']*1e3:.1f} | {r['import']:.2f} | {r['imported']} |", flush=True)
            rows_by_view.append((n, name, r["views"]))
        shutil.rmtree(template, ignore_errors=True)
    print()
    print("| Size | Driver | view | keyset first page (ms) | keyset last page (ms) | keyset paging all (s) |")
    print("|---:|---|---|---:|---:|---:|")
    for n, name, views in rows_by_view:
        for label, first, last, walk in views:
            if first is None:
                print(f"| {n:,} | {name} | {label} | not paged | — | — |")
                continue
            print(f"| {n:,} | {name} | {label} | {first*1e3:.1f} | {last*1e3:.1f} | {walk:.2f} |")


if __name__ == "__main__":
    main()
