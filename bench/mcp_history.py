#!/usr/bin/env python3
"""What recording every agent call in the history costs, through the headless driver.

  bench/mcp_history.py DRIVER [--agents 10,25,50] [--seconds 5] [--base OTHER_DRIVER]
                       [--per-process 4] [--driver-cpus 0-3 --client-cpus 4-14]

The driver's MCP endpoint over four exposed SQLite files, each agent with its own
session and keep-alive HTTP connection, calling execute_statement in a loop:
  - crowd: N agents on one connection; one runs at a time, the rest are refused
    BUSY. Prints the median and 95th percentile time of a BUSY answer and the
    calls answered per second (every call, a refusal included, writes a history row);
  - spread: four agents on one connection against four agents one per connection,
    the answered reads per second of each and their ratio.
Afterwards the history rows are counted in the store with the sqlite3 shell (each
answered call must have left one). The agents run in client processes of
--per-process threads each, so that the client's own interpreter lock does not set
the pace. --driver-cpus and --client-cpus pin the driver (every thread) and the
client processes to separate cores, so that the clients' own time on the cores the
driver needs shows apart from the driver's. Prints a Markdown table. Run by hand;
never a test.
"""
import argparse
import http.client
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

APP = "io.quorvelin.app"
# Cores to pin to, as taskset writes them ("0-3,8"); None leaves the scheduler free.
PIN = {"driver": None, "clients": None}


def cpu_set(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


class Driver:
    """The driver's own protocol; a reader drains its output all the time, since
    every recorded call also sends an event line and a full pipe would stall it."""

    def __init__(self, exe, home):
        env = dict(os.environ, XDG_DATA_HOME=home)
        argv = ["taskset", "-c", PIN["driver"], exe] if PIN["driver"] else [exe]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True)
        self.next = 0
        self.answers = {}
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self.read_lines, daemon=True)
        self.reader.start()

    def read_lines(self):
        for line in self.proc.stdout:
            m = json.loads(line)
            if "id" in m and ("ok" in m or "err" in m):
                with self.cv:
                    self.answers[m["id"]] = m
                    self.cv.notify_all()
        with self.cv:
            self.answers[None] = None
            self.cv.notify_all()

    def call(self, cmd, args=None):
        with self.cv:
            self.next += 1
            rid = self.next
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: rid in self.answers or None in self.answers)
            m = self.answers.get(rid)
        if m is None:
            sys.exit(f"driver ended during {cmd}")
        if "err" in m:
            sys.exit(f"{cmd} failed: {m['err']}")
        return m["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.reader.join()


class Agent:
    def __init__(self, port, token, connection):
        self.port, self.token, self.connection = port, token, connection
        self.http = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.session = None
        self.post({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def post(self, body):
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream", "Host": f"127.0.0.1:{self.port}"}
        if self.session:
            headers["Mcp-Session-Id"] = self.session
        self.http.request("POST", "/mcp", body=json.dumps(body).encode(), headers=headers)
        r = self.http.getresponse()
        data = r.read()
        self.session = self.session or r.getheader("Mcp-Session-Id")
        return data

    def read(self):
        t = time.perf_counter()
        data = self.post({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                          "params": {"name": "execute_statement",
                                     "arguments": {"connection": self.connection,
                                                   "statement": "SELECT * FROM t LIMIT 5"}}})
        elapsed = time.perf_counter() - t
        busy = b"BUSY" in data
        ok = not busy and b'"isError":false' in data.replace(b" ", b"")
        return elapsed, busy, ok


def agents_in_one_process(port, token, connections, seconds, start, out):
    """One process's share of the agents, one thread each; the processes start
    together on `start` and stop at the same time."""
    if PIN["clients"]:
        os.sched_setaffinity(0, cpu_set(PIN["clients"]))
    agents = [Agent(port, token, c) for c in connections]
    results = [[] for _ in agents]
    start.wait()
    stop = time.perf_counter() + seconds

    def loop(i):
        while time.perf_counter() < stop:
            results[i].append(agents[i].read())

    threads = [threading.Thread(target=loop, args=(i,)) for i in range(len(agents))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a in agents:
        a.http.close()
    out.put([r for rs in results for r in rs])


def run_agents(port, token, connections, seconds, per_process=4):
    """The agents spread over processes of at most `per_process` threads: in
    one Python process the interpreter's lock, not the server, set the pace (the
    client used a whole core and the answers waited on it)."""
    groups = [connections[i:i + per_process] for i in range(0, len(connections), per_process)]
    ctx = multiprocessing.get_context("fork")
    start = ctx.Barrier(len(groups))
    out = ctx.Queue()
    procs = [ctx.Process(target=agents_in_one_process, args=(port, token, g, seconds, start, out)) for g in groups]
    for p in procs:
        p.start()
    calls = [r for _ in procs for r in out.get(timeout=seconds + 120)]
    for p in procs:
        p.join()
    return calls


def history_rows(home):
    d = os.path.join(home, APP)
    db = next(os.path.join(d, n) for n in os.listdir(d) if n.endswith(".db"))
    out = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", db,
                          "SELECT COUNT(*) FROM history WHERE origin_channel = 'mcp'"],
                         check=True, capture_output=True, text=True)
    return int(out.stdout.strip())


def measure(exe, agent_counts, seconds, per_process):
    home = tempfile.mkdtemp(prefix="qv-mcp-history-")
    try:
        for i in range(1, 5):
            subprocess.run(["sqlite3", os.path.join(home, f"bench{i}.db"),
                            "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT);"
                            "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e');"], check=True)
        d = Driver(exe, home)
        for i in range(1, 5):
            d.call("connections_create", {"data": {"name": f"bench{i}", "type": "sqlite",
                                                   "config": {"type": "sqlite", "mcpExposed": True,
                                                              "filePath": os.path.join(home, f"bench{i}.db")}}})
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        d.call("mcp_set_port", {"port": port})
        d.call("mcp_set_enabled", {"enabled": True})
        token = d.call("mcp_get_token")
        # Warm: the first calls open the connections.
        answered = len(run_agents(port, token, ["bench1", "bench2", "bench3", "bench4"], 1.0))
        rows = {}
        for n in agent_counts:
            calls = run_agents(port, token, ["bench1"] * n, seconds, per_process)
            answered += len(calls)
            busy = sorted(e for e, b, _ in calls if b)
            rows[n] = {"busy_p50": statistics.median(busy) * 1e3 if busy else float("nan"),
                       "busy_p95": busy[int(len(busy) * 0.95)] * 1e3 if busy else float("nan"),
                       "rate": len(calls) / seconds}
        one = run_agents(port, token, ["bench1"] * 4, seconds)
        four = run_agents(port, token, ["bench1", "bench2", "bench3", "bench4"], seconds)
        answered += len(one) + len(four)
        spread = {"one": sum(ok for *_, ok in one) / seconds, "four": sum(ok for *_, ok in four) / seconds}
        d.call("mcp_set_enabled", {"enabled": False})
        d.close()
        return rows, spread, answered, history_rows(home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--base")
    ap.add_argument("--agents", default="10,25,50")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--per-process", type=int, default=4,
                    help="agents per client process (a large number puts every agent in one process)")
    ap.add_argument("--driver-cpus", help="pin the driver to these cores (taskset's list form)")
    ap.add_argument("--client-cpus", help="pin the client processes to these cores")
    args = ap.parse_args()
    PIN["driver"], PIN["clients"] = args.driver_cpus, args.client_cpus
    counts = [int(s) for s in args.agents.split(",")]
    drivers = [("ours", os.path.abspath(args.driver))] + ([("base", os.path.abspath(args.base))] if args.base else [])
    print("| Driver | Agents on one connection | BUSY p50 (ms) | BUSY p95 (ms) | calls answered/s |")
    print("|---|---:|---:|---:|---:|")
    spreads = []
    for name, exe in drivers:
        rows, spread, answered, recorded = measure(exe, counts, args.seconds, args.per_process)
        for n in counts:
            r = rows[n]
            print(f"| {name} | {n} | {r['busy_p50']:.1f} | {r['busy_p95']:.1f} | {r['rate']:.0f} |", flush=True)
        spreads.append((name, spread, answered, recorded))
    print()
    print("| Driver | reads/s, 4 agents on 1 connection | reads/s, 4 agents on 4 connections | ratio "
          "| calls answered | history rows |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, s, answered, recorded in spreads:
        print(f"| {name} | {s['one']:.0f} | {s['four']:.0f} | {s['four'] / max(s['one'], 1e-9):.2f} "
              f"| {answered} | {recorded} |")


if __name__ == "__main__":
    main()
