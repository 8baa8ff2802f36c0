#!/usr/bin/env python3
"""Times a key-level Redis backup through the headless driver against `redis-cli --rdb`
on one redis-server started here (free port, temporary folder, diskless sync without
delay, so the tool does not idle), medians of ROUNDS runs, with peak memory.

    bench/redis_backup.py BUILD_DIR [KEYS]    (BUILD_DIR holds quorvelin-headless)
"""
import json, os, socket, statistics, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else "build/test"
keys = int(sys.argv[2]) if len(sys.argv) > 2 else 200000
rounds = int(os.environ.get("ROUNDS", "3"))
driver_bin = os.path.join(build, "quorvelin-headless")

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

work = tempfile.mkdtemp(prefix="qv-redis-backup-bench-")
port = free_port()
server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                           "--dir", work, "--repl-diskless-sync-delay", "0", "--enable-debug-command", "yes"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
cli = ["redis-cli", "-h", "127.0.0.1", "-p", str(port)]
try:
    while subprocess.run(cli + ["PING"], capture_output=True).stdout.strip() != b"PONG":
        time.sleep(0.1)
    subprocess.run(cli + ["DEBUG", "POPULATE", str(keys), "key", "64"], check=True, capture_output=True)

    def ours(r):
        home = os.path.join(work, f"home{r}")
        out = os.path.join(work, f"ours{r}.json")
        peak = os.path.join(work, f"peak{r}")
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, driver_bin], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env={**os.environ, "XDG_DATA_HOME": home})
        def call(i, cmd, args):
            p.stdin.write((json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n").encode()); p.stdin.flush()
            while True:
                line = json.loads(p.stdout.readline())
                if line.get("id") == i:
                    if "err" in line: raise SystemExit(f"{cmd}: {line['err']}")
                    return line["ok"]
        conn = call(1, "connections_create", {"data": {"name": "bench", "type": "redis",
                                                        "config": {"type": "redis", "host": "127.0.0.1", "port": port}}})
        start = time.monotonic()
        result = call(2, "backups_start", {"config": {"connectionId": conn["id"], "outputPath": out, "redis": {"databaseNumber": 0}}})
        took = time.monotonic() - start
        p.stdin.close(); p.wait()
        assert result["success"], result
        return took, int(open(peak).read().strip().splitlines()[-1]), os.path.getsize(out)

    def tool(r):
        out = os.path.join(work, f"dump{r}.rdb")
        peak = os.path.join(work, f"tpeak{r}")
        start = time.monotonic()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak] + cli + ["--rdb", out], check=True, capture_output=True)
        return time.monotonic() - start, int(open(peak).read().strip().splitlines()[-1]), os.path.getsize(out)

    a, b = [], []
    for r in range(rounds):
        a.append(ours(r)); b.append(tool(r))
        print(f"round {r + 1}: ours {a[-1][0]:.3f} s {a[-1][1]} KiB {a[-1][2]} B; redis-cli --rdb {b[-1][0]:.3f} s {b[-1][1]} KiB {b[-1][2]} B")
    ma, mb = statistics.median(x[0] for x in a), statistics.median(x[0] for x in b)
    print(f"{keys} keys: ours median {ma:.3f} s, redis-cli --rdb median {mb:.3f} s, ratio {ma / mb:.2f}; "
          f"driver peak {max(x[1] for x in a)} KiB, tool peak {max(x[1] for x in b)} KiB")
finally:
    server.terminate(); server.wait()
    subprocess.run(["rm", "-rf", work])
