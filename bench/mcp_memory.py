#!/usr/bin/env python3
"""The headless driver's resident memory under three loads on its MCP endpoint.

  bench/mcp_memory.py DRIVER [case ...] [--agents 50 --seconds 300 --settle 20]
                         cases: read sessions slow health writes cells after
                         (default: all but cells and after)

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
            waiting for the user: RSS while they wait;
  cells     one agent read of a row with a stored 100 MB text and a 100 MB binary
            cell (SELECT t, b FROM big) on SQLite, and on a PostgreSQL (over TCP and
            through its Unix socket) and a MariaDB server this script starts in a
            scratch folder on 127.0.0.1 (as `nobody` when run as root); then rows the server sends whole (EXPLAIN VERBOSE
            of a 10 MB and a 100 MB value on PostgreSQL, SHOW CREATE PROCEDURE of
            10 MB and 100 MB bodies and a 32 MB geometry on MariaDB); the RSS is
            read right after each answer too;
  after     --agents SDK agents (node, tests/peers/mcp-clients/agents.mjs) working
            for --seconds on four SQLite files (reads crowding into BUSY, listings,
            reads given up on mid-call, writes this script approves or denies, new
            sessions every few calls, half never ended), then --settle seconds
            without them: idle, peak, settled and settled/idle, and the RSS along
            the run. Sessions whose client left end 15 s after their event stream
            went, so a settle under about 17 s still counts them.

A figure, not a test: run it by hand on an optimised build (an ASan build keeps
freed memory in its quarantine). Everything talks to 127.0.0.1 only.
"""
import http.client
import json
import os
import signal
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


def rss_parts(pid):
    return ", ".join(f"{field[3:].lower()} {rss_kib(pid, field) / 1024:.1f} MiB" for field in ("RssAnon", "RssFile"))


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Driver:
    """The driver's own protocol. A reader drains its output all the time: every
    agent call sends an event line, and a full pipe would stall the driver."""

    def __init__(self, binary, data_dir):
        env = dict(os.environ, XDG_DATA_HOME=data_dir)
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True)
        self.next_id = 0
        self.answers = {}
        self.cv = threading.Condition()
        self.send_lock = threading.Lock()
        self.reader = threading.Thread(target=self.read_lines, daemon=True)
        self.reader.start()

    def read_lines(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "id" in msg and ("ok" in msg or "err" in msg):
                with self.cv:
                    self.answers[msg["id"]] = msg
                    self.cv.notify_all()
        with self.cv:
            self.answers[None] = None
            self.cv.notify_all()

    def call(self, cmd, args=None, window=None):
        with self.send_lock:
            self.next_id += 1
            rid = self.next_id
            req = {"id": rid, "cmd": cmd}
            if args is not None:
                req["args"] = args
            if window:
                req["window"] = window
            self.proc.stdin.write(json.dumps(req) + "\n")
            self.proc.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: rid in self.answers or None in self.answers)
            msg = self.answers.pop(rid, None)
        if msg is None:
            raise RuntimeError("the driver ended")
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return msg.get("ok")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.reader.join()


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


BIG_TEXT, BIG_BYTES = 100_000_000, 100_000_000


def as_server_user():
    if os.geteuid() != 0:
        return {}
    import pwd
    pw = pwd.getpwnam("nobody")

    def drop():
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)
    return {"preexec_fn": drop}


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def wait_port(port, proc, what):
    for _ in range(600):
        if proc.poll() is not None:
            raise RuntimeError(f"{what} ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{what} did not listen")


def start_postgres(tmp):
    import glob
    bin_dir = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
    data = os.path.join(tmp, "pg")
    os.makedirs(data)
    if os.geteuid() == 0:
        os.chown(data, *[__import__("pwd").getpwnam("nobody")[i] for i in (2, 3)])
        os.chmod(tmp, 0o755)
    subprocess.run([f"{bin_dir}/initdb", "-D", data, "-U", "qv", "--auth=trust", "-E", "UTF8", "--locale=C", "-N"],
                   check=True, stdout=subprocess.DEVNULL, **as_server_user())
    port = free_port()
    proc = subprocess.Popen([f"{bin_dir}/postgres", "-D", data, "-p", str(port), "-c", "listen_addresses=127.0.0.1",
                             "-c", f"unix_socket_directories={data}", "-c", "fsync=off"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **as_server_user())
    wait_port(port, proc, "postgres")
    time.sleep(0.5)
    sql = ("CREATE TABLE big (id integer, t text, b bytea);"
           f"INSERT INTO big SELECT 1, repeat('x', {BIG_TEXT}), decode(repeat('ab', {BIG_BYTES}), 'hex');")
    subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(port), "-U", "qv", "-d", "postgres", "-q", "-c", sql],
                   check=True)
    config = {"type": "postgresql", "host": "127.0.0.1", "port": port, "database": "postgres",
              "auth": {"type": "password", "username": "qv", "password": "x"}, "ssl": {"mode": "disable"}}
    return proc, config


def start_mariadb(tmp):
    data, run = os.path.join(tmp, "mdb"), os.path.join(tmp, "mdbrun")
    os.makedirs(data)
    os.makedirs(run)
    if os.geteuid() == 0:
        import pwd
        pw = pwd.getpwnam("nobody")
        for d in (data, run):
            os.chown(d, pw.pw_uid, pw.pw_gid)
    subprocess.run(["mariadb-install-db", "--no-defaults", f"--datadir={data}",
                    "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=run),
                   **as_server_user())
    port = free_port()
    sock = os.path.join(run, "sock")
    proc = subprocess.Popen(["/usr/sbin/mariadbd", "--no-defaults", f"--datadir={data}", f"--tmpdir={run}",
                             f"--socket={sock}", f"--pid-file={run}/pid", f"--port={port}", "--bind-address=127.0.0.1",
                             "--skip-name-resolve", "--character-set-server=utf8mb4", "--max-allowed-packet=1G",
                             "--innodb-buffer-pool-size=64M"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **as_server_user())
    wait_port(port, proc, "mariadbd")
    sql = ("CREATE DATABASE bench; CREATE USER qv@'%' IDENTIFIED BY 'x'; GRANT ALL ON *.* TO qv@'%';"
           "CREATE TABLE bench.big (id integer, t longtext, b longblob) ENGINE=MyISAM;"
           f"INSERT INTO bench.big SELECT 1, REPEAT('x', {BIG_TEXT}), REPEAT(UNHEX('AB'), {BIG_BYTES});")
    # Rows the server sends whole: procedures of 10 MB and 100 MB for SHOW CREATE,
    # and a geometry of 32 MB stored.
    sql += "".join(f"CREATE PROCEDURE bench.{name}() SELECT '{'x' * size}';"
                   for name, size in (("p", WHOLE_UNDER), ("q", WHOLE_OVER)))
    sql += ("CREATE TABLE bench.geo (id integer, g geometry);"
            "INSERT INTO bench.geo VALUES (1, ST_GeomFromText(CONCAT('LINESTRING(', "
            "REPEAT('1.5 2,', 2000000), '3 4)')));")
    subprocess.run(["mariadb", "--no-defaults", "-S", sock, "-u", "root", "--max-allowed-packet=1G"],
                   input=sql.encode(), check=True)
    config = {"type": "mariadb", "host": "127.0.0.1", "port": port, "database": "bench",
              "auth": {"type": "password", "username": "qv", "password": "x"}}
    return proc, config


WHOLE_UNDER, WHOLE_OVER = 10_000_000, 100_000_000
# Statements whose rows the server cannot cut: one row under the 16 MiB a bounded
# read takes whole (shown cut), one over it (refused), and a big geometry.
WHOLE_ROWS = {
    "postgresql": [f"EXPLAIN VERBOSE SELECT repeat('x', {n})" for n in (WHOLE_UNDER, WHOLE_OVER)],
    "mariadb": ["SHOW CREATE PROCEDURE p", "SHOW CREATE PROCEDURE q", "SELECT g FROM geo"],
}
WHOLE_ROWS["postgresql-socket"] = WHOLE_ROWS["postgresql"]


def case_cells(ep, pid, driver, tmp):
    """One agent read of a stored 100 MB text and 100 MB binary cell per engine."""
    db = os.path.join(tmp, "cells.db")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, t TEXT, b BLOB)")
        c.execute("INSERT INTO big VALUES (1, ?, ?)", ("x" * BIG_TEXT, b"\xab" * BIG_BYTES))
    servers = []
    engines = [("sqlite", {"type": "sqlite", "filePath": db})]
    try:
        for start in (start_postgres, start_mariadb):
            proc, config = start(tmp)
            servers.append(proc)
            engines.append((config["type"], config))
            if config["type"] == "postgresql":
                # The same server through its Unix socket: the URL form's host names the folder.
                folder = os.path.join(tmp, "pg").replace("/", "%2F")
                engines.append(("postgresql-socket", dict(config, host=folder)))
        for name, config in engines:
            config = dict(config, mcpExposed=True)
            driver.call("connections_create", {"data": {"name": f"cells-{name}", "type": config["type"],
                                                        "config": config}})
            sid = ep.initialize()
            # The pool's connection is open before the figures start.
            ep.tool(sid, "execute_statement", {"connection": f"cells-{name}", "statement": "SELECT id FROM big"})
            for statement in ["SELECT t, b FROM big"] + WHOLE_ROWS.get(name, []):
                time.sleep(1.0)
                idle = rss_kib(pid, "VmRSS")
                reset_peak(pid)
                start = time.monotonic()
                status, data = ep.tool(sid, "execute_statement", {"connection": f"cells-{name}",
                                                                  "statement": statement})
                took = time.monotonic() - start
                peak, after = rss_kib(pid, "VmHWM"), rss_kib(pid, "VmRSS")
                shown = "error" if b'isError":true' in data else "rows"
                report(f"cells {name}: {statement[:48]}", idle, peak, settle(pid),
                       f"  right after {after / 1024:.1f} MiB ({(after - idle) / 1024:+.1f}); answer {len(data)} "
                       f"bytes ({shown}), {took:.2f} s")
            ep.delete(sid)
    finally:
        # A fast shutdown: the driver's pools still hold their sessions.
        for proc in servers:
            proc.send_signal(signal.SIGINT if proc.args[0].endswith("postgres") else signal.SIGTERM)
        for proc in servers:
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", "mcp-clients")


def case_after(ep, pid, driver, tmp, agents, seconds, settle_for):
    """N SDK agents (tests/peers/mcp-clients/agents.mjs) at work for T seconds on
    four SQLite files: reads that crowd each other into BUSY, listings, reads
    given up on mid-call, writes the user (this script, through the driver)
    approves or denies in turn; each agent leaves and comes back with a new
    session every few calls, half of them without ending it. Then the RSS once
    they are gone, against the RSS before they came."""
    names = []
    for i in range(1, 5):
        db = os.path.join(tmp, f"load{i}.db")
        with sqlite3.connect(db) as c:
            c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)")
            c.executemany("INSERT INTO t (name) VALUES (?)", [(f"row {k}",) for k in range(200)])
        driver.call("connections_create", {"data": {"name": f"load{i}", "type": "sqlite", "config": {
            "type": "sqlite", "filePath": db, "mcpExposed": True}}})
        names.append(f"load{i}")
    # Warmed with one call of each kind the agents make (a write approved and one denied
    # included), so that idle is the RSS of a driver that has served agents, with the
    # code and tables those calls page in.
    sid = ep.initialize()
    for name in names:
        ep.tool(sid, "execute_statement", {"connection": name, "statement": "SELECT count(*) FROM t"})
    ep.post({"jsonrpc": "2.0", "id": 3, "method": "tools/list"}, sid)
    ep.tool(sid, "list_tables", {"connection": names[0]})
    ep.tool(sid, "list_connections", {})
    # A read given up on mid-call, and a read refused BUSY beside one that runs:
    # the two answers the agents meet most after plain reads.
    slow = {"connection": names[1], "statement": "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL "
            "SELECT x + 1 FROM r WHERE x < 300000) SELECT count(*) FROM r"}
    gone = http.client.HTTPConnection("127.0.0.1", ep.port, timeout=30)
    gone.request("POST", "/mcp", body=json.dumps({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {
        "name": "execute_statement", "arguments": slow}}).encode(), headers={
        "Authorization": f"Bearer {ep.token}", "Content-Type": "application/json",
        "Accept": "application/json, text/event-stream", "Host": f"127.0.0.1:{ep.port}", "Mcp-Session-Id": sid})
    time.sleep(0.02)
    gone.close()
    refused = False
    for _ in range(20):
        running = threading.Thread(target=ep.tool, args=(sid, "execute_statement", slow))
        running.start()
        time.sleep(0.02)
        _, data = ep.tool(sid, "execute_statement", {"connection": names[1], "statement": "SELECT 1"})
        running.join()
        if b"BUSY" in data:
            refused = True
            break
    if not refused:
        raise RuntimeError("warm-up: no read was refused BUSY")
    for decision in ("approve", "deny"):
        write = threading.Thread(target=ep.tool, args=(sid, "execute_statement", {
            "connection": names[0], "statement": "INSERT INTO t (name) VALUES ('warm-up')", "reason": "warm-up"}))
        write.start()
        deadline = time.monotonic() + 30
        while write.is_alive() and time.monotonic() < deadline:
            for request in driver.call("mcp_approvals_list") or []:
                driver.call("mcp_approvals_answer", {"id": request["id"], "decision": decision}, window="main")
            time.sleep(0.05)
        write.join()
    ep.delete(sid)
    time.sleep(settle_for)
    idle = rss_kib(pid, "VmRSS")
    idle_parts = rss_parts(pid)
    reset_peak(pid)
    done = threading.Event()
    answered = {"approve": 0, "deny": 0}
    timeline = []

    def approver():
        turn = 0
        while not done.is_set():
            try:
                for request in driver.call("mcp_approvals_list") or []:
                    decision = "approve" if turn % 2 == 0 else "deny"
                    turn += 1
                    try:
                        driver.call("mcp_approvals_answer", {"id": request["id"], "decision": decision}, window="main")
                        answered[decision] += 1
                    except RuntimeError:
                        pass  # lapsed or withdrawn meanwhile
            except RuntimeError:
                return
            done.wait(0.3)

    def sampler():
        start = time.monotonic()
        while not done.wait(1.0):
            timeline.append((time.monotonic() - start, rss_kib(pid, "VmRSS")))

    threads = [threading.Thread(target=approver), threading.Thread(target=sampler)]
    for t in threads:
        t.start()
    try:
        run = subprocess.run(["node", os.path.join(PEER, "agents.mjs"), f"http://127.0.0.1:{ep.port}/mcp", ep.token,
                              str(agents), str(seconds), ",".join(names)],
                             cwd=PEER, capture_output=True, text=True, timeout=seconds + 300)
    finally:
        done.set()
        for t in threads:
            t.join()
    counts = json.loads(run.stdout.strip().splitlines()[-1]) if run.stdout.strip() else {"error": run.stderr[-500:]}
    end_of_run = rss_kib(pid, "VmRSS")
    peak = rss_kib(pid, "VmHWM")
    settled = settle(pid, settle_for)
    steps = max(1, len(timeline) // 10)
    shape = ", ".join(f"{t:.0f}s {k / 1024:.1f}" for t, k in timeline[steps - 1::steps])
    report("after", idle, peak, settled,
           f"  {agents} agents for {seconds} s; at the end {end_of_run / 1024:.1f} MiB; settled after {settle_for:.0f} s")
    print(f"          RSS during the run (MiB): {shape}")
    print(f"          idle {idle_parts}; settled {rss_parts(pid)} (file: the program's own code and mapped files)")
    print(f"          agents: {json.dumps(counts)}; user approved {answered['approve']}, denied {answered['deny']}",
          flush=True)


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("cases", nargs="*", help="read sessions slow health writes cells after (default: all but cells, after)")
    ap.add_argument("--agents", type=int, default=50, help="after: how many agents")
    ap.add_argument("--seconds", type=int, default=300, help="after: how long they work")
    ap.add_argument("--settle", type=float, default=20.0, help="after: seconds to wait before the settled RSS")
    args = ap.parse_args()
    binary = args.driver
    cases = args.cases or ["read", "sessions", "slow", "health", "writes"]
    case_cells_here = lambda ep, pid: case_cells(ep, pid, driver, tmp)
    case_after_here = lambda ep, pid: case_after(ep, pid, driver, tmp, args.agents, args.seconds, args.settle)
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
                 "writes": case_writes, "cells": case_cells_here, "after": case_after_here}[name](ep, driver.proc.pid)
            driver.call("mcp_set_enabled", {"enabled": False})
        finally:
            driver.stop()


if __name__ == "__main__":
    main()
