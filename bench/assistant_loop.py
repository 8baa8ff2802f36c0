#!/usr/bin/env python3
"""The assistant's agent loop end to end: a conversation of N user turns, each
answered by the model with one `get_current_database` call (no database work)
and then a text, sent with `assistant_chat_send` through the headless driver on a
SQLite connection (so the stored history grows every turn), against the same 2N
scripted model turns read back to back from the same peer by the pinned `openai`
client (tests/peers/ai-wire) -- the floor. Then one answer of D deltas both ways.

    bench/assistant_loop.py DRIVER [--turns 20] [--deltas 20000]
    bench/assistant_loop.py DRIVER --long 200,2000

With --long: conversations of that many stored messages (every assistant message
a tool call and a result of about 30 KiB) get one more plain turn, with the
driver's peak resident size, and are listed with
`assistant_conversations_messages_list` against `sqlite3 -json` on the same store.

Prints wall times, ms per turn above the floor, and the driver's peak resident size.
"""
import argparse
import json
import os
import resource
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "tests", "peers", "ai-wire")


def chunk(delta, finish=None):
    return "data: " + json.dumps({"id": "c", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


def tool_turn(i):
    call = {"index": 0, "id": f"call_{i}", "type": "function",
            "function": {"name": "get_current_database", "arguments": "{}"}}
    return chunk({"content": f"turn {i} "}) + chunk({"tool_calls": [call]}) + chunk({}, "tool_calls") + "data: [DONE]\n\n"


def text_turn(pieces):
    return "".join(chunk({"content": p}) for p in pieces) + chunk({}, "stop") + "data: [DONE]\n\n"


def answer(body):
    return {"match": "/v1/chat/completions", "status": 200, "framing": "chunked",
            "headers": [["Content-Type", "text/event-stream"]], "body": body}


def post(url, path, payload):
    req = urllib.request.Request(url + path, data=json.dumps(payload).encode(), method="POST")
    urllib.request.urlopen(req).read()


FLOOR_JS = r"""
const { default: OpenAI } = require('openai');
const [url, n] = [process.argv[1], Number(process.argv[2])];
(async () => {
  const client = new OpenAI({ apiKey: 'k', baseURL: url + '/v1', maxRetries: 0 });
  let deltas = 0;
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const s = await client.chat.completions.create({ model: 'm', messages: [{ role: 'user', content: 'q' }], stream: true });
    for await (const c of s) if (c.choices[0] && c.choices[0].delta && c.choices[0].delta.content) deltas++;
  }
  console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t0) / 1e6, deltas }));
})();
"""


def floor(url, n):
    out = subprocess.run(["node", "-e", FLOOR_JS, url, str(n)], cwd=PEER, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


class Driver:
    def __init__(self, program, home, env):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env={**os.environ, "XDG_DATA_HOME": home, **env})
        self.next = 1
        self.events = 0

    def call(self, cmd, args, parse=True):
        i = self.next
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                sys.exit("driver ended")
            if not parse and line.startswith(f'{{"id":{i},"ok":'):
                return None  # read whole, like sqlite3's output, but not parsed
            m = json.loads(line)
            if "event" in m:
                self.events += 1
            if m.get("id") == i:
                if "ok" not in m:
                    sys.exit(f"{cmd} failed: {line}")
                return m["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def long_conversations(a, url, work):
    result = json.dumps({"rows": [["x" * 100] * 3] * 100})  # about 30 KiB
    for n in [int(v) for v in a.long.split(",")]:
        home = os.path.join(work, f"long-{n}")
        d = Driver(a.driver, home, {"QUORVELIN_OPENAI_BASE": url + "/v1"})
        d.call("assistant_provider_configs_create", {"data": {"provider_type": "openai", "api_key": "sk-proj-bench1234"}})
        d.close()
        store = os.path.join(home, "io.quorvelin.app", "quorvelin.db")
        db = sqlite3.connect(store)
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
        db.close()
        stored = os.path.getsize(store)
        d = Driver(a.driver, home, {"QUORVELIN_OPENAI_BASE": url + "/v1"})
        post(url, "/__reset", {})
        post(url, "/__script", {"responses": [answer(text_turn(["ok"]))]})
        t0 = time.perf_counter()
        d.call("assistant_chat_send", {"request": {"stream_id": "l", "provider_type": "openai", "model": "m",
                                                   "message": "one more", "conversation_id": "long"}})
        turn_ms = (time.perf_counter() - t0) * 1000
        t0 = time.perf_counter()
        d.call("assistant_conversations_messages_list", {"conversationId": "long"}, parse=False)
        list_ms = (time.perf_counter() - t0) * 1000
        rss = peak_kib(d.proc.pid)
        d.close()
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", "-json", store, "SELECT id, conversation_id, role, content, content_blocks, created_at "
                        "FROM ai_messages WHERE conversation_id = 'long' ORDER BY created_at"],
                       check=True, stdout=subprocess.DEVNULL)
        cli_ms = (time.perf_counter() - t0) * 1000
        print(f"{n} stored messages ({stored / 2**20:.1f} MiB store): one more turn {turn_ms:.0f} ms; "
              f"listing {list_ms:.0f} ms vs sqlite3 -json {cli_ms:.0f} ms (ratio {list_ms / cli_ms:.2f}); "
              f"driver peak {rss / 1024:.0f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("driver")
    ap.add_argument("--turns", type=int, default=20)
    ap.add_argument("--deltas", type=int, default=20000)
    ap.add_argument("--long", default="")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qv-assistant-bench-")
    peer = subprocess.Popen(["node", os.path.join(PEER, "server.js")], stdout=subprocess.PIPE, text=True)
    try:
        port = int(peer.stdout.readline().split()[1])
        url = f"http://127.0.0.1:{port}"
        if a.long:
            long_conversations(a, url, work)
            return
        db = os.path.join(work, "shop.db")
        sqlite3.connect(db).execute("CREATE TABLE t (id INTEGER)").connection.commit()
        turns = []
        for i in range(a.turns):
            turns += [answer(tool_turn(i)), answer(text_turn([f"answer {i}"]))]
        big = [answer(text_turn([f"w{i} " for i in range(a.deltas)]))]

        post(url, "/__reset", {})
        post(url, "/__script", {"responses": turns})
        floor_loop = floor(url, 2 * a.turns)
        post(url, "/__script", {"responses": big})
        floor_big = floor(url, 1)

        d = Driver(a.driver, os.path.join(work, "home"), {"QUORVELIN_OPENAI_BASE": url + "/v1"})
        d.call("assistant_provider_configs_create", {"data": {"provider_type": "openai", "api_key": "sk-proj-bench1234"}})
        conn = d.call("connections_create", {"data": {"name": "b", "type": "sqlite", "config": {"type": "sqlite", "filePath": db}}})
        d.call("connections_connect", {"id": conn["id"]})
        post(url, "/__reset", {})
        post(url, "/__script", {"responses": turns})
        t0 = time.perf_counter()
        conversation = None
        per_turn = []
        for i in range(a.turns):
            request = {"stream_id": f"b1-{i}", "provider_type": "openai", "model": "m", "message": f"q{i}",
                       "connection_id": conn["id"]}
            if conversation:
                request["conversation_id"] = conversation
            t1 = time.perf_counter()
            conversation = d.call("assistant_chat_send", {"request": request})["conversation_id"]
            per_turn.append((time.perf_counter() - t1) * 1000)
        loop_ms = (time.perf_counter() - t0) * 1000
        post(url, "/__script", {"responses": big})
        before = d.events
        t0 = time.perf_counter()
        d.call("assistant_chat_send", {"request": {"stream_id": "b2", "provider_type": "openai", "model": "m", "message": "q"}})
        big_ms = (time.perf_counter() - t0) * 1000
        big_events = d.events - before
        d.close()
        peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        over = (loop_ms - floor_loop["ms"]) / a.turns
        print(f"first / last user turn: {per_turn[0]:.1f} / {per_turn[-1]:.1f} ms")
        print(f"{a.turns}-turn loop: driver {loop_ms:.0f} ms, openai client {floor_loop['ms']:.0f} ms, "
              f"{over:.1f} ms per turn (and per tool call) above the floor, ratio {loop_ms / floor_loop['ms']:.2f}")
        print(f"{a.deltas}-delta answer: driver {big_ms:.0f} ms ({big_events} events), openai client "
              f"{floor_big['ms']:.0f} ms ({floor_big['deltas']} deltas), ratio {big_ms / floor_big['ms']:.2f}")
        print(f"peak resident size of the largest child (driver or node): {peak_kb / 1024:.0f} MiB")
    finally:
        peer.terminate()
        peer.wait()


if __name__ == "__main__":
    main()
