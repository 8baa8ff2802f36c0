#!/usr/bin/env python3
"""Every engine's road end to end, in one run: each row drives the headless driver (one
process per run, JSON lines on stdin/stdout, as the page's calls) and the tool a user
would otherwise reach for, alternating, on the same data from servers and peers started
here on 127.0.0.1 in one temporary folder. Started by bench/e2e/run.sh.

    bench/e2e/e2e.py DRIVER [--rows N] [--rounds R] [--csv FILE] [--only NAME ...]

Prints one Markdown table (median, min and max of the per-round ratio ours / theirs,
peak RSS of both) and writes every run to the CSV file. A row whose server, peer or
tool is missing, or that fails, is printed as "not run: <why>" and the others go on.
"""
import argparse
import csv
import json
import math
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from row_path_e2e import drain, make_table  # noqa: E402
from mssql_e2e import scenario as tds_scenario  # noqa: E402

PEERS = os.path.join(ROOT, "tests", "peers")
MONGO_STREAM_CAP = 10_000
MIB = 1024.0


class NotRun(Exception):
    """The row cannot run here (a tool or peer is missing) or failed; the reason is printed."""


def need(*programs):
    for p in programs:
        if not shutil.which(p) and not os.path.exists(p):
            raise NotRun(f"{os.path.basename(p)} is not installed")


def need_peer(name, module):
    need("node")
    if not os.path.exists(os.path.join(PEERS, name, "node_modules", module)):
        raise NotRun(f"the {name} peer is not installed (scripts/install-node-peers.sh)")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(check, what, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise NotRun(f"{what} did not start")


def quiet(argv, **kw):
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if out.returncode != 0:
        raise NotRun(f"{os.path.basename(argv[0])} failed: {out.stdout.decode(errors='replace')[-300:]}")
    return out.stdout.decode(errors="replace")


class Processes:
    """Every server and peer this run starts, each stopped by its own pid."""

    def __init__(self):
        self.started = []

    def start(self, argv, log, **kw):
        out = open(log, "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, **kw)
        out.close()
        self.started.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.started:
            self.started.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.started)):
            self.stop(proc)


def log_line(path, prefix, seconds=60, proc=None):
    """Waits for a line starting with `prefix` in a peer's log and gives the rest of it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            for line in open(path, errors="replace"):
                if line.startswith(prefix) and line.endswith("\n"):
                    return line[len(prefix):].strip()
        if proc is not None and proc.poll() is not None:
            raise NotRun(f"{os.path.basename(path)}: the peer exited: {open(path, errors='replace').read()[-300:]}")
        time.sleep(0.05)
    raise NotRun(f"no '{prefix.strip()}' line in {os.path.basename(path)}")


# ---------------------------------------------------------------- one measured run

def timed_process(argv, work, env=None, stdin_path=None, stdout_path=None, feed=None):
    """One process under GNU time: (seconds, peak KiB, output bytes, output tail)."""
    report = os.path.join(work, "time.out")
    stdin = open(stdin_path, "rb") if stdin_path else (subprocess.PIPE if feed else subprocess.DEVNULL)
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.PIPE
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report] + argv, stdin=stdin, stdout=stdout,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        if feed:
            size, tail = feed(proc)
        elif stdout_path:
            size, tail = 0, b""
        else:
            size, tail = drain(proc.stdout)
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for f in (stdin, stdout):
            if hasattr(f, "close") and f not in (subprocess.PIPE, subprocess.DEVNULL):
                f.close()
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        raise NotRun(f"{os.path.basename(argv[0])} exited with {proc.returncode}")
    peak = int(open(report).read().strip().splitlines()[-1])
    if stdout_path:
        size = os.path.getsize(stdout_path)
    return seconds, peak, size, tail


def read_answer(proc, wanted):
    """Lines up to the answer to request `wanted` (events and channel messages come first)."""
    read = 0
    while True:
        line = proc.stdout.readline()
        if not line:
            raise NotRun(f"the driver ended before answering request {wanted}")
        read += len(line)
        if line.startswith(b'{"id"'):
            message = json.loads(line)
            if message.get("id") == wanted:
                if "ok" not in message:
                    raise NotRun(f"request {wanted} failed: {line[:400].decode(errors='replace')}")
                return read, message["ok"]


def request(i, cmd, args):
    return (json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode()


class Driver:
    """The headless driver with one data directory (the connections made once, up front)."""

    def __init__(self, exe, work):
        self.exe = exe
        self.work = work
        self.home = os.path.join(work, "driver-home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ, XDG_DATA_HOME=self.home)

    def call_once(self, cmd, args):
        out = subprocess.run([self.exe], input=request(1, cmd, args), capture_output=True, env=self.env)
        for line in out.stdout.decode(errors="replace").splitlines():
            if line.startswith('{"id"'):
                message = json.loads(line)
                if message.get("id") == 1:
                    if "ok" not in message:
                        raise NotRun(f"{cmd} failed: {line[:400]}")
                    return message["ok"]
        raise NotRun(f"{cmd} gave no answer (driver exit {out.returncode})")

    def create(self, name, kind, config):
        return self.call_once("connections_create",
                              {"data": {"name": name, "type": kind, "config": dict(config, type=kind)}})["id"]

    def run(self, calls, stream_rows=None, home=None):
        """Sends `calls` one after another, each waiting for its answer. With `stream_rows`, the
        last call is a stream on channel "bench": everything is drained and its done message
        must count that many rows. Returns (seconds, peak KiB, bytes read, last answer)."""
        result = {}

        def feed(proc):
            read = 0
            for i, (cmd, args) in enumerate(calls[:-1], start=1):
                proc.stdin.write(request(i, cmd, args))
                proc.stdin.flush()
                n, _ = read_answer(proc, i)
                read += n
            cmd, args = calls[-1]
            proc.stdin.write(request(len(calls), cmd, args))
            proc.stdin.flush()
            if stream_rows is None:
                n, result["ok"] = read_answer(proc, len(calls))
                proc.stdin.close()
                rest, tail = drain(proc.stdout)
                return read + n + rest, tail
            proc.stdin.close()
            size, tail = drain(proc.stdout)
            last = tail.strip().splitlines()[-3:]
            if not any(b'"done"' in l and f'"totalStreamed":{stream_rows}'.encode() in l for l in last):
                raise NotRun("the stream did not end with its done message for all rows: "
                             + tail[-300:].decode(errors="replace"))
            return read + size, tail

        env = self.env if home is None else dict(self.env, XDG_DATA_HOME=home)
        seconds, peak, size, _ = timed_process([self.exe], self.work, env=env, feed=feed)
        return seconds, peak, size, result.get("ok")


def vm_hwm_kib(pid):
    """The process's peak resident size so far (KiB)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class WarmDriver:
    """One driver process kept running and connected, as the window's is: each timed call
    goes from writing its request line to its answer and, for a stream, to the channel's
    done message, whichever comes last. Nothing of the process's start, connect or exit
    is in the figure."""

    def __init__(self, driver, setup, home=None):
        env = driver.env if home is None else dict(driver.env, XDG_DATA_HOME=home)
        self.proc = subprocess.Popen([driver.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0
        try:
            for cmd, args in setup:
                self.call(cmd, args)
        except BaseException:
            self.close()
            raise

    def call(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(request(self.next_id, cmd, args))
        self.proc.stdin.flush()
        return read_answer(self.proc, self.next_id)[1]

    def timed(self, cmd, args, stream_rows=None):
        """(seconds, answer). With `stream_rows`, `args` is a stream's and gets its own query id
        and channel; the done message must count that many rows."""
        self.next_id += 1
        i = self.next_id
        channel = f"warm{i}"
        if stream_rows is not None:
            args = dict(args, onEvent="__CHANNEL__:" + channel,
                        options=dict(args.get("options", {}), queryId=channel))
        id_head = b'{"id":'
        channel_head = b'{"channel":"' + channel.encode() + b'"'
        out = self.proc.stdout
        state = {"answered": False, "answer": None, "done": stream_rows is None}

        def handle(line):
            if line.startswith(id_head):
                message = json.loads(line)
                if message.get("id") == i:
                    if "ok" not in message:
                        raise NotRun(f"{cmd} failed: {line[:400].decode(errors='replace')}")
                    state["answer"], state["answered"] = message["ok"], True
            elif line.startswith(channel_head):
                message = json.loads(line)["message"]
                if message.get("type") == "done":
                    if message.get("data", {}).get("totalStreamed") != stream_rows:
                        raise NotRun("the stream did not count all rows: " + line[:300].decode(errors="replace"))
                    state["done"] = True
                elif message.get("type") == "error":
                    raise NotRun("the stream failed: " + line[:300].decode(errors="replace"))

        start = time.monotonic()
        self.proc.stdin.write(request(i, cmd, args))
        self.proc.stdin.flush()
        # Lines are looked at only while short, or when they are answers: a page of rows
        # is passed over unread, so the reading costs what draining the pipe costs.
        pieces, length, skipping = [], 0, False
        while not state["answered"] or not state["done"]:
            chunk = out.read1(1 << 20)
            if not chunk:
                raise NotRun(f"the driver ended before answering request {i}")
            pos = 0
            while pos < len(chunk):
                nl = chunk.find(b"\n", pos)
                end = nl if nl >= 0 else len(chunk)
                if not skipping:
                    pieces.append(chunk[pos:end])
                    length += end - pos
                    if length >= 4096 and not pieces[0].startswith(id_head):
                        pieces, length, skipping = [], 0, True
                if nl < 0:
                    break
                if not skipping:
                    handle(b"".join(pieces))
                pieces, length, skipping = [], 0, False
                pos = nl + 1
        return time.monotonic() - start, state["answer"]

    def peak_kib(self):
        return vm_hwm_kib(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class WarmSide:
    """The warm figure of a row: `setup` sent once to a driver started for the row, then
    `timed` (cmd, args) timed in it every round."""

    def __init__(self, driver, setup, timed, stream_rows=None, check=None, before=None, home=None):
        self.driver, self.setup, self.timed_call = driver, setup, timed
        self.stream_rows, self.check, self.before, self.home = stream_rows, check, before, home
        self.warm = None

    def open(self):
        self.warm = WarmDriver(self.driver, self.setup, home=self.home)

    def __call__(self):
        if self.before:
            self.before()
        cmd, args = self.timed_call
        seconds, answer = self.warm.timed(cmd, args, stream_rows=self.stream_rows)
        if self.check:
            self.check(answer)
        return seconds, self.warm.peak_kib()

    def close(self):
        if self.warm is not None:
            self.warm.close()
            self.warm = None


class McpRead:
    """The warm side of the MCP row: a driver with its MCP server on, in a home of its own
    (the setting would otherwise start a server in every other row's driver), and one SDK
    client session connected to it; each call is one whole read."""

    def __init__(self, bench, kind, config, statement, total, page):
        self.bench, self.kind, self.config, self.statement, self.total = bench, kind, config, statement, total
        self.page = page
        self.warm = self.client = None

    def open(self):
        home = os.path.join(self.bench.work, f"mcp-home-{self.kind}")
        os.makedirs(home, exist_ok=True)
        self.warm = WarmDriver(self.bench.driver, [], home=home)
        try:
            name = f"mcp-{self.kind}"
            conn = self.warm.call("connections_create", {"data": {"name": name, "type": self.kind, "config": dict(
                self.config, type=self.kind, mcpExposed=True)}})
            self.warm.call("connections_connect", {"id": conn["id"]})
            port = free_port()
            self.warm.call("mcp_set_port", {"port": port})
            self.warm.call("mcp_set_enabled", {"enabled": True})
            token = self.warm.call("mcp_get_token", {})
            self.client = subprocess.Popen(
                ["node", os.path.join(PEERS, "mcp-clients", "read_rows.mjs"), f"http://127.0.0.1:{port}/mcp", token,
                 name, self.statement, str(self.total), str(self.page)], cwd=os.path.join(PEERS, "mcp-clients"),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            ready = self.client.stdout.readline().strip()
            if ready != "ready":
                raise NotRun("the SDK client did not connect: " + (ready or self.client.stderr.read()[-300:]))
        except BaseException:
            self.close()
            raise

    def __call__(self):
        start = time.monotonic()
        self.client.stdin.write("read\n")
        self.client.stdin.flush()
        line = self.client.stdout.readline().split()
        seconds = time.monotonic() - start
        if len(line) != 2 or line[0] == "error" or int(line[1]) != self.total:
            raise NotRun("the MCP read failed: " + " ".join(line)[:300])
        return seconds, self.warm.peak_kib()

    def close(self):
        if self.client is not None:
            self.client.stdin.close()
            try:
                self.client.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.client.kill()
                self.client.wait()
            self.client = None
        if self.warm is not None:
            try:
                self.warm.call("mcp_set_enabled", {"enabled": False})
            except (NotRun, OSError):
                pass
            self.warm.close()
            self.warm = None


def seed_conversation(store, n):
    """A conversation "long" of `n` messages, every other one an assistant message with a
    tool call and a result of about 30 KiB."""
    import sqlite3
    result = json.dumps({"rows": [["x" * 100] * 3] * 100})
    db = sqlite3.connect(store)
    try:
        db.execute("INSERT INTO ai_conversations VALUES ('long', 'openai', 'm', 't', "
                   "'2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', NULL, NULL)")
        rows = []
        for i in range(n):
            t = f"2026-01-01 00:00:00.{i + 1:06d}+00:00"
            if i % 2 == 0:
                rows.append((f"m{i}", "long", "user", f"question {i}", None, t))
            else:
                blocks = [{"kind": "tool_use", "tool_use": {"id": f"c{i}", "name": "list_tables", "input": {}}},
                          {"kind": "tool_result", "tool_result": {"tool_use_id": f"c{i}",
                                                                  "content": {"kind": "text", "text": result},
                                                                  "is_error": False}},
                          {"kind": "text", "text": f"answer {i}"}]
                rows.append((f"m{i}", "long", "assistant", f"answer {i}", json.dumps(blocks), t))
        db.executemany("INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?)", rows)
        db.commit()
    except sqlite3.Error as e:
        raise NotRun(f"the store could not be seeded: {e}")
    finally:
        db.close()


def stream_calls(connection_id, query, extra=None):
    options = {"queryId": "bench", "autoLimit": {"mode": "disabled"}}
    options.update(extra or {})
    return [("connections_connect", {"id": connection_id}),
            ("db_queries_execute_stream", {"connectionId": connection_id, "query": query, "options": options,
                                           "onEvent": "__CHANNEL__:bench"})]


# ---------------------------------------------------------------- the table

class Bench:
    def __init__(self, args):
        self.args = args
        self.rounds = args.rounds
        self.rows = args.rows
        self.sizes = sorted({max(1, min(100_000, args.rows // 10)), args.rows})
        self.work = tempfile.mkdtemp(prefix="qv-e2e-")
        os.chmod(self.work, 0o755)
        # PostgreSQL and MariaDB refuse to run as root: their folders belong to nobody then.
        self.as_user = {"user": "nobody", "group": "nogroup"} if os.geteuid() == 0 else {}
        self.own(self.work)
        self.procs = Processes()
        self.driver = Driver(os.path.abspath(args.driver), self.work)
        # Another build's driver on the same data directory, timed in the same rounds, so
        # a change is judged against its base under the same load.
        self.base = Driver(os.path.abspath(args.base_driver), self.work) if args.base_driver else None
        self.table = []  # (path, rows label, summary dict or "not run: ...")
        self.raw = []
        self.pg = None

    def own(self, path):
        if self.as_user:
            shutil.chown(path, "nobody", "nogroup")

    def measure(self, path, size, ours, theirs, aim=None, warm=None):
        """Alternates ours() (the driver run whole), its warm side (the same last call in one
        driver already started and connected) and theirs(), each giving (seconds, peak KiB),
        for the rounds. `warm` defaults to the one ours() was made with."""
        load = os.getloadavg()[0]
        warm = warm or getattr(ours, "warm", None)
        if warm is not None:
            warm.open()
        try:
            self.alternate(path, size, ours, warm, theirs, aim, load)
        finally:
            if warm is not None:
                warm.close()

    def alternate(self, path, size, ours, warm, theirs, aim, load):
        # Untimed first runs: the server's caches (and PostgreSQL's hint bits after a fresh
        # load) would otherwise be paid by whichever side runs first.
        for _ in range(self.args.warmup):
            for fn in (ours, warm, theirs):
                if fn is not None:
                    fn()
        base = getattr(ours, "base", None) if self.base else None
        if base is not None:
            for _ in range(self.args.warmup):
                base()
        sides = ("base", "ours", "warm", "theirs")
        times, peaks = {k: [] for k in sides}, {k: [] for k in sides}
        ratios = {k: [] for k in sides}
        for r in range(1, self.rounds + 1):
            for side, fn in (("base", base), ("ours", ours), ("warm", warm), ("theirs", theirs)):
                if fn is None:
                    continue
                seconds, peak = fn()
                times[side].append(seconds)
                peaks[side].append(peak)
                self.raw.append({"path": path, "rows": size, "round": r, "side": side,
                                 "seconds": f"{seconds:.4f}", "peak_kib": peak, "load1": f"{os.getloadavg()[0]:.1f}"})
            if theirs is not None:
                for side in ("base", "ours", "warm"):
                    if len(times[side]) == r:
                        ratios[side].append(times[side][-1] / times["theirs"][-1])
            said = [f"{side} {times[side][-1]:.3f} s" + (f" ({ratios[side][-1]:.2f})" if ratios[side] else "")
                    for side in sides if len(times[side]) == r]
            print(f"  {path} [{size}] round {r}: " + ", ".join(said), file=sys.stderr, flush=True)
        summary = {"aim": aim, "load": f"{load:.0f}–{os.getloadavg()[0]:.0f}"}
        for side, key in (("ours", "ours"), ("warm", "warm"), ("base", "base"), ("theirs", "theirs")):
            if times[side]:
                summary[key] = statistics.median(times[side])
                summary[key + "_peak"] = max(peaks[side])
        for side, key in (("ours", ""), ("warm", "w"), ("base", "base_")):
            if ratios[side]:
                summary[key + "ratio"] = statistics.median(ratios[side])
                summary[key + "rmin"] = min(ratios[side])
                summary[key + "rmax"] = max(ratios[side])
        self.table.append((path, size, summary))

    def not_run(self, path, why, size=""):
        print(f"  {path}: not run: {why}", file=sys.stderr, flush=True)
        # One table cell: the first line of the reason, shortened, with no column bar in it.
        cell = " ".join(why.split())[:160].replace("|", "/")
        self.table.append((path, size, f"not run: {cell}"))

    def theirs(self, argv, env=None, stdin_path=None, to_file=None, expect_bytes=True):
        def run():
            seconds, peak, size, _ = timed_process(argv, self.work, env=env, stdin_path=stdin_path,
                                                   stdout_path=to_file)
            if expect_bytes and size == 0:
                raise NotRun(f"{os.path.basename(argv[0])} gave no output")
            return seconds, peak
        return run

    def ours(self, calls, stream_rows=None, check=None, before=None, home=None, warm=False):
        def on(driver):
            def run():
                if before:
                    before()
                seconds, peak, _, answer = driver.run(calls, stream_rows=stream_rows, home=home)
                if check:
                    check(answer)
                return seconds, peak
            return run
        run = on(self.driver)
        if self.base:
            run.base = on(self.base)
        if warm:
            run.warm = WarmSide(self.driver, calls[:-1], calls[-1], stream_rows=stream_rows, check=check,
                                before=before, home=home)
        return run

    # ---------------------------------------------------------------- servers

    def postgres(self):
        if isinstance(self.pg, NotRun):
            raise self.pg
        if self.pg:
            return self.pg
        try:
            self.pg = self.start_postgres()
        except (NotRun, subprocess.CalledProcessError, OSError) as e:
            self.pg = e if isinstance(e, NotRun) else NotRun(str(e))  # the other rows say the same, untried
            raise self.pg
        return self.pg

    def start_postgres(self):
        bins = next((f"/usr/lib/postgresql/{v}/bin" for v in ("15", "16", "14")
                     if os.path.exists(f"/usr/lib/postgresql/{v}/bin/postgres")), None)
        if not bins:
            raise NotRun("PostgreSQL server binaries are not installed")
        need("pgbench", "psql")
        data = os.path.join(self.work, "pg")
        port = free_port()
        subprocess.run([f"{bins}/initdb", "-D", data, "-U", "postgres", "--auth=trust"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **self.as_user)
        proc = self.procs.start([f"{bins}/postgres", "-D", data, "-p", str(port), "-k", self.work,
                                 "-c", "listen_addresses=127.0.0.1"], os.path.join(self.work, "pg.log"), **self.as_user)
        try:
            return self.fill_postgres(bins, port)
        except (NotRun, subprocess.CalledProcessError, OSError) as e:
            self.procs.stop(proc)
            raise NotRun(str(e))

    def fill_postgres(self, bins, port):
        wait_for(lambda: subprocess.run([f"{bins}/pg_isready", "-q", "-h", "127.0.0.1", "-p", str(port)]).returncode == 0,
                 "postgres")
        conn = ["-h", "127.0.0.1", "-p", str(port), "-U", "postgres"]
        scale = max(1, math.ceil(self.rows / 100_000))
        quiet(["pgbench", "-i", "-q", "-s", str(scale)] + conn + ["postgres"])
        psql = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"] + conn + ["-d", "postgres"]
        if self.rows < scale * 100_000:
            quiet(psql + ["-c", f"DELETE FROM pgbench_accounts WHERE aid > {self.rows}", "-c", "VACUUM ANALYZE pgbench_accounts"])
        conn_id = self.driver.create("pg", "postgresql", {
            "host": "127.0.0.1", "port": port, "database": "postgres",
            "auth": {"type": "password", "username": "postgres", "password": ""}, "ssl": {"mode": "disable"}})
        return {"bins": bins, "port": port, "conn": conn, "psql": psql, "id": conn_id}

    def sqlite(self):
        if not hasattr(self, "_lite"):
            need("sqlite3")
            path = os.path.join(self.work, "t.db")
            make_table(path, self.rows)
            self._lite = (path, self.driver.create("lite", "sqlite", {"filePath": path}))
        return self._lite

    # ---------------------------------------------------------------- rows

    def row_sqlite_stream(self):
        path, conn_id = self.sqlite()
        for n in self.sizes:
            q = f"SELECT * FROM t LIMIT {n}"
            self.measure("SQLite stream", n, self.ours(stream_calls(conn_id, q), stream_rows=n, warm=True),
                         self.theirs(["sqlite3", "-json", path, q]), aim="stream")

    def row_pg_stream(self):
        pg = self.postgres()
        for n in self.sizes:
            q = f"SELECT * FROM pgbench_accounts LIMIT {n}"
            self.measure("PostgreSQL stream", n, self.ours(stream_calls(pg["id"], q), stream_rows=n, warm=True),
                         self.theirs(["psql", "-X", "-A", "-t"] + pg["conn"] + ["-d", "postgres", "-c", q]),
                         aim="stream")

    def mariadb(self):
        """One MariaDB server for the run (started on first use), a user `bench` with a
        password and a database `sb`; stopped with the others at the end."""
        if isinstance(getattr(self, "_maria", None), NotRun):
            raise self._maria
        if getattr(self, "_maria", None):
            return self._maria
        try:
            self._maria = self.start_mariadb()
        except (NotRun, subprocess.CalledProcessError, OSError) as e:
            self._maria = e if isinstance(e, NotRun) else NotRun(str(e))
            raise self._maria
        return self._maria

    def start_mariadb(self):
        need("mariadb-install-db", "mariadbd", "mariadb")
        data, sock, port = os.path.join(self.work, "maria"), os.path.join(self.work, "maria.sock"), free_port()
        user = ["--user=nobody"] if self.as_user else []
        quiet(["mariadb-install-db", "--no-defaults"] + user + [f"--datadir={data}", "--auth-root-authentication-method=normal"])
        proc = self.procs.start(["mariadbd", "--no-defaults"] + user + [
            f"--datadir={data}", f"--socket={sock}", f"--port={port}", "--bind-address=127.0.0.1",
            "--innodb-buffer-pool-size=512M", "--skip-log-bin"], os.path.join(self.work, "maria.log"))
        try:
            wait_for(lambda: subprocess.run(["mariadb", "-S", sock, "-u", "root", "-e", "SELECT 1"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0,
                     "mariadbd")
            password = "bench-" + os.urandom(6).hex()
            quiet(["mariadb", "-S", sock, "-u", "root", "-e",
                   f"CREATE DATABASE sb; CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY '{password}'; "
                   "GRANT ALL ON *.* TO 'bench'@'127.0.0.1'"])
            conn_id = self.driver.create("maria", "mariadb", {
                "host": "127.0.0.1", "port": port, "database": "sb",
                "auth": {"type": "password", "username": "bench", "password": password}})
        except (NotRun, subprocess.CalledProcessError, OSError) as e:
            self.procs.stop(proc)
            raise NotRun(str(e))
        return {"port": port, "sock": sock, "password": password, "id": conn_id,
                "env": dict(os.environ, MYSQL_PWD=password),
                "client": ["mariadb", "--batch", "--quick", "-h", "127.0.0.1", "-P", str(port), "-u", "bench", "sb"]}

    def row_mariadb_stream(self):
        need("sysbench")
        maria = self.mariadb()
        quiet(["sysbench", "oltp_read_only", "--tables=1", f"--table-size={self.rows}", "--mysql-host=127.0.0.1",
               f"--mysql-port={maria['port']}", "--mysql-user=bench", f"--mysql-password={maria['password']}",
               "--mysql-db=sb", "prepare"])
        for n in self.sizes:
            q = f"SELECT * FROM sbtest1 LIMIT {n}"
            self.measure("MariaDB stream", n, self.ours(stream_calls(maria["id"], q), stream_rows=n, warm=True),
                         self.theirs(maria["client"] + ["-e", q], env=maria["env"]), aim="stream")

    def row_grid_open(self):
        pg = self.postgres()
        # The statement and options the table view sends when a table is opened.
        q = 'SELECT * FROM "public"."pgbench_accounts" LIMIT 1000000'
        extra = {"tableContext": {"database": "postgres", "table": "public.pgbench_accounts"}, "database": "postgres"}
        self.measure("Table grid open (PostgreSQL)", min(self.rows, 1_000_000),
                     self.ours(stream_calls(pg["id"], q, extra), stream_rows=min(self.rows, 1_000_000), warm=True),
                     self.theirs(["psql", "-X", "-A", "-t"] + pg["conn"] + ["-d", "postgres", "-c", q]), aim="stream")

    def row_csv_export_pg(self):
        pg = self.postgres()
        out = os.path.join(self.work, "export.csv")
        calls = [("connections_connect", {"id": pg["id"]}),
                 ("exports_table", {"connectionId": pg["id"], "databaseName": "postgres",
                                    "table": "public.pgbench_accounts", "format": "csv",
                                    "options": {"filePath": out}})]
        self.measure("CSV export (PostgreSQL)", self.rows,
                     self.ours(calls, check=lambda _: self.expect_lines(out, self.rows), warm=True),
                     self.theirs(pg["psql"] + ["-c", "COPY pgbench_accounts TO STDOUT (FORMAT csv)"],
                                 to_file=os.path.join(self.work, "copy.csv")), aim="export")

    def row_csv_export_sqlite(self):
        path, conn_id = self.sqlite()
        out = os.path.join(self.work, "lite-export.csv")
        calls = [("connections_connect", {"id": conn_id}),
                 ("exports_table", {"connectionId": conn_id, "databaseName": "main", "table": "t", "format": "csv",
                                    "options": {"filePath": out}})]
        self.measure("CSV export (SQLite)", self.rows,
                     self.ours(calls, check=lambda _: self.expect_lines(out, self.rows), warm=True),
                     self.theirs(["sqlite3", "-csv", "-header", path, "SELECT * FROM t"],
                                 to_file=os.path.join(self.work, "lite-cli.csv")), aim="export")

    def expect_lines(self, path, rows):
        with open(path, "rb") as f:
            lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
        if lines < rows:
            raise NotRun(f"{os.path.basename(path)} holds {lines} lines, fewer than {rows} rows")
        os.remove(path)

    def csv_import_pg(self, label, theirs_argv, stdin_path=None, script=None, table="pgbench_accounts",
                      target="acc_copy", aim="import"):
        """The PostgreSQL CSV import of `table` into `target` (made like it) against
        `theirs_argv`, which may name the CSV as {source}; `script` (path, lines) writes
        the file theirs runs from the CSV's data lines first."""
        pg = self.postgres()
        source = os.path.join(self.work, f"import-{table}.csv")
        with open(source, "wb") as f:
            subprocess.run(pg["psql"] + ["-c", f"COPY {table} TO STDOUT (FORMAT csv, HEADER true)"],
                           stdout=f, check=True)
        if script:
            with open(source, "rb") as src:
                src.readline()
                script[1](src.readlines())
        quiet(pg["psql"] + ["-c", f"CREATE TABLE IF NOT EXISTS {target} (LIKE {table} INCLUDING ALL)"])
        empty = lambda: quiet(pg["psql"] + ["-c", f"TRUNCATE {target}", "-c", "CHECKPOINT"])

        def count_rows(_=None):
            got = int(quiet(pg["psql"] + ["-At", "-c", f"SELECT count(*) FROM {target}"]).strip())
            if got != self.rows:
                raise NotRun(f"the import left {got} rows, not {self.rows}")

        calls = [("connections_connect", {"id": pg["id"]}),
                 ("imports_from_csv", {"config": {"connectionId": pg["id"], "tableName": target,
                                                  "filePath": source, "format": "csv", "database": "postgres",
                                                  "options": {"hasHeader": True}}})]
        copy = self.theirs(pg["psql"] + [a.replace("{source}", source) for a in theirs_argv],
                           stdin_path=source if stdin_path else None, expect_bytes=False)

        def theirs():
            empty()
            result = copy()
            count_rows()
            return result
        self.measure(label, self.rows, self.ours(calls, before=empty, check=count_rows, warm=True), theirs, aim=aim)

    def row_csv_import_pg(self):
        self.csv_import_pg("CSV import (PostgreSQL)", ["-c", "COPY acc_copy FROM STDIN (FORMAT csv, HEADER true)"],
                           stdin_path=True)

    def row_csv_import_pg_batched(self):
        # The import commits once per batch of 1000 rows (a written rule), so the fair
        # floor is COPY committed per 1000 rows too: one psql script of COPY blocks.
        path = os.path.join(self.work, "import-batched.sql")

        def write(lines):
            with open(path, "wb") as out:
                for at in range(0, len(lines), 1000):
                    out.write(b"COPY acc_copy FROM STDIN (FORMAT csv);\n")
                    out.writelines(lines[at:at + 1000])
                    out.write(b"\\.\n")
        self.csv_import_pg("CSV import (PostgreSQL) vs COPY per 1000 rows",
                           ["-q", "-v", "ON_ERROR_STOP=1", "-f", path], script=(path, write))

    def row_csv_import_sqlite(self):
        path, conn_id = self.sqlite()
        self.csv_import_sqlite("CSV import (SQLite, default batch)", path, conn_id, "t", "t_copy",
                               "(id INTEGER PRIMARY KEY, name TEXT, city TEXT, score REAL, created TEXT)")

    def csv_import_sqlite(self, label, path, conn_id, table, target, columns):
        """The SQLite CSV import of `table`'s rows (as sqlite3 -csv writes them) into
        `target` (made with `columns`) against sqlite3's .import."""
        source = os.path.join(self.work, f"lite-import-{table}.csv")
        with open(source, "wb") as f:
            subprocess.run(["sqlite3", "-csv", "-header", path, f"SELECT * FROM {table}"], stdout=f, check=True)
        quiet(["sqlite3", path, f"CREATE TABLE IF NOT EXISTS {target} {columns}"])
        empty = lambda: quiet(["sqlite3", path, f"DELETE FROM {target}", "VACUUM"])

        def count_rows(_=None):
            got = int(quiet(["sqlite3", path, f"SELECT count(*) FROM {target}"]).strip())
            if got != self.rows:
                raise NotRun(f"the import left {got} rows, not {self.rows}")

        calls = [("connections_connect", {"id": conn_id}),
                 ("imports_from_csv", {"config": {"connectionId": conn_id, "tableName": target, "filePath": source,
                                                  "format": "csv", "options": {"hasHeader": True}}})]
        cli = self.theirs(["sqlite3", path, f".import --csv --skip 1 {source} {target}"], expect_bytes=False)

        def theirs():
            empty()
            result = cli()
            count_rows()
            return result
        self.measure(label, self.rows, self.ours(calls, before=empty, check=count_rows, warm=True), theirs,
                     aim="import-sqlite")

    def row_redis_walk(self):
        need("redis-server", "redis-cli")
        port = free_port()
        folder = os.path.join(self.work, "redis")
        os.makedirs(folder)
        proc = self.procs.start(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", folder, "--enable-debug-command", "yes"],
                                os.path.join(self.work, "redis.log"))
        try:
            cli = ["redis-cli", "-h", "127.0.0.1", "-p", str(port)]
            wait_for(lambda: subprocess.run(cli + ["PING"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL).returncode == 0, "redis-server")
            quiet(cli + ["DEBUG", "POPULATE", str(self.rows), "key"])
            conn_id = self.driver.create("redis", "redis", {"host": "127.0.0.1", "port": port})
            self.measure("Redis key walk", self.rows, self.redis_walk(conn_id), self.theirs(cli + ["--scan"]))
        finally:
            self.procs.stop(proc)

    def redis_walk(self, conn_id):
        """The key browser's walk as the page asks it: 10,000 keys first, then pages of 5,000
        (REDIS_PAGE= another size), each with the cursor the last one gave."""
        first, page = 10000, int(os.environ.get("REDIS_PAGE", "5000"))

        def feed(proc):
            proc.stdin.write(request(1, "connections_connect", {"id": conn_id}))
            proc.stdin.flush()
            read, _ = read_answer(proc, 1)
            cursor, keys, i = None, 0, 1
            while True:
                i += 1
                args = {"connectionId": conn_id, "database": "db0", "pattern": "*", "count": first if i == 2 else page}
                if cursor is not None:
                    args["cursor"] = cursor
                proc.stdin.write(request(i, "redis_scan_keys_paged", args))
                proc.stdin.flush()
                n, answer = read_answer(proc, i)
                read += n
                keys += len(answer["items"])
                cursor = answer["nextCursor"]
                if cursor is None:
                    break
            proc.stdin.close()
            drain(proc.stdout)
            if keys < self.rows:
                raise NotRun(f"the walk gave {keys} keys of {self.rows}")
            return read, b""

        def run():
            seconds, peak, _, _ = timed_process([self.driver.exe], self.work, env=self.driver.env, feed=feed)
            return seconds, peak
        return run

    def row_mssql_stream(self):
        need_peer("tds", ".")
        need("tsql")
        for n in self.sizes:
            folder = os.path.join(self.work, f"tds-{n}")
            os.makedirs(folder)
            with open(os.path.join(folder, "s.json"), "w") as f:
                json.dump(tds_scenario(n), f)
            port_file = os.path.join(folder, "port")
            proc = self.procs.start(["node", os.path.join(PEERS, "tds", "server.js"), "--scenario",
                                     os.path.join(folder, "s.json"), "--port-file", port_file],
                                    os.path.join(folder, "peer.log"))
            try:
                wait_for(lambda: os.path.exists(port_file) and open(port_file).read().strip(), "the TDS peer")
                port = int(open(port_file).read())
                conn_id = self.driver.create(f"tds-{n}", "mssql", {
                    "host": "127.0.0.1", "port": port, "database": "shop", "ssl": {"mode": "disable"},
                    "auth": {"type": "password", "username": "sa", "password": "pw"}})
                script = os.path.join(folder, "q.sql")
                with open(script, "w") as f:
                    f.write("select big\ngo\nexit\n")
                env = dict(os.environ, TDSVER="7.4", FREETDSCONF="/dev/null")
                self.measure("SQL Server stream (scripted TDS peer)", n,
                             self.ours(stream_calls(conn_id, "select big"), stream_rows=n, warm=True),
                             self.theirs(["tsql", "-H", "127.0.0.1", "-p", str(port), "-U", "sa", "-P", "pw", "-o", "q"],
                                         env=env, stdin_path=script), aim="stream")
            finally:
                self.procs.stop(proc)

    def row_clickhouse_stream(self):
        need_peer("clickhouse-http", "chdb")
        need("curl")
        folder = os.path.join(self.work, "ch")
        os.makedirs(folder)
        users = os.path.join(folder, "users.json")
        with open(users, "w") as f:
            f.write('{"default":{"password":""}}')
        log = os.path.join(folder, "front.log")
        proc = self.procs.start(["node", os.path.join(PEERS, "clickhouse-http", "server.js"), "--data",
                                 os.path.join(folder, "data"), "--users", users], log)
        try:
            port = int(log_line(log, "listening ", proc=proc).split()[0])
            conn_id = self.driver.create("ch", "clickhouse", {
                "host": "127.0.0.1", "port": port, "database": "default",
                "auth": {"type": "password", "username": "default", "password": ""}})
            url = (f"http://127.0.0.1:{port}/?default_format=JSONCompactEachRowWithNamesAndTypes"
                   "&http_write_exception_in_output_format=0&readonly=2&cancel_http_readonly_queries_on_client_close=1")
            for n in self.sizes:
                q = ("SELECT number AS id, toString(number) AS name, number * 0.5 AS value, "
                     f"toDateTime(number) AS created FROM numbers({n})")
                self.measure("ClickHouse stream (chdb front)", n, self.ours(stream_calls(conn_id, q), stream_rows=n, warm=True),
                             self.theirs(["curl", "-s", "-f", url, "--data-binary", q]), aim="stream")
        finally:
            self.procs.stop(proc)

    def row_mongo_stream(self):
        need_peer("mongo-wire", "mongodb")
        folder = os.path.join(self.work, "mongo")
        os.makedirs(folder)
        log = os.path.join(folder, "fixture.out")
        proc = self.procs.start(["node", "--max-old-space-size=4096", os.path.join(PEERS, "mongo-wire", "server.js")], log)
        try:
            port = int(log_line(log, "listening ", proc=proc))
            conn_id = self.driver.create("mongo", "mongodb", {"host": "127.0.0.1", "port": port, "database": "b"})
            reader = os.path.join(PEERS, "mongo-wire", "bench_read.js")
            # A streamed shell find is the open-table read, which stops at its row cap and
            # closes the cursor: over a larger collection both sides read its first rows.
            for n in self.sizes:
                self.mongo_seed(port, n)
                shown = min(n, MONGO_STREAM_CAP)
                path = "MongoDB find (wire fixture)" if n <= MONGO_STREAM_CAP else \
                    f"MongoDB find (wire fixture), first {MONGO_STREAM_CAP:,} of a collection of"
                self.measure(path, n, self.ours(stream_calls(conn_id, "db.bench.find()"), stream_rows=shown, warm=True),
                             self.theirs(["node", reader, str(port), "b", "bench", str(shown)]), aim="stream")
        finally:
            self.procs.stop(proc)

    def mongo_seed(self, port, n):
        script = ("const { MongoClient } = require('mongodb');"
                  "(async () => { const c = new MongoClient(`mongodb://127.0.0.1:" + str(port) + "/?directConnection=true`);"
                  "await c.connect(); const a = c.db('admin');"
                  "await a.command({ qvFixture: 'reset' });"
                  "await a.command({ qvFixture: 'seed', db: 'b', collection: 'bench', count: " + str(n) + " });"
                  "await c.close(); })().catch((e) => { console.error(String(e)); process.exit(1); });")
        quiet(["node", "-e", script], cwd=os.path.join(PEERS, "mongo-wire"))

    def row_mcp_read(self):
        """An agent's read through execute_statement over streamable HTTP: one TypeScript SDK
        client session on the server of a running driver, the same rows as one run of the
        engine's client. A tool answer is cut at 32 KiB (and at 1,000 rows), so the read is
        pages (LIMIT/OFFSET) that each fit, one call each: 400 rows of `t`, 250 of pgbench's."""
        need_peer("mcp-clients", "@modelcontextprotocol/sdk")
        total = min(10_000, self.rows)
        lite, _ = self.sqlite()
        targets = [("SQLite", "sqlite", {"filePath": lite}, "SELECT * FROM t", 400,
                    self.theirs(["sqlite3", "-json", lite, f"SELECT * FROM t LIMIT {total}"]), "sqlite3 -json")]
        try:
            pg = self.postgres()
            config = {"host": "127.0.0.1", "port": pg["port"], "database": "postgres", "ssl": {"mode": "disable"},
                      "auth": {"type": "password", "username": "postgres", "password": ""}}
            q = "SELECT * FROM pgbench_accounts ORDER BY aid"
            targets.append(("PostgreSQL", "postgresql", config, q, 250,
                            self.theirs(["psql", "-X", "-A", "-t"] + pg["conn"] + ["-d", "postgres", "-c",
                                                                                  f"{q} LIMIT {total}"]), "psql -At"))
        except NotRun as e:
            self.not_run("MCP execute_statement read (PostgreSQL) against psql -At", str(e), total)
        for label, kind, config, statement, page, theirs, tool in targets:
            calls = -(-total // page)
            path = f"MCP execute_statement read ({label}, {calls} calls of {page}) against {tool}"
            try:
                self.measure(path, total, None, theirs, aim="mcp",
                             warm=McpRead(self, kind, config, statement, total, page))
            except NotRun as e:
                self.not_run(path, str(e), total)

    def row_assistant_listing(self):
        """The stored messages of one conversation of 2,000 (every assistant message a tool
        call and a result of about 30 KiB), listed as the window asks, against sqlite3 -json
        on the same store."""
        need("sqlite3")
        n = 2000
        home = os.path.join(self.work, "assistant-home")
        os.makedirs(home)
        self.driver.run([("settings_get", {"key": "mcp.port"})], home=home)
        store = os.path.join(home, "io.quorvelin.app", "quorvelin.db")
        if not os.path.exists(store):
            raise NotRun("the driver made no store at " + store)
        seed_conversation(store, n)
        calls = [("assistant_conversations_messages_list", {"conversationId": "long"})]

        def check(answer):
            if not isinstance(answer, list) or len(answer) != n:
                raise NotRun(f"the listing gave {len(answer) if isinstance(answer, list) else answer!r}, not {n}")
        self.measure("Assistant message listing against sqlite3 -json", n,
                     self.ours(calls, check=check, home=home, warm=True),
                     self.theirs(["sqlite3", "-json", store, "SELECT id, conversation_id, role, content, "
                                  "content_blocks, created_at FROM ai_messages WHERE conversation_id = 'long' "
                                  "ORDER BY created_at"]), aim="listing")

    def row_schema_snapshot(self):
        pg = self.postgres()
        tables = self.args.schema_tables
        quiet(pg["psql"] + ["-c", "DO $$ BEGIN FOR i IN 1.." + str(tables) + " LOOP EXECUTE format("
                            "'CREATE TABLE IF NOT EXISTS extra_%s (id bigint PRIMARY KEY, name text NOT NULL, "
                            "amount numeric(12,2), created timestamptz DEFAULT now())', i); END LOOP; END $$"])
        calls = [("connections_connect", {"id": pg["id"]}),
                 ("schemas_get", {"connectionId": pg["id"], "database": "postgres"})]

        def check(snapshot):
            text = json.dumps(snapshot)
            if f"extra_{tables}" not in text or "pgbench_accounts" not in text:
                raise NotRun("the snapshot lacks the tables made for it")
        self.measure(f"Schema snapshot (pgbench + {tables} tables)", tables + 4, self.ours(calls, check=check),
                     self.theirs([os.path.join(pg["bins"], "pg_dump"), "--schema-only"] + pg["conn"] + ["postgres"]))

    def row_startup(self):
        calls = [("settings_get", {"key": "mcp.port"})]
        counter = [0]

        def cold():
            counter[0] += 1
            home = os.path.join(self.work, f"cold-{counter[0]}")
            os.makedirs(home)
            try:
                return self.ours(calls, home=home)()
            finally:
                shutil.rmtree(home, ignore_errors=True)
        warm_home = os.path.join(self.work, "warm")
        os.makedirs(warm_home)
        self.driver.run(calls, home=warm_home)
        self.measure("Start-up to first answer, cold", "", cold, None)
        self.measure("Start-up to first answer, warm", "", self.ours(calls, home=warm_home), None)

    # 10M rows: opt in with --only sqlite10m pg10m (each table takes minutes to fill).
    # Their own tables, so the other rows keep their size; peak RSS is the point.
    BIG = int(os.environ.get("BIG_ROWS", "10000000"))  # BIG_ROWS=n for a quick check

    def row_sqlite_stream_10m(self):
        need("sqlite3")
        path = os.path.join(self.work, "t10m.db")
        make_table(path, self.BIG)
        conn_id = self.driver.create("lite10m", "sqlite", {"filePath": path})
        q = f"SELECT * FROM t LIMIT {self.BIG}"
        self.measure("SQLite stream", self.BIG, self.ours(stream_calls(conn_id, q), stream_rows=self.BIG, warm=True),
                     self.theirs(["sqlite3", "-json", path, q]), aim="stream")

    def row_pg_stream_10m(self):
        pg = self.postgres()
        conn = pg["conn"]
        quiet(["psql", "-X", "-q"] + conn + ["-d", "postgres", "-c", "CREATE DATABASE big"])
        scale = max(1, math.ceil(self.BIG / 100_000))
        quiet(["pgbench", "-i", "-q", "-s", str(scale)] + conn + ["big"])
        if self.BIG < scale * 100_000:
            quiet(["psql", "-X", "-q"] + conn + ["-d", "big", "-c", f"DELETE FROM pgbench_accounts WHERE aid > {self.BIG}",
                   "-c", "VACUUM ANALYZE pgbench_accounts"])
        conn_id = self.driver.create("pg10m", "postgresql", {
            "host": "127.0.0.1", "port": pg["port"], "database": "big",
            "auth": {"type": "password", "username": "postgres", "password": ""}, "ssl": {"mode": "disable"}})
        q = f"SELECT * FROM pgbench_accounts LIMIT {self.BIG}"
        self.measure("PostgreSQL stream", self.BIG, self.ours(stream_calls(conn_id, q), stream_rows=self.BIG, warm=True),
                     self.theirs(["psql", "-X", "-A", "-t"] + conn + ["-d", "big", "-c", q]), aim="stream")

    # ---------------------------------------------------------------- the mixed table
    # A table a user would have: ten columns of the common types, 2 % of the texts NULL,
    # every value computed from the row number by the server itself, so each run and
    # each engine holds the same rows. PostgreSQL's, MariaDB's twin and SQLite's.

    MIXED_PG = ("CREATE TABLE mixed (id bigint PRIMARY KEY, qty integer NOT NULL, ratio double precision, "
                "amount numeric(12,2), note text, label varchar(40), active boolean, day date, seen timestamp, "
                "uid uuid)")
    MIXED_PG_FILL = ("INSERT INTO mixed SELECT i, (i * 7919) % 100003 - 50000, i / 7.0, ((i * 37) % 10000000) / 100.0, "
                     "CASE WHEN i % 50 = 0 THEN NULL ELSE 'note ' || md5(i::text) END, 'label-' || (i % 997), "
                     "i % 3 = 0, date '2000-01-01' + (i % 9000)::int, timestamp '2020-01-01' + i * interval '1.5 second' "
                     "+ (i % 1000) * interval '1 microsecond', overlay(overlay(md5('u' || i) placing '4' from 13) placing '8' from 17)::uuid FROM generate_series(1::bigint, {n}) AS i")
    MIXED_MARIA = ("CREATE TABLE mixed (id bigint PRIMARY KEY, qty int NOT NULL, ratio double, amount decimal(12,2), "
                   "note text, label varchar(40), active tinyint(1), day date, seen datetime(6), uid {uuid})")
    MIXED_MARIA_FILL = ("INSERT INTO mixed SELECT seq, (seq * 7919) % 100003 - 50000, seq / 7.0, "
                        "((seq * 37) % 10000000) / 100.0, IF(seq % 50 = 0, NULL, CONCAT('note ', MD5(seq))), "
                        "CONCAT('label-', seq % 997), seq % 3 = 0, DATE '2000-01-01' + INTERVAL (seq % 9000) DAY, "
                        "TIMESTAMP '2020-01-01 00:00:00' + INTERVAL (seq * 1500000 + seq % 1000) MICROSECOND, "
                        "{uid} FROM (SELECT CAST(seq AS SIGNED) AS seq FROM seq_1_to_{n}) AS s")
    MIXED_LITE = ("(id INTEGER PRIMARY KEY, qty INTEGER NOT NULL, ratio REAL, amount NUMERIC(12,2), note TEXT, "
                  "label VARCHAR(40), active BOOLEAN, day DATE, seen TIMESTAMP, uid TEXT)")
    MIXED_LITE_FILL = ("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {n}) "
                       "INSERT INTO mixed SELECT i, (i * 7919) % 100003 - 50000, i / 7.0, ((i * 37) % 10000000) / 100.0, "
                       "CASE WHEN i % 50 = 0 THEN NULL ELSE printf('note %016x%016x', i * 2654435761, i * 40503) END, "
                       "'label-' || (i % 997), i % 3 = 0, date('2000-01-01', '+' || (i % 9000) || ' days'), "
                       "strftime('%Y-%m-%d %H:%M:%f', '2020-01-01', '+' || (i * 1.5 + (i % 1000) / 1000000.0) || "
                       "' seconds'), printf('%08x-%04x-4%03x-8%03x-%012x', (i * 2654435761) % 4294967296, i % 65536, "
                       "i % 4096, (i * 7) % 4096, i * 1000003) FROM s")

    def mixed_pg(self):
        pg = self.postgres()
        if isinstance(pg.get("mixed"), NotRun):
            raise pg["mixed"]  # the other rows say the same, untried
        if not pg.get("mixed"):
            try:
                quiet(pg["psql"] + ["-1", "-c", self.MIXED_PG, "-c", self.MIXED_PG_FILL.format(n=self.rows)])
                quiet(pg["psql"] + ["-c", "VACUUM ANALYZE mixed"])
            except NotRun as e:
                pg["mixed"] = e
                raise
            pg["mixed"] = True
        return pg

    def mixed_maria(self):
        maria = self.mariadb()
        if not maria.get("mixed"):
            quiet(["mariadb", "-h", "127.0.0.1", "-P", str(maria["port"]), "-u", "bench", "sb", "-e",
                   "DROP TABLE IF EXISTS mixed"], env=maria["env"])
            sql = ["mariadb", "-h", "127.0.0.1", "-P", str(maria["port"]), "-u", "bench", "sb", "-e"]
            # MariaDB's own UUID type where the server has it (10.7 on), else its text;
            # version 4, variant 8, as the server checks.
            uid = "INSERT(INSERT(MD5(CONCAT('u', seq)), 13, 1, '4'), 17, 1, '8')"
            try:
                quiet(sql + [self.MIXED_MARIA.format(uuid="uuid")], env=maria["env"])
            except NotRun:
                quiet(sql + [self.MIXED_MARIA.format(uuid="char(36)")], env=maria["env"])
                uid = f"INSERT(INSERT(INSERT(INSERT({uid}, 21, 0, '-'), 17, 0, '-'), 13, 0, '-'), 9, 0, '-')"
            quiet(sql + [self.MIXED_MARIA_FILL.format(n=self.rows, uid=uid) + "; ANALYZE TABLE mixed"], env=maria["env"])
            maria["mixed"] = True
        return maria

    def mixed_lite(self):
        if not hasattr(self, "_mixed_lite"):
            need("sqlite3")
            path = os.path.join(self.work, "mixed.db")
            quiet(["sqlite3", path, "CREATE TABLE mixed " + self.MIXED_LITE, self.MIXED_LITE_FILL.format(n=self.rows)])
            self._mixed_lite = (path, self.driver.create("lite-mixed", "sqlite", {"filePath": path}))
        return self._mixed_lite

    def row_mixed_pg_stream(self):
        pg = self.mixed_pg()
        q = "SELECT * FROM mixed"
        self.measure("PostgreSQL stream (mixed) against psql -X -A -t", self.rows,
                     self.ours(stream_calls(pg["id"], q), stream_rows=self.rows, warm=True),
                     self.theirs(["psql", "-X", "-A", "-t"] + pg["conn"] + ["-d", "postgres", "-c", q]), aim="stream")

    def row_mixed_pg_raw(self):
        """Our stream against libpq alone (bench/pg_raw_read.c, built here with cc) reading
        the same rows in single-row mode and writing them as psql -A -t does."""
        need("cc", "pg_config")
        pg = self.mixed_pg()
        exe = os.path.join(self.work, "pg_raw_read")
        include = quiet(["pg_config", "--includedir"]).strip()
        quiet(["cc", "-O2", "-o", exe, os.path.join(ROOT, "bench", "pg_raw_read.c"), "-I" + include, "-lpq"])
        q = "SELECT * FROM mixed"
        conninfo = f"host=127.0.0.1 port={pg['port']} user=postgres dbname=postgres sslmode=disable"
        self.measure("PostgreSQL stream (mixed) against raw libpq single-row read", self.rows,
                     self.ours(stream_calls(pg["id"], q), stream_rows=self.rows, warm=True),
                     self.theirs([exe, conninfo, q]), aim="raw-libpq")

    def row_mixed_mariadb_stream(self):
        maria = self.mixed_maria()
        q = "SELECT * FROM mixed"
        self.measure("MariaDB stream (mixed) against mariadb --batch --quick", self.rows,
                     self.ours(stream_calls(maria["id"], q), stream_rows=self.rows, warm=True),
                     self.theirs(maria["client"] + ["-e", q], env=maria["env"]), aim="stream")

    def row_mixed_export_pg(self):
        pg = self.mixed_pg()
        out = os.path.join(self.work, "mixed-export.csv")
        calls = [("connections_connect", {"id": pg["id"]}),
                 ("exports_table", {"connectionId": pg["id"], "databaseName": "postgres", "table": "public.mixed",
                                    "format": "csv", "options": {"filePath": out}})]
        self.measure("CSV export (PostgreSQL, mixed) against COPY TO STDOUT", self.rows,
                     self.ours(calls, check=lambda _: self.expect_lines(out, self.rows), warm=True),
                     self.theirs(self.mixed_pg()["psql"] + ["-c", "COPY mixed TO STDOUT (FORMAT csv)"],
                                 to_file=os.path.join(self.work, "mixed-copy.csv")), aim="export-copy")

    def row_mixed_import_pg(self):
        self.mixed_pg()
        self.csv_import_pg("CSV import (PostgreSQL, mixed) against psql \\copy",
                           ["-c", "\\copy mixed_copy FROM '{source}' WITH (FORMAT csv, HEADER true)"],
                           table="mixed", target="mixed_copy", aim="import-copy")

    def row_mixed_import_sqlite(self):
        path, conn_id = self.mixed_lite()
        self.csv_import_sqlite("CSV import (SQLite, mixed) against sqlite3 .import", path, conn_id, "mixed",
                               "mixed_copy", self.MIXED_LITE)

    def row_mixed_restore_pg(self):
        """A plain dump of the mixed table (pg_dump's) restored into an empty database by
        us and by psql -1 -f, each into its own, made anew before every run."""
        pg = self.mixed_pg()
        dump = os.path.join(self.work, "mixed.sql")
        quiet([os.path.join(pg["bins"], "pg_dump"), "--format=plain", "--table=mixed", "--no-owner", "-f", dump]
              + pg["conn"] + ["postgres"])

        def fresh(name):
            quiet(pg["psql"] + ["-c", f"DROP DATABASE IF EXISTS {name} WITH (FORCE)", "-c", f"CREATE DATABASE {name}"])

        def count_rows(name):
            got = int(quiet(["psql", "-X", "-At"] + pg["conn"] + ["-d", name, "-c", "SELECT count(*) FROM mixed"]).strip())
            if got != self.rows:
                raise NotRun(f"the restore left {got} rows in {name}, not {self.rows}")

        def check(answer):
            if not isinstance(answer, dict) or not answer.get("success"):
                raise NotRun(f"the restore failed: {json.dumps(answer)[:300]}")
            count_rows("restore_ours")

        calls = [("connections_connect", {"id": pg["id"]}),
                 ("restores_start", {"config": {"connectionId": pg["id"], "inputPath": dump,
                                                "database": "restore_ours"}})]
        psql = self.theirs(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-1", "-f", dump] + pg["conn"]
                           + ["-d", "restore_theirs"], expect_bytes=False)

        def theirs():
            fresh("restore_theirs")
            result = psql()
            count_rows("restore_theirs")
            return result
        self.measure("Plain-dump restore (PostgreSQL, mixed) against psql -1 -f", self.rows,
                     self.ours(calls, before=lambda: fresh("restore_ours"), check=check, warm=True), theirs,
                     aim="restore")

    ROWS = [("sqlite", row_sqlite_stream), ("postgresql", row_pg_stream), ("mariadb", row_mariadb_stream),
            ("grid", row_grid_open), ("export-pg", row_csv_export_pg), ("export-sqlite", row_csv_export_sqlite),
            ("import-pg", row_csv_import_pg), ("import-pg-batched", row_csv_import_pg_batched), ("import-sqlite", row_csv_import_sqlite), ("redis", row_redis_walk),
            ("mssql", row_mssql_stream), ("clickhouse", row_clickhouse_stream), ("mongodb", row_mongo_stream),
            ("mcp", row_mcp_read), ("assistant", row_assistant_listing),
            ("schema", row_schema_snapshot), ("startup", row_startup),
            ("mixed-pg", row_mixed_pg_stream), ("mixed-libpq", row_mixed_pg_raw),
            ("mixed-mariadb", row_mixed_mariadb_stream), ("mixed-export-pg", row_mixed_export_pg),
            ("mixed-import-pg", row_mixed_import_pg), ("mixed-import-sqlite", row_mixed_import_sqlite),
            ("mixed-restore-pg", row_mixed_restore_pg),
            ("sqlite10m", row_sqlite_stream_10m), ("pg10m", row_pg_stream_10m)]
    LABELS = {"sqlite": "SQLite stream", "postgresql": "PostgreSQL stream", "mariadb": "MariaDB stream",
              "grid": "Table grid open (PostgreSQL)", "export-pg": "CSV export (PostgreSQL)",
              "export-sqlite": "CSV export (SQLite)", "import-pg": "CSV import (PostgreSQL)", "import-pg-batched": "CSV import (PostgreSQL) vs COPY per 1000 rows",
              "import-sqlite": "CSV import (SQLite, default batch)", "redis": "Redis key walk",
              "mssql": "SQL Server stream (scripted TDS peer)", "clickhouse": "ClickHouse stream (chdb front)",
              "mongodb": "MongoDB find (wire fixture)", "mcp": "MCP execute_statement read",
              "assistant": "Assistant message listing", "sqlite10m": "SQLite stream, 10M rows", "pg10m": "PostgreSQL stream, 10M rows", "schema": "Schema snapshot", "startup": "Start-up",
              "mixed-pg": "PostgreSQL stream (mixed)", "mixed-libpq": "PostgreSQL stream (mixed) against raw libpq",
              "mixed-mariadb": "MariaDB stream (mixed)", "mixed-export-pg": "CSV export (PostgreSQL, mixed)",
              "mixed-import-pg": "CSV import (PostgreSQL, mixed)", "mixed-import-sqlite": "CSV import (SQLite, mixed)",
              "mixed-restore-pg": "Plain-dump restore (PostgreSQL, mixed)"}

    OPT_IN = {"sqlite10m", "pg10m"}

    def run(self):
        for name, fn in self.ROWS:
            if (self.args.only and name not in self.args.only) or (not self.args.only and name in self.OPT_IN):
                continue
            print(f"== {name}  (load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f})",
                  file=sys.stderr, flush=True)
            try:
                fn(self)
            except (NotRun, subprocess.CalledProcessError, OSError) as e:
                self.not_run(self.LABELS[name], str(e))

    def close(self):
        self.procs.stop_all()
        shutil.rmtree(self.work, ignore_errors=True)


# Per kind of row: the warm ratio's aim, the whole-process ratio's aim at 1M rows (None:
# none), and whether the driver's peak RSS must stay under 64 MiB.
AIMS = {"stream": (0.8, 1.0), "export": (0.8, None), "import": (1.5, None), "import-sqlite": (1.2, None),
        "mcp": (1.0, None), "listing": (1.5, None),
        "raw-libpq": (1.5, None), "export-copy": (1.2, None), "import-copy": (1.2, None), "restore": (1.2, None)}
RSS_AIM_MIB = 64


def verdict(s, size):
    aim = AIMS.get(s.get("aim"))
    if not aim or "theirs" not in s:
        return "—"
    warm_aim, whole_aim = aim
    parts, missed = [], []
    if "wratio" in s:
        parts.append(f"warm ≤{warm_aim:g}×")
        if s["wratio"] > warm_aim:
            missed.append("warm")
    elif "ratio" in s:
        parts.append(f"≤{warm_aim:g}×")
        if s["ratio"] > warm_aim:
            missed.append("ratio")
    if whole_aim and size == 1_000_000 and "ratio" in s:
        parts.append(f"whole ≤{whole_aim:g}×")
        if s["ratio"] > whole_aim:
            missed.append("whole")
    parts.append(f"<{RSS_AIM_MIB} MiB")
    if max(s.get("ours_peak", 0), s.get("warm_peak", 0)) / MIB >= RSS_AIM_MIB:
        missed.append("RSS")
    return " ".join(parts) + (": met" if not missed else ": missed " + ", ".join(missed))


def cell(s, key, fmt="{:.3f}"):
    return fmt.format(s[key]) if key in s else "—"


def ratio_cell(s, prefix):
    if prefix + "ratio" not in s:
        return "—"
    return f"{s[prefix + 'ratio']:.2f} [{s[prefix + 'rmin']:.2f}–{s[prefix + 'rmax']:.2f}]"


def base_markdown(table):
    """The rounds' base driver beside ours, for the rows that timed both."""
    lines = ["| Path | Rows | Base (median s) | Ours (median s) | Base ratio median [min–max] | "
             "Ours ratio median [min–max] | Base peak RSS (MiB) | Ours peak RSS (MiB) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for path, size, s in table:
        if isinstance(s, str) or "base_ratio" not in s:
            continue
        rows = f"{size:,}" if isinstance(size, int) else size
        lines.append(f"| {path} | {rows} | {s['base']:.3f} | {s['ours']:.3f} | "
                     f"{ratio_cell(s, 'base_')} | {ratio_cell(s, '')} | "
                     f"{s['base_peak'] / MIB:.1f} | {s['ours_peak'] / MIB:.1f} |")
    return "\n".join(lines) if len(lines) > 2 else ""


def markdown(table):
    lines = ["| Path | Rows | Whole (median s) | Warm (median s) | Theirs (median s) | Whole ratio [min–max] | "
             "Warm ratio [min–max] | Whole peak RSS (MiB) | Warm peak RSS (MiB) | Theirs peak RSS (MiB) | Aim | Load |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"]
    for path, size, s in table:
        rows = f"{size:,}" if isinstance(size, int) else size
        if isinstance(s, str):
            lines.append(f"| {path} | {rows} | {s} | | | | | | | | | |")
            continue
        mib = "{:.1f}"
        lines.append(f"| {path} | {rows} | {cell(s, 'ours')} | {cell(s, 'warm')} | {cell(s, 'theirs')} | "
                     f"{ratio_cell(s, '')} | {ratio_cell(s, 'w')} | "
                     f"{mib.format(s['ours_peak'] / MIB) if 'ours_peak' in s else '—'} | "
                     f"{mib.format(s['warm_peak'] / MIB) if 'warm_peak' in s else '—'} | "
                     f"{mib.format(s['theirs_peak'] / MIB) if 'theirs_peak' in s else '—'} | "
                     f"{verdict(s, size)} | {s['load']} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("driver")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs of each side before the rounds")
    parser.add_argument("--schema-tables", type=int, default=1000)
    parser.add_argument("--csv", default="")
    parser.add_argument("--base-driver", default="", help="another driver timed in the same rounds")
    parser.add_argument("--only", nargs="*", default=[], help="row names: " + " ".join(n for n, _ in Bench.ROWS))
    args = parser.parse_args()
    for exe in filter(None, (args.driver, args.base_driver)):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is not an executable driver")
    if not os.path.exists("/usr/bin/time"):
        sys.exit("GNU time (/usr/bin/time) is needed for the peak memory figures")
    unknown = set(args.only) - {n for n, _ in Bench.ROWS}
    if unknown:
        sys.exit(f"unknown rows: {' '.join(sorted(unknown))}")
    bench = Bench(args)
    try:
        bench.run()
    except KeyboardInterrupt:
        print("interrupted; the rows so far follow", file=sys.stderr)
    finally:
        bench.close()
    print(markdown(bench.table))
    if bench.base:
        print("\nBase driver " + args.base_driver + ", same rounds:\n" + base_markdown(bench.table))
    print("\nRatio: ours / theirs per round (below 1 is faster), median [min–max]. Whole: one driver "
          "process per run, its start-up, connect and exit included. Warm: one driver already started and "
          "connected, from writing the request line to the answer or the stream's done message. Warm peak RSS: "
          "that process's high-water mark over all its runs. Load: the 1-minute load average at the row's start "
          "and end; the machine is shared with other work, so the figures carry its noise.")
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=["path", "rows", "round", "side", "seconds", "peak_kib", "load1"])
            writer.writeheader()
            writer.writerows(bench.raw)
        print(f"\nraw runs: {args.csv}")


if __name__ == "__main__":
    main()
