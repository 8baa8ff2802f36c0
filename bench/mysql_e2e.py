#!/usr/bin/env python3
"""SELECT * FROM sbtest1 end to end: the headless driver (connections_connect, then
db_queries_execute_stream, every page written out on standard output) against
`mariadb --batch --quick` of the same statement, in alternating rounds of one run.
Both outputs are read through a pipe and thrown away in 1 MiB chunks.

    MYSQL_PWD=P bench/mysql_e2e.py DRIVER HOST PORT USER DB [--rows N] [--rounds R]
                                   [--memory-rows M ...]

Prints each round, the medians and the median ratio (driver / mariadb), and the
driver's peak resident size for N rows and for each M (the stream keeps a few pages
at most, so the figures should match). The table comes from
`sysbench oltp_read_only --tables=1 --table-size=1000000 prepare`.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def drain(stream):
    total = 0
    last = b""
    while True:
        chunk = stream.read1(1 << 20)
        if not chunk:
            return total, last
        total += len(chunk)
        last = (last + chunk)[-4096:]


def timed(argv, feed=None, env=None):
    """Runs argv under /usr/bin/time; (seconds, peak KiB, output bytes, output tail)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        full = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        start = time.monotonic()
        proc = subprocess.Popen(full, stdin=subprocess.PIPE if feed else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        size, tail = feed(proc) if feed else drain(proc.stdout)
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
        read = 0
        while True:  # status events come before the answer
            line = proc.stdout.readline()
            if not line:
                sys.exit("the driver ended before answering connections_connect")
            read += len(line)
            answer = json.loads(line)
            if answer.get("id") == 1:
                break
        if "ok" not in answer:
            sys.exit(f"connect failed: {line!r}")
        request = {"id": 2, "cmd": "db_queries_execute_stream",
                   "args": {"connectionId": connection_id, "query": f"SELECT * FROM sbtest1 LIMIT {rows}",
                            "options": {"queryId": "bench", "autoLimit": {"mode": "disabled"}},
                            "onEvent": "__CHANNEL__:bench"}}
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.close()
        size, tail = drain(proc.stdout)
        return size + read, tail
    return feed


def create_connection(driver, env, host, port, user, password, db):
    config = {"type": "mariadb", "host": host, "port": int(port), "database": db,
              "auth": {"type": "password", "username": user, "password": password}}
    request = {"id": 1, "cmd": "connections_create",
               "args": {"data": {"name": "bench", "type": "mariadb", "config": config}}}
    out = subprocess.run([driver], input=(json.dumps(request) + "\n").encode(), capture_output=True, env=env, check=True)
    for line in out.stdout.decode().splitlines():
        message = json.loads(line)
        if message.get("id") == 1:
            if "ok" not in message:
                sys.exit(f"connections_create failed: {line}")
            return message["ok"]["id"]
    sys.exit("connections_create gave no answer")


def check_done(tail, rows):
    last = tail.strip().splitlines()[-2:]
    if not any(b'"done"' in l and f'"totalStreamed":{rows}'.encode() in l for l in last):
        sys.exit(f"the stream did not end with its done message: {last!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("host")
    parser.add_argument("port")
    parser.add_argument("user")
    parser.add_argument("db")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--memory-rows", type=int, nargs="*", default=[])
    args = parser.parse_args()
    if not shutil.which("mariadb"):
        sys.exit("the mariadb command is needed")
    password = os.environ.get("MYSQL_PWD", "")
    work = tempfile.mkdtemp(prefix="qv-mysql-bench-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        connection_id = create_connection(args.driver, env, args.host, args.port, args.user, password, args.db)
        client = ["mariadb", "--batch", "--quick", "-h", args.host, "-P", args.port, "-u", args.user, args.db,
                  "-e", f"SELECT * FROM sbtest1 LIMIT {args.rows}"]
        ours, theirs, ratios = [], [], []
        peak = 0
        for r in range(args.rounds):
            s, peak, size, tail = timed([args.driver], driver_feed(connection_id, args.rows), env)
            check_done(tail, args.rows)
            c, cpeak, csize, _ = timed(client)
            ours.append(s)
            theirs.append(c)
            ratios.append(s / c)
            print(f"round {r + 1}: driver {s:.3f} s ({size} bytes, peak {peak} KiB), "
                  f"mariadb {c:.3f} s ({csize} bytes, peak {cpeak} KiB), ratio {s / c:.2f}")
        print(f"median: driver {statistics.median(ours):.3f} s, mariadb {statistics.median(theirs):.3f} s, "
              f"median ratio {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})")
        print(f"driver peak RSS at {args.rows} rows: {peak} KiB")
        for m in args.memory_rows:
            s, mpeak, _, tail = timed([args.driver], driver_feed(connection_id, m), env)
            check_done(tail, m)
            print(f"driver peak RSS at {m} rows: {mpeak} KiB ({s:.2f} s)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
