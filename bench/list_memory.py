#!/usr/bin/env python3
"""What the long list answers cost the headless driver in time and memory.

  bench/list_memory.py DRIVER [--sizes 1000,10000,100000] [--base OTHER_DRIVER]
                       [--max-connections 100000] [--max-tables 10000] [--calls 10]
                       [--only LIST,LIST]

For each size a store is planted with the sqlite3 shell: that many saved queries (in
a few nested folders), history entries of one connection, and connections (capped at
--max-connections), a fifth of them in nested groups, each holding a password sealed
by the driver under the store's key. Then, for each list, a fresh
driver is started, warmed by one small call, and asked --calls times in a row for the
whole list: the saved query lists (all, tree, by connection, by folder, search), the
history lists (limit = size: by connection, recent, search), the connection lists
(all, favourites, which none are, ungrouped, tree), connections_export, and
tables_list of a SQLite file of that many tables (capped at --max-tables) through a
saved, connected connection.
For each it prints the first call's time, the answer's size, the driver's resident
memory when idle before the calls, its peak (VmHWM) over the first, what the first
left resident, the peak of the later calls over that (VmHWM reset through
clear_refs after the first: the answer's own cost once the store's page cache is
filled) and the largest resident memory seen after any one of them (each read 0.3 s
after its answer); all from the kB /proc gives.
With --base, the same rows with a second driver, and the two answers must be equal
byte for byte. Prints a Markdown table. Run by hand; never a test."""
import argparse, os, shutil, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scale_store import APP, Driver, plant_schema, shell, store_file  # noqa: E402

LISTS = [
    ("queries_list", {}),
    ("queries_get_tree", {}),
    ("queries_list_by_connection", {"connectionId": "c0"}),
    ("queries_list_by_folder", {"folderId": "f1"}),
    ("queries_search", {"searchTerm": "orders"}),
    ("history_list", "limit"),  # limit = size, filled per size
    ("history_list_recent", "limit"),
    ("history_search", "limit"),
    ("connections_list", {}),
    ("connections_list_favorites", {}),
    ("connections_list_ungrouped", {}),
    ("connections_get_tree", {}),
    ("connections_export", {"password": "pw", "scope": {"type": "all"}}),
    ("tables_list", {"connectionId": "wide"}),
]
CONNECTION_LISTS = {"connections_list", "connections_list_favorites", "connections_list_ungrouped",
                    "connections_get_tree", "connections_export"}


def args_for(cmd, args, n):
    if args != "limit":
        return args
    out = {"limit": n}
    if cmd != "history_list_recent":
        out["connectionId"] = "c0"
    if cmd == "history_search":
        out["searchTerm"] = "orders"
    return out


def status(pid, key):
    """In MiB, from the kB /proc gives: whole MiB hide most of a small answer's cost."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def raw_call(d, cmd, args):
    """The answer's line as the driver wrote it."""
    import json
    d.next += 1
    d.proc.stdin.write((json.dumps({"id": d.next, "cmd": cmd, "args": args}) + "\n").encode())
    d.proc.stdin.flush()
    prefix = ('{"id":%d,' % d.next).encode()
    while True:
        line = d.proc.stdout.readline()
        if not line:
            sys.exit(f"driver ended during {cmd}")
        if line.startswith(prefix):
            if line.startswith(prefix + b'"err"'):
                sys.exit(f"{cmd} failed: {line[:300]!r}")
            return line


def plant(exe, home, n, max_connections, tables):
    # One password sealed by the driver under this store's key: every planted
    # connection holds a copy, as a catalogue of saved passwords does, so a list that
    # deciphered what it hides would derive the key and open each one.
    d = Driver(exe, home)
    d.call("connections_create", {"data": {"name": "sealed", "type": "postgresql", "config": {
        "type": "postgresql", "host": "h", "auth": {"type": "password", "username": "u", "password": "pw"}}}})
    d.close()
    db = store_file(home)
    sealed = subprocess.run(["sqlite3", db, "SELECT json_extract(config, '$.auth.password') FROM connections "
                             "WHERE name = 'sealed'"], capture_output=True, text=True, check=True).stdout.strip()
    if not sealed.startswith("enc:"):
        sys.exit("the driver did not seal the password: " + sealed[:40])
    shell(db, "DELETE FROM connections WHERE name = 'sealed';")
    c = min(n, max_connections)
    groups = max(c // 100, 1)
    shell(db, f"""
BEGIN;
INSERT INTO connections (id, name, database_type, config, status, order_index, created_at, updated_at)
  VALUES ('c0', 'c0', 'sqlite', '{{"type":"sqlite","filePath":"/tmp/x.db"}}', 'inactive', 0,
          '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {groups})
INSERT INTO connection_groups (id, name, expanded, parent_id, order_index, created_at, updated_at)
  SELECT 'g' || i, 'group ' || i, i % 2, CASE WHEN i % 5 = 1 THEN NULL ELSE 'g' || (i - 1) END, i,
         '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {c})
INSERT INTO connections (id, name, database_type, config, group_id, status, order_index, created_at, updated_at)
  SELECT 'c' || i, 'conn ' || i, 'postgresql',
         '{{"type":"postgresql","host":"db' || i || '.example","port":5432,"database":"app",' ||
         '"auth":{{"type":"password","username":"u' || i || '","password":"{sealed}"}},"ssl":{{"mode":"prefer"}}}}',
         CASE WHEN i % 5 = 0 THEN 'g' || (i % {groups} + 1) END, 'inactive',
         i * 100, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM k;
DROP TRIGGER IF EXISTS cleanup_old_history;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
  SELECT 'c0', 'SELECT * FROM orders WHERE id = ' || i, 'success', 1,
         strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', '-' || (i % 86400) || ' seconds')
  FROM k;
INSERT INTO query_folders (id, name, parent_id, position, expanded, created_at, updated_at) VALUES
  ('f1', 'reports', NULL, 1, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
  ('f2', 'monthly', 'f1', 1, 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
INSERT INTO saved_queries (id, name, query, folder_id, tags, execution_count, average_execution_time,
                           created_at, updated_at)
  SELECT 'q' || i, 'query ' || i, 'SELECT * FROM orders WHERE customer_id = ' || i || ' ORDER BY created_at',
         CASE i % 3 WHEN 0 THEN 'f1' WHEN 1 THEN 'f2' END, '["report"]', 0, 0, '2026-01-01T00:00:00Z',
         strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' seconds') FROM k;
COMMIT;
""")
    # The default folder is made by the first listing, with the time it was made:
    # made here once, so that the drivers compared read the same one.
    d = Driver(exe, home)
    d.call("queries_folders_list")
    d.close()
    wide = os.path.join(home, "wide.db")
    plant_schema(wide, min(n, tables))
    shell(db, "INSERT INTO connections (id, name, database_type, config, status, order_index, created_at, updated_at) "
              "VALUES ('wide', 'wide', 'sqlite', '{\"type\":\"sqlite\",\"filePath\":\"" + wide + "\"}', 'inactive', "
              "-1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');")


def measure(exe, template, cmd, args, calls):
    home = tempfile.mkdtemp(prefix="qv-lists-")
    try:
        shutil.copytree(template, home, dirs_exist_ok=True)
        d = Driver(exe, home)
        d.call("settings_get", {"key": "mcp.port"})  # migrations done before measuring
        if cmd == "tables_list":
            d.call("connections_connect", {"id": "wide"})
        time.sleep(0.3)
        pid = d.proc.pid
        idle = status(pid, "VmRSS")
        afters, line, took = [], None, 0.0
        for i in range(calls):
            t = time.perf_counter()
            got = raw_call(d, cmd, args)
            if i == 0:
                took = time.perf_counter() - t
                line = got
            elif cmd != "connections_export" and got[got.index(b","):] != line[line.index(b","):]:
                sys.exit(f"{cmd}: call {i + 1} answered differently")  # the id differs, nothing else
            del got
            time.sleep(0.3)
            afters.append(status(pid, "VmRSS"))
            if i == 0:
                peak = status(pid, "VmHWM")
                # The peak of the calls after the first, from what the first left (the
                # store's page cache filled, the threads' arenas made): the answer's own.
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")
        warm = status(pid, "VmHWM") - afters[0] if calls > 1 else float("nan")
        d.close()
        return {"s": took, "answer": len(line) / 2**20, "idle": idle, "peak": peak, "after": max(afters),
                "first_after": afters[0], "warm": warm, "line": line[line.index(b","):]}
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--base")
    ap.add_argument("--max-connections", type=int, default=100000)
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--max-tables", type=int, default=10000)
    ap.add_argument("--only")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    drivers = ([("before", a.base)] if a.base else []) + [("after" if a.base else "driver", a.driver)]
    print(f"| list | size | driver | time s | answer MiB | idle MiB | first peak MiB | peak−idle ÷ answer "
          f"| kept after the first, MiB | later peaks over it ÷ answer "
          f"| most after any of {a.calls} calls, MiB | ÷ idle |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in [int(s) for s in a.sizes.split(",")]:
        template = tempfile.mkdtemp(prefix="qv-lists-template-")
        try:
            plant(drivers[0][1], template, n, a.max_connections, a.max_tables)
            for cmd, args in LISTS:
                if only and cmd not in only:
                    continue
                args = args_for(cmd, args, n)
                size = min(n, a.max_connections) if cmd in CONNECTION_LISTS else n
                size = min(n, a.max_tables) if cmd == "tables_list" else size
                lines = []
                for label, exe in drivers:
                    r = measure(exe, template, cmd, args, a.calls)
                    lines.append(r.pop("line"))
                    small = r["answer"] <= 0.01
                    ratio = float("nan") if small else (r["peak"] - r["idle"]) / r["answer"]
                    warm = float("nan") if small else r["warm"] / r["answer"]
                    print(f"| {cmd} | {size} | {label} | {r['s']:.3f} | {r['answer']:.2f} | {r['idle']:.1f} | "
                          f"{r['peak']:.1f} | {ratio:.1f} | {r['first_after'] - r['idle']:+.1f} | {warm:.1f} | "
                          f"{r['after']:.1f} | {r['after'] / r['idle']:.2f} |", flush=True)
                if len(lines) == 2 and cmd != "connections_export" and lines[0] != lines[1]:
                    sys.exit(f"{cmd} at {n}: the two drivers' answers differ")
        finally:
            shutil.rmtree(template, ignore_errors=True)


if __name__ == "__main__":
    main()
