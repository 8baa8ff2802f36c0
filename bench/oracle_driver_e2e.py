#!/usr/bin/env python3
"""Oracle rows end to end: N scripted rows (NUMBER, VARCHAR2, TIMESTAMP) opened as a
table through the scripted Oracle headless driver (connections_connect, then
db_queries_execute_stream with the page's own bounded statement, every page written
out on standard output and drained through a pipe), against the scripted client's
own fetch loop over the same script (`oracle_stream_bench --floor-script`), in
alternating rounds of one run.

    bench/oracle_driver_e2e.py DRIVER FLOOR_BENCH [--rows N] [--rounds R] [--memory-rows M]

Prints each round, the best rows per second of both sides, their ratio, and the
driver's peak resident size for N rows and, with --memory-rows, for M rows (pages
are written as they come, so the two should match). bench/oracle_driver.sh builds
both programs and runs it.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

APP = "io.quorvelin.app"
PROBE = "SELECT 1 FROM DUAL"


def table_sql(rows):
    return f'SELECT * FROM "BENCH_ROWS" FETCH FIRST {rows} ROWS ONLY'


def write_script(path, rows):
    columns = [
        {"name": "ID", "type": "Number", "typeName": "NUMBER", "precision": 10, "scale": 0, "nullable": False},
        {"name": "NAME", "type": "VarChar", "typeName": "VARCHAR2"},
        {"name": "CREATED", "type": "Timestamp", "typeName": "TIMESTAMP"},
    ]
    script = {"statements": {
        PROBE: {"columns": [{"name": "1", "type": "Number", "typeName": "NUMBER"}], "rows": [[1]]},
        table_sql(rows): {"columns": columns, "generate": {"rows": rows, "cells": ["index", "text", "timestamp"]}},
    }}
    with open(path, "w") as f:
        json.dump(script, f)


def send(proc, message):
    proc.stdin.write((json.dumps(message) + "\n").encode())
    proc.stdin.flush()


def answer_of(proc, want_id):
    while True:
        line = proc.stdout.readline()
        if not line:
            sys.exit(f"the driver ended before answering request {want_id}")
        message = json.loads(line)
        if message.get("id") == want_id:
            if "ok" not in message:
                sys.exit(f"request {want_id} failed: {line!r}")
            return message["ok"]


def create_connection(driver, env):
    proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    config = {"type": "oracle", "host": "127.0.0.1", "port": 1521, "database": "BENCH",
              "auth": {"type": "password", "username": "bench", "password": "bench"}}
    send(proc, {"id": 1, "cmd": "connections_create",
                "args": {"data": {"name": "bench", "type": "oracle", "config": config}}})
    connection = answer_of(proc, 1)["id"]
    proc.stdin.close()
    proc.wait()
    return connection


def driver_round(driver, env, connection, rows):
    """(rows per second of the stream, peak KiB of the driver)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name, driver], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        send(proc, {"id": 1, "cmd": "connections_connect", "args": {"id": connection}})
        answer_of(proc, 1)
        start = time.monotonic()
        send(proc, {"id": 2, "cmd": "db_queries_execute_stream",
                    "args": {"connectionId": connection, "query": table_sql(rows),
                             "options": {"queryId": "bench", "tableContext": {"database": "BENCH", "table": "BENCH_ROWS"},
                                         "autoLimit": {"mode": "disabled"}, "database": "BENCH"},
                             "onEvent": "__CHANNEL__:bench"}})
        proc.stdin.close()
        tail = b""
        seconds = None
        while True:
            chunk = proc.stdout.read1(1 << 20)
            if not chunk:
                break
            tail = (tail + chunk)[-4096:]
            if seconds is None and b'"done"' in tail and f'"totalStreamed":{rows}'.encode() in tail:
                seconds = time.monotonic() - start
        proc.wait()
        report.seek(0)
        peak = int(report.read().strip().splitlines()[-1])
    if proc.returncode != 0:
        sys.exit(f"the driver exited with {proc.returncode}")
    if seconds is None:
        sys.exit("the stream did not end with its done message")
    return rows / seconds, peak


def floor_round(floor_bench, script, rows):
    out = subprocess.run([floor_bench, "--floor-script", script, table_sql(rows), str(rows)], capture_output=True,
                         check=True, text=True).stdout
    match = re.search(r"floor_rows_per_s=(\d+)", out)
    if not match:
        sys.exit(f"no floor figure in {out!r}")
    return float(match.group(1))


def measure(driver, floor_bench, rows, rounds):
    work = tempfile.mkdtemp(prefix="qv-oracle-e2e-")
    try:
        data = os.path.join(work, "data")
        slot = os.path.join(data, APP, "tools", "oracle-instantclient-23")
        os.makedirs(slot)
        # The scripted client never loads it; the driver only needs to find it.
        with open(os.path.join(slot, "libclntsh.so"), "w") as f:
            f.write("stand-in")
        script = os.path.join(work, "script.json")
        write_script(script, rows)
        env = dict(os.environ, XDG_DATA_HOME=data, QV_ORACLE_SCRIPT=script)
        connection = create_connection(driver, env)
        best_driver, best_floor, peak = 0.0, 0.0, 0
        for r in range(rounds):
            floor = floor_round(floor_bench, script, rows)
            ours, peak_round = driver_round(driver, env, connection, rows)
            peak = max(peak, peak_round)
            print(f"round {r + 1}: floor {floor:.0f} rows/s, driver {ours:.0f} rows/s, driver peak {peak_round} KiB")
            best_driver, best_floor = max(best_driver, ours), max(best_floor, floor)
        return best_driver, best_floor, peak
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("floor_bench")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--memory-rows", type=int, default=0)
    args = parser.parse_args()
    ours, floor, peak = measure(args.driver, args.floor_bench, args.rows, args.rounds)
    print(f"rows={args.rows} floor={floor:.0f} rows/s driver={ours:.0f} rows/s ratio={ours / floor:.3f} "
          f"driver_peak={peak} KiB")
    if args.memory_rows:
        _, _, other = measure(args.driver, args.floor_bench, args.memory_rows, 1)
        print(f"driver peak for {args.memory_rows} rows: {other} KiB (vs {peak} KiB for {args.rows})")


if __name__ == "__main__":
    main()
