#!/usr/bin/env python3
"""A large SQL Server result end to end: the scripted TDS server serves N rows, the
headless driver streams them (connections_connect, then db_queries_execute_stream,
every page written out on standard output), against FreeTDS `tsql` reading the same
result, in alternating rounds of one run. Both outputs go through a pipe and are
thrown away.

    bench/mssql_e2e.py DRIVER [--rows N] [--rounds R]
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

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "tests", "peers", "tds", "server.js")


def scenario(rows):
    cols = [{"name": "id", "type": "int", "nullable": False}, {"name": "name", "type": "nvarchar", "length": 10},
            {"name": "amount", "type": "decimal", "precision": 18, "scale": 2},
            {"name": "at", "type": "datetime2", "scale": 7}, {"name": "maybe", "type": "int"}]
    rowset = [[123456, "abcdefghij", "12345.67", "2024-02-29T12:34:56.1234567", None],
              [7, "klmnopqrst", "-0.01", "2001-01-01T00:00:00.0000000", 42]]
    return {"responses": [
        {"match": "select big", "items": [{"columns": cols}, {"repeat": {"rows": rowset, "times": rows // 2, "nbc": True}},
                                          {"done": {"status": 16, "count": rows}}]},
        {"match": "SELECT 1", "items": [{"columns": [{"name": "", "type": "int"}]}, {"row": [1]},
                                        {"done": {"status": 16, "count": 1}}]}]}


def drain(stream):
    total, last = 0, b""
    while True:
        chunk = stream.read1(1 << 20)
        if not chunk:
            return total, last
        total += len(chunk)
        last = (last + chunk)[-4096:]


def timed(argv, feed=None, env=None, stdin_text=None):
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        if feed:
            size, tail = feed(proc)
        else:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
            size, tail = drain(proc.stdout)
        proc.wait()
        seconds = time.monotonic() - start
        report.seek(0)
        peak = int(report.read().strip().splitlines()[-1])
    return seconds, peak, size, tail


def driver_feed(connection_id):
    def feed(proc):
        proc.stdin.write((json.dumps({"id": 1, "cmd": "connections_connect", "args": {"id": connection_id}}) + "\n").encode())
        proc.stdin.flush()
        read = 0
        while True:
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
                   "args": {"connectionId": connection_id, "query": "select big",
                            "options": {"queryId": "bench", "autoLimit": {"mode": "disabled"}},
                            "onEvent": "__CHANNEL__:bench"}}
        proc.stdin.write((json.dumps(request) + "\n").encode())
        proc.stdin.close()
        size, tail = drain(proc.stdout)
        return size + read, tail
    return feed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("tsql"):
        sys.exit("FreeTDS tsql is needed")
    work = tempfile.mkdtemp(prefix="qv-mssql-bench-")
    server = None
    try:
        with open(os.path.join(work, "s.json"), "w") as f:
            json.dump(scenario(args.rows), f)
        port_file = os.path.join(work, "port")
        server = subprocess.Popen(["node", PEER, "--scenario", os.path.join(work, "s.json"), "--port-file", port_file])
        for _ in range(400):
            if os.path.exists(port_file):
                break
            time.sleep(0.025)
        port = int(open(port_file).read())
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))
        create = {"id": 1, "cmd": "connections_create", "args": {"data": {"name": "bench", "type": "mssql", "config": {
            "type": "mssql", "host": "127.0.0.1", "port": port, "database": "shop", "ssl": {"mode": "disable"},
            "auth": {"type": "password", "username": "sa", "password": "pw"}}}}}
        out = subprocess.run([args.driver], input=(json.dumps(create) + "\n").encode(), capture_output=True, env=env,
                             check=True)
        connection_id = next(json.loads(l)["ok"]["id"] for l in out.stdout.decode().splitlines()
                             if json.loads(l).get("id") == 1)
        tsql_env = dict(os.environ, TDSVER="7.4", FREETDSCONF="/dev/null")
        tsql = ["tsql", "-H", "127.0.0.1", "-p", str(port), "-U", "sa", "-P", "pw", "-o", "q"]
        ratios = []
        for r in range(args.rounds):
            s, peak, size, tail = timed([args.driver], driver_feed(connection_id), env)
            if f'"totalStreamed":{args.rows}'.encode() not in tail:
                sys.exit("the stream did not end with its done message")
            c, cpeak, csize, _ = timed(tsql, env=tsql_env, stdin_text="select big\ngo\nexit\n")
            ratios.append(s / c)
            print(f"round {r + 1}: driver {s:.3f} s ({size} bytes, peak {peak} KiB), tsql {c:.3f} s "
                  f"({csize} bytes, peak {cpeak} KiB), ratio {s / c:.2f}")
        print(f"median ratio driver/tsql {statistics.median(ratios):.2f}")
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
