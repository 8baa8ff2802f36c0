#!/usr/bin/env python3
"""The whole row path, end to end: a 5-column SQLite table streamed by the headless
driver (connections_connect, then db_queries_execute_stream, every page written out
on standard output) against `sqlite3 -json` on the same file, in alternating rounds
of one run. Both outputs are read through a pipe and thrown away in 1 MiB chunks, so
both pay for writing into a pipe.

    bench/row_path_e2e.py DRIVER [--rows N] [--rounds R] [--memory-rows M]

Prints each round, the median time of each side and the median of the per-round
ratios (driver / sqlite3), and the driver's peak resident size for N rows and, with
--memory-rows, for M rows (the row path keeps no more than a few pages, so the two
should match).
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

SCHEMA = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL, created TEXT)"


def make_table(path, rows):
    db = sqlite3.connect(path)
    db.execute(SCHEMA)
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO t SELECT i, 'customer name ' || i, 'city ' || (i % 977), i * 0.37, "
        "date(1700000000 + i * 60, 'unixepoch') FROM n",
        (rows,),
    )
    db.commit()
    db.close()


def drain(stream):
    total = 0
    last = b""
    while True:
        chunk = stream.read1(1 << 20)
        if not chunk:
            return total, last
        total += len(chunk)
        last = (last + chunk)[-4096:]


def timed(argv, stdin_feed=None, env=None):
    """Runs argv under /usr/bin/time; (seconds, peak KiB, output bytes, output tail)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        full = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        start = time.monotonic()
        proc = subprocess.Popen(full, stdin=subprocess.PIPE if stdin_feed else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        tail = b""
        size = 0
        if stdin_feed:
            size, tail = stdin_feed(proc)
        else:
            size, tail = drain(proc.stdout)
        proc.wait()
        seconds = time.monotonic() - start
        report.seek(0)
        peak = int(report.read().strip().splitlines()[-1])
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} exited with {proc.returncode}")
    return seconds, peak, size, tail


def driver_feed(connection_id, rows):
    def feed(proc):
        proc.stdin.write((json.dumps({"id": 1, "cmd": "connections_connect", "args": {"id": connection_id}}) + "\n").encode())
        proc.stdin.flush()
        line = proc.stdout.readline()
        answer = json.loads(line)
        if "ok" not in answer:
            sys.exit(f"connect failed: {line!r}")
        request = {"id": 2, "cmd": "db_queries_execute_stream",
                   "args": {"connectionId": connection_id, "query": f"SELECT * FROM t LIMIT {rows}",
                            "options": {"queryId": "bench"}, "onEvent": "__CHANNEL__:bench"}}
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.close()
        size, tail = drain(proc.stdout)
        return size + len(line), tail
    return feed


def create_connection(driver, env, path):
    request = {"id": 1, "cmd": "connections_create",
               "args": {"data": {"name": "bench", "type": "sqlite", "config": {"type": "sqlite", "filePath": path}}}}
    out = subprocess.run([driver], input=(json.dumps(request) + "\n").encode(), capture_output=True, env=env, check=True)
    for line in out.stdout.decode().splitlines():
        message = json.loads(line)
        if message.get("id") == 1:
            return message["ok"]["id"]
    sys.exit("connections_create gave no answer")


def check_done(tail, rows):
    last = tail.strip().splitlines()[-2:]
    if not any(b'"done"' in l and f'"totalStreamed":{rows}'.encode() in l for l in last):
        sys.exit("the stream did not end with its done message")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--memory-rows", type=int, default=0)
    parser.add_argument("--perf", default="", help="record a perf profile of the driver runs into this file")
    args = parser.parse_args()
    if not shutil.which("sqlite3"):
        sys.exit("sqlite3 is needed")
    work = tempfile.mkdtemp(prefix="qv-rowpath-bench-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        path = os.path.join(work, "t.db")
        make_table(path, args.rows)
        connection_id = create_connection(args.driver, env, path)
        ours, theirs, ratios = [], [], []
        peak = 0
        driver_argv = [args.driver]
        if args.perf:
            driver_argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-o", args.perf, "--"] + driver_argv
        for r in range(args.rounds):
            s, peak, size, tail = timed(driver_argv, driver_feed(connection_id, args.rows), env)
            check_done(tail, args.rows)
            c, cpeak, csize, _ = timed(["sqlite3", "-json", path, f"SELECT * FROM t LIMIT {args.rows}"])
            ours.append(s)
            theirs.append(c)
            ratios.append(s / c)
            print(f"round {r + 1}: driver {s:.3f} s ({size} bytes, peak {peak} KiB), "
                  f"sqlite3 -json {c:.3f} s ({csize} bytes, peak {cpeak} KiB), ratio {s / c:.2f}")
        print(f"median: driver {statistics.median(ours):.3f} s, sqlite3 -json {statistics.median(theirs):.3f} s, "
              f"median ratio {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})")
        print(f"driver peak RSS at {args.rows} rows: {peak} KiB")
        if args.memory_rows:
            big = os.path.join(work, "big.db")
            make_table(big, args.memory_rows)
            big_id = create_connection(args.driver, env, big)
            s, bpeak, _, tail = timed([args.driver], driver_feed(big_id, args.memory_rows), env)
            check_done(tail, args.memory_rows)
            print(f"driver peak RSS at {args.memory_rows} rows: {bpeak} KiB ({s:.1f} s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
