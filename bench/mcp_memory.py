#!/usr/bin/env python3
"""The headless driver's resident memory under three loads on its MCP endpoint.

  bench/mcp_memory.py DRIVER [case ...]      cases: read sessions slow health writes (default: all)

Each case reports the driver's peak RSS while it ran (VmHWM, reset before the
case through /proc/PID/clear_refs) and its RSS once the load ended and the
endpoint had a few seconds to settle, both against the idle RSS before it:

  read      one agent read of two 250 MB cells on a SQLite file
            (SELECT printf('%.*c', 250000000, 'x') FROM items LIMIT 2);
  sessions  64 sessions, each opened with a 1 MiB `initialize`, then ended;
  slow      600 connections trickling a head a byte a second beside an agent
            making 40 calls: how many it got answered;
  health    600 connections each sending a whole GET /healthz once a second
            beside an agent making 40 calls, each within 2 s;
  writes    16 writes padded with 0.9 MB (refused), then 16 padded to the limit
            waiting for the user: RSS while they wait.

A figure, not a test: run it by hand on an optimised build (an ASan build keeps
freed memory in its quarantine). Everything talks to 127.0.0.1 only.
"""
import http.client
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Driver:
    def __init__(self, binary, data_dir):
        env = dict(os.environ, XDG_DATA_HOME=data_dir)
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True)
        self.next_id = 1

    def call(self, cmd, args=None):
        rid = self.next_id
        self.next_id += 1
        req = {"id": rid, "cmd": cmd}
        if args is not None:
            req["args"] = args
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the driver ended")
            msg = json.loads(line)
            if msg.get("id") == rid:
                if "error" in msg:
                    raise RuntimeError(f"{cmd}: {msg['error']}")
                return msg.get("ok")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Endpoint:
    def __init__(self, port, token):
        self.port, self.token = port, token

    def post(self, body, session=None, conn=None):
        own = conn is None
        conn = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        headers = {"Authorization": f"Bearer {self.token}", "Content-Type": "application/json",
                   "Accept": "application/json, text/event-stream", "Host": f"127.0.0.1:{self.port}"}
        if session:
            headers["Mcp-Session-Id"] = session
        conn.request("POST", "/mcp", body=body if isinstance(body, bytes) else json.dumps(body).encode(),
                     headers=headers)
        r = conn.getresponse()
        data = r.read()
        sid = r.getheader("Mcp-Session-Id")
        if own:
            conn.close()
        return r.status, data, sid

    def delete(self, session):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("DELETE", "/mcp", headers={"Authorization": f"Bearer {self.token}",
                                                "Mcp-Session-Id": session, "Host": f"127.0.0.1:{self.port}"})
        conn.getresponse().read()
        conn.close()

    def initialize(self, params=None, conn=None):
        params = params or {"protocolVersion": "2025-11-25", "capabilities": {},
                            "clientInfo": {"name": "bench", "version": "1"}}
        status, _, sid = self.post({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": params}, conn=conn)
        if status != 200:
            raise RuntimeError(f"initialize: {status}")
        return sid

    def tool(self, session, name, arguments, conn=None):
        status, data, _ = self.post({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                                     "params": {"name": name, "arguments": arguments}}, session, conn)
        return status, data


def settle(pid, seconds=4.0):
    time.sleep(seconds)
    return rss_kib(pid, "VmRSS")


def report(name, idle, peak, settled, extra=""):
    mib = lambda k: k / 1024
    print(f"{name:9} idle {mib(idle):7.1f} MiB  peak {mib(peak):7.1f} MiB (+{mib(peak - idle):7.1f})  "
          f"settled {mib(settled):7.1f} MiB ({settled / idle:4.2f}x idle){extra}", flush=True)


def case_read(ep, pid):
    sid = ep.initialize()
    idle = rss_kib(pid, "VmRSS")
    reset_peak(pid)
    status, data = ep.tool(sid, "execute_statement", {
        "connection": "bench", "statement": "SELECT printf('%.*c', 250000000, 'x') FROM items LIMIT 2"})
    peak = rss_kib(pid, "VmHWM")
    ep.delete(sid)
    report("read", idle, peak, settle(pid), f"  answer {len(data)} bytes, status {status}")


def case_sessions(ep, pid):
    idle = rss_kib(pid, "VmRSS")
    reset_peak(pid)
    pad = [{"k": i} for i in range(70000)]  # just under the 1 MiB body limit
    params = {"protocolVersion": "2025-11-25", "capabilities": {"pad": pad},
              "clientInfo": {"name": "bench", "version": "1"}}
    body_size = len(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": params}))
    sessions = [ep.initialize(params) for _ in range(64)]
    held = rss_kib(pid, "VmRSS")
    for s in sessions:
        ep.delete(s)
    peak = rss_kib(pid, "VmHWM")
    report("sessions", idle, peak, settle(pid),
           f"  while held {held / 1024:.1f} MiB; {body_size // 1024} KiB each")


def case_slow(ep, pid):
    idle = rss_kib(pid, "VmRSS")
    reset_peak(pid)
    head = f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{ep.port}\r\nX-Slow: " + "z" * 4000
    done = threading.Event()
    socks = [None] * 600

    def open_one(i):
        try:
            s = socket.create_connection(("127.0.0.1", ep.port), timeout=5)
            s.sendall(head[:1].encode())
            socks[i] = s
        except OSError:
            socks[i] = None

    for i in range(600):
        open_one(i)

    def trickle():
        step = 1
        while not done.is_set():
            for i in range(600):
                try:
                    if socks[i] is None:
                        raise OSError
                    socks[i].sendall(head[step % len(head)].encode())
                except OSError:
                    open_one(i)
            step += 1
            done.wait(1.0)

    t = threading.Thread(target=trickle)
    t.start()
    served = 0
    failures = {}
    for _ in range(40):
        try:
            sid = ep.initialize()
            status, data = ep.tool(sid, "list_connections", {})
            served += 1 if status == 200 and b'bench' in data and b'isError":false' in data else 0
            ep.delete(sid)
        except (OSError, RuntimeError, http.client.HTTPException) as e:
            failures[type(e).__name__ + ": " + str(e)[:80]] = failures.get(type(e).__name__ + ": " + str(e)[:80], 0) + 1
        time.sleep(0.25)
    done.set()
    t.join()
    for s in socks:
        if s:
            s.close()
    peak = rss_kib(pid, "VmHWM")
    report("slow", idle, peak, settle(pid), f"  agent calls answered {served}/40" +
           (f"; failures {failures}" if failures else ""))


def case_health(ep, pid):
    """600 connections each sending a whole GET /healthz once a second on a kept
    connection (reconnecting when cut) beside an agent: how many of its calls
    were answered, and within how long."""
    idle = rss_kib(pid, "VmRSS")
    reset_peak(pid)
    check = f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{ep.port}\r\n\r\n".encode()
    done = threading.Event()
    socks = [None] * 600

    def check_one(i):
        try:
            if socks[i] is None:
                socks[i] = socket.create_connection(("127.0.0.1", ep.port), timeout=5)
            socks[i].sendall(check)
            if not socks[i].recv(4096):
                raise OSError("closed")
        except OSError:
            if socks[i]:
                socks[i].close()
            socks[i] = None

    def pound():
        while not done.is_set():
            start = time.monotonic()
            for i in range(600):
                check_one(i)
            done.wait(max(0.0, 1.0 - (time.monotonic() - start)))

    t = threading.Thread(target=pound)
    t.start()
    time.sleep(2.0)
    served, slowest, failures = 0, 0.0, {}
    for _ in range(40):
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", ep.port, timeout=2)
            sid = ep.initialize(conn=conn)
            status, data = ep.tool(sid, "list_connections", {}, conn=conn)
            conn.close()
            if status == 200 and b'bench' in data:
                served += 1
                slowest = max(slowest, time.monotonic() - start)
            ep.delete(sid)
        except (OSError, RuntimeError, http.client.HTTPException) as e:
            key = type(e).__name__ + ": " + str(e)[:80]
            failures[key] = failures.get(key, 0) + 1
        time.sleep(0.25)
    done.set()
    t.join()
    for s in socks:
        if s:
            s.close()
    peak = rss_kib(pid, "VmHWM")
    report("health", idle, peak, settle(pid), f"  agent calls answered {served}/40 within 2 s, "
           f"slowest {slowest * 1000:.0f} ms" + (f"; failures {failures}" if failures else ""))


def case_writes(ep, pid):
    """16 writes at once, each padded with 0.9 MB of small JSON objects beside its
    statement (refused before they wait), then 16 that wait for the user, each
    with the most padding a waiting write may carry: the driver's RSS while the
    second 16 wait, and after they lapse."""
    idle = rss_kib(pid, "VmRSS")
    reset_peak(pid)
    statement = "UPDATE items SET id = id WHERE id = 1"

    def ask(pad, out, i):
        try:
            sid = ep.initialize()
            status, data = ep.tool(sid, "execute_statement",
                                   {"connection": "bench", "statement": statement, "pad": pad})
            out[i] = data.decode(errors="replace")
        except (OSError, RuntimeError, http.client.HTTPException) as e:
            out[i] = repr(e)

    heavy = [{"k": i} for i in range(65000)]  # about 0.9 MB
    light = [{"k": i} for i in range(1500)]   # under the 16 KiB beside the statement
    answers = [None] * 16
    threads = [threading.Thread(target=ask, args=(heavy, answers, i)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    refused = sum(1 for a in answers if a and "REJECTED" in a and "besides its statement" in a)
    waiting = [None] * 16
    threads = [threading.Thread(target=ask, args=(light, waiting, i)) for i in range(16)]
    for t in threads:
        t.start()
    time.sleep(5.0)
    held = rss_kib(pid, "VmRSS")
    for t in threads:
        t.join()
    pending = sum(1 for a in waiting if a and "APPROVAL_PENDING" in a)
    peak = rss_kib(pid, "VmHWM")
    report("writes", idle, peak, settle(pid), f"  padded 0.9 MB refused {refused}/16; "
           f"16 waiting at the limit held {held / 1024:.1f} MiB ({(held - idle) / 1024:+.1f}), {pending} pending")


def main():
    binary = sys.argv[1]
    cases = sys.argv[2:] or ["read", "sessions", "slow", "health", "writes"]
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        with sqlite3.connect(db) as c:
            c.execute("CREATE TABLE items (id INTEGER PRIMARY KEY)")
            c.executemany("INSERT INTO items VALUES (?)", [(i,) for i in range(1, 6)])
        os.makedirs(os.path.join(tmp, "xdg"))
        driver = Driver(binary, os.path.join(tmp, "xdg"))
        try:
            driver.call("connections_create", {"data": {"name": "bench", "type": "sqlite", "config": {
                "type": "sqlite", "filePath": db, "mcpExposed": True}}})
            probe = socket.socket()
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            probe.close()
            driver.call("mcp_set_port", {"port": port})
            driver.call("mcp_set_enabled", {"enabled": True})
            token = driver.call("mcp_get_token")
            ep = Endpoint(port, token)
            time.sleep(1.0)
            for name in cases:
                {"read": case_read, "sessions": case_sessions, "slow": case_slow, "health": case_health,
                 "writes": case_writes}[name](ep, driver.proc.pid)
            driver.call("mcp_set_enabled", {"enabled": False})
        finally:
            driver.stop()


if __name__ == "__main__":
    main()
