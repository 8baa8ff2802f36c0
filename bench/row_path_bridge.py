#!/usr/bin/env python3
"""The row path into the window: the same SQLite stream as bench/row_path_e2e.py,
delivered through the desktop bridge to the page inside the real window (under a
virtual X server), against the headless driver on the same file in the same run.

    bench/row_path_bridge.py APP DRIVER [--rows N]

APP must be built with the test hooks (QV_APP_TEST_HOOKS), which run a script in
the page on SIGHUP and write its result to a trace file. The page counts the rows
of every "rows" message as it receives them; the time is taken in the page, from
the call to the "done" message. Prints rows per second for both.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import row_path_e2e  # noqa: E402

PAGE_SCRIPT = """
const conn = await window.__QV__.invoke('connections_create',
  { data: { name: 'bench', type: 'sqlite', config: { type: 'sqlite', filePath: FILE } } });
await window.__QV__.invoke('connections_connect', { id: conn.id });
let rows = 0, done = null, first = null;
const finished = new Promise((resolve) => {
  const channel = window.__QV__.channel((m) => {
    if (m.type === 'rows') { if (first === null) first = performance.now(); rows += m.data.rows.length; }
    if (m.type === 'done' || m.type === 'error') { done = m; resolve(); }
  });
  window.__bench = { channel };
});
const start = performance.now();
await window.__QV__.invoke('db_queries_execute_stream', { connectionId: conn.id, query: QUERY,
  options: { queryId: 'bench' }, onEvent: window.__bench.channel });
await finished;
return { rows, ms: performance.now() - start, firstMs: first === null ? null : first - start, done };
"""


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    sys.exit(f"timed out waiting for {what}")


def trace_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("driver")
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qv-bridge-bench-")
    xvfb = app = None
    try:
        db = os.path.join(work, "t.db")
        row_path_e2e.make_table(db, args.rows)
        query = f"SELECT * FROM t LIMIT {args.rows}"
        with open(os.path.join(work, "eval.js"), "w") as f:
            f.write(PAGE_SCRIPT.replace("FILE", json.dumps(db)).replace("QUERY", json.dumps(query)))
        display_file = os.path.join(work, "display")
        xvfb = subprocess.Popen(["/bin/sh", "-c", f"exec Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>{display_file}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        display = wait_for(lambda: open(display_file).read().strip() if os.path.exists(display_file) else "", 20,
                           "Xvfb")
        trace = os.path.join(work, "trace.jsonl")
        env = dict(os.environ, DISPLAY=":" + display, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"), QUORVELIN_TEST_TRACE=trace,
                   QUORVELIN_TEST_EVAL=os.path.join(work, "eval.js"), NO_AT_BRIDGE="1", LIBGL_ALWAYS_SOFTWARE="1",
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", GDK_BACKEND="x11", ASAN_OPTIONS="detect_leaks=0")
        app = subprocess.Popen([args.app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: any(l.get("kind") == "answer" and l.get("cmd") == "window_reveal" for l in trace_lines(trace)),
                 120, "the window")
        app.send_signal(signal.SIGHUP)
        result = wait_for(lambda: next((l for l in trace_lines(trace) if l.get("kind") == "eval"), None), 1800,
                          "the page's stream")
        value = result.get("value")
        if not isinstance(value, dict) or value.get("rows") != args.rows:
            sys.exit(f"the page did not receive every row: {json.dumps(result)[:500]}")
        page_rps = args.rows / (value["ms"] / 1000)
        print(f"window bridge: {args.rows} rows in {value['ms'] / 1000:.3f} s (first rows after "
              f"{value['firstMs']:.0f} ms): {page_rps:,.0f} rows/s")

        driver_env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "driver-data"))
        connection_id = row_path_e2e.create_connection(args.driver, driver_env, db)
        s, peak, size, tail = row_path_e2e.timed([args.driver], row_path_e2e.driver_feed(connection_id, args.rows),
                                                 driver_env)
        row_path_e2e.check_done(tail, args.rows)
        driver_rps = args.rows / s
        print(f"headless driver: {args.rows} rows in {s:.3f} s (whole process): {driver_rps:,.0f} rows/s")
        print(f"bridge / driver throughput: {page_rps / driver_rps:.2f}")
    finally:
        for proc in (app, xvfb):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
