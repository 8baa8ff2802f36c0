#!/usr/bin/env python3
"""By hand, never as a test: a key-level Redis restore through the headless driver
beside `redis-cli --pipe` fed the same RESTORE commands, on one redis-server
started here (free port, temporary folder). The keys come from DEBUG POPULATE and
are backed up once through the driver; each round flushes the database and
restores the file, then the protocol text made from the same file. Medians of
ROUNDS runs; the driver's VmHWM growth over its peak before the restore, and the
tool's `/usr/bin/time -f %M`. Everything lives in one temporary folder, removed at
the end; the server is stopped by its pid.

    bench/redis_restore.py BUILD_DIR [KEYS]    (BUILD_DIR holds quorvelin-headless)
"""
import base64, json, os, socket, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sqlite_restore import Driver  # noqa: E402  (a small sanitizer quarantine: VmHWM counts live memory)

build = sys.argv[1] if len(sys.argv) > 1 else "build/test"
keys = int(sys.argv[2]) if len(sys.argv) > 2 else 500000
rounds = int(os.environ.get("ROUNDS", "3"))


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def resp(*words):
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        out.append(b"$%d\r\n%s\r\n" % (len(w), w))
    return b"".join(out)


work = tempfile.mkdtemp(prefix="qv-redis-restore-bench-")
port = free_port()
server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                           "--dir", work, "--enable-debug-command", "yes"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
cli = ["redis-cli", "-h", "127.0.0.1", "-p", str(port)]
try:
    while subprocess.run(cli + ["PING"], capture_output=True).stdout.strip() != b"PONG":
        time.sleep(0.1)
    subprocess.run(cli + ["DEBUG", "POPULATE", str(keys), "key", "64"], check=True, capture_output=True)
    digest = subprocess.run(cli + ["DEBUG", "DIGEST"], check=True, capture_output=True).stdout

    driver = Driver(os.path.join(build, "quorvelin-headless"), work)
    conn = driver.call("connections_create", {"data": {"name": "bench", "type": "redis",
                                                        "config": {"type": "redis", "host": "127.0.0.1", "port": port}}})["id"]
    backup = os.path.join(work, "keys.json")
    assert driver.call("backups_start", {"config": {"connectionId": conn, "outputPath": backup,
                                                    "redis": {"databaseNumber": 0}}})["success"]
    pipe = os.path.join(work, "restore.resp")
    with open(backup) as f, open(pipe, "wb") as out:
        for e in json.load(f):
            out.write(resp(b"RESTORE", e["key"].encode(), b"0", base64.b64decode(e["data"]), b"REPLACE"))
    print(f"{keys} keys: backup file {os.path.getsize(backup)} B, protocol text {os.path.getsize(pipe)} B")

    ours_t, ours_m, tool_t, tool_m = [], [], [], []
    for r in range(rounds):
        subprocess.run(cli + ["FLUSHDB"], check=True, capture_output=True)
        base = driver.hwm_kib()
        start = time.monotonic()
        result = driver.call("restores_start", {"config": {"connectionId": conn, "inputPath": backup,
                                                           "redis": {"targetDatabase": 0}}})
        ours_t.append(time.monotonic() - start)
        ours_m.append((driver.hwm_kib() - base) / 1024)
        assert result["success"] and result["restoredCount"] == keys, result
        assert subprocess.run(cli + ["DEBUG", "DIGEST"], capture_output=True).stdout == digest

        subprocess.run(cli + ["FLUSHDB"], check=True, capture_output=True)
        start = time.monotonic()
        with open(pipe, "rb") as f:
            p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cli + ["--pipe"], stdin=f, capture_output=True, text=True)
        tool_t.append(time.monotonic() - start)
        tool_m.append(int(p.stderr.strip().splitlines()[-1]) / 1024)
        assert subprocess.run(cli + ["DEBUG", "DIGEST"], capture_output=True).stdout == digest
        print(f"round {r + 1}: driver {ours_t[-1]:.2f} s (+{ours_m[-1]:.1f} MiB), redis-cli --pipe {tool_t[-1]:.2f} s "
              f"({tool_m[-1]:.1f} MiB)")
    d, t = statistics.median(ours_t), statistics.median(tool_t)
    print(f"restore: driver {d:.2f} s, redis-cli --pipe {t:.2f} s, ratio {d / t:.2f}; driver VmHWM growth "
          f"{max(ours_m):.1f} MiB, tool peak {max(tool_m):.1f} MiB")
    driver.close()
finally:
    server.terminate(); server.wait()
    subprocess.run(["rm", "-rf", work])
