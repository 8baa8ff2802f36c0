#!/usr/bin/env python3
"""pgbench_accounts streamed end to end through the headless driver
(connections_connect, then db_queries_execute_stream, every page written out on
standard output) against `psql -X -A -t -c 'SELECT * FROM pgbench_accounts'`, in
alternating rounds of one run. Both outputs are read through a pipe and thrown away.

    pgbench -i -s 10 -h HOST -p PORT -U USER DB
    bench/pg_stream_e2e.py DRIVER --host H --port P --user U --password W --database DB [--rounds R]

Prints each round, the median of each side, the median of the per-round ratios
(driver / psql) and each side's peak resident size.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from row_path_e2e import drain, timed

QUERY = "SELECT * FROM pgbench_accounts"


def read_answer(proc, wanted):
    read = 0
    while True:  # status events come before the answer
        line = proc.stdout.readline()
        if not line:
            sys.exit(f"the driver ended before answering request {wanted}")
        read += len(line)
        message = json.loads(line)
        if message.get("id") == wanted:
            if "ok" not in message:
                sys.exit(f"request {wanted} failed: {line!r}")
            return read


def driver_feed(connection_id):
    def feed(proc):
        proc.stdin.write((json.dumps({"id": 1, "cmd": "connections_connect", "args": {"id": connection_id}}) + "\n").encode())
        proc.stdin.flush()
        read = read_answer(proc, 1)
        request = {"id": 2, "cmd": "db_queries_execute_stream",
                   "args": {"connectionId": connection_id, "query": QUERY,
                            "options": {"queryId": "bench", "autoLimit": {"mode": "disabled"}},
                            "onEvent": "__CHANNEL__:bench"}}
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.close()
        size, tail = drain(proc.stdout)
        return size + read, tail
    return feed


def create_connection(driver, env, args):
    config = {"type": "postgresql", "host": args.host, "port": args.port, "database": args.database,
              "auth": {"type": "password", "username": args.user, "password": args.password},
              "ssl": {"mode": "disable"}}
    request = {"id": 1, "cmd": "connections_create",
               "args": {"data": {"name": "bench", "type": "postgresql", "config": config}}}
    out = subprocess.run([driver], input=(json.dumps(request) + "\n").encode(), capture_output=True, env=env, check=True)
    for line in out.stdout.decode().splitlines():
        message = json.loads(line)
        if message.get("id") == 1 and "ok" in message:
            return message["ok"]["id"]
    sys.exit("connections_create gave no answer")


def check_done(tail):
    if not any(b'"done"' in line for line in tail.strip().splitlines()[-3:]):
        sys.exit("the stream did not end with its done message: " + tail[-300:].decode(errors="replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", default="postgres")
    parser.add_argument("--password", default="")
    parser.add_argument("--database", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--psql", default=shutil.which("psql") or "/usr/lib/postgresql/15/bin/psql")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qv-pgstream-bench-")
    try:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        psql_env = dict(os.environ, PGPASSWORD=args.password)
        connection_id = create_connection(args.driver, env, args)
        ours, theirs, ratios = [], [], []
        peaks, cpeaks = [], []
        for r in range(args.rounds):
            s, peak, size, tail = timed([args.driver], driver_feed(connection_id), env)
            check_done(tail)
            c, cpeak, csize, _ = timed([args.psql, "-X", "-A", "-t", "-h", args.host, "-p", str(args.port), "-U",
                                        args.user, "-d", args.database, "-c", QUERY], env=psql_env)
            ours.append(s)
            theirs.append(c)
            ratios.append(s / c)
            peaks.append(peak)
            cpeaks.append(cpeak)
            print(f"round {r + 1}: driver {s:.3f} s ({size} bytes, peak {peak} KiB), "
                  f"psql {c:.3f} s ({csize} bytes, peak {cpeak} KiB), ratio {s / c:.2f}")
        print(f"median: driver {statistics.median(ours):.3f} s, psql {statistics.median(theirs):.3f} s, "
              f"median ratio {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})")
        print(f"peak RSS: driver {max(peaks)} KiB, psql {max(cpeaks)} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
