#!/usr/bin/python3
"""Point queries through `orvu --headless`, as an outside caller sees them, beside the same
JSON-lines loop written in Python over the same database file (one thread, sqlite3).

  interactive: one call written, its answer read, then the next (median round trip)
  piped:       N calls written at once while the answers are read (wall and CPU of the server)

Run by hand: bench/headless_latency.py build/bench/orvu [--calls 50000] [--rounds 5]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROWS = 10000
SQL = "SELECT id, name, value FROM bench WHERE id = ?1"

# The loop a caller would otherwise write: read a call line, run it, write the answer line.
PY_SERVER = r"""
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
out = sys.stdout
for line in sys.stdin:
    call = json.loads(line)
    args = call["args"]["args"]
    rows = [list(r) for r in db.execute(args["sql"], args["params"]).fetchall()]
    out.write(json.dumps({"id": call["id"], "ok": {"rows": rows}}, separators=(",", ":")) + "\n")
    out.flush()
"""


def call_line(i):
    args = {"sql": SQL, "params": [i % ROWS + 1], "method": "all"}
    return (json.dumps({"id": i, "cmd": "db_execute", "args": {"args": args}}) + "\n").encode()


def start(cmd, env):
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            bufsize=0)


def read_line(stream):
    line = stream.readline()
    if not line:
        raise SystemExit("the server ended early")
    return line


def child_cpu(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    return usage.ru_utime + usage.ru_stime


def interactive(cmd, env, calls):
    proc = start(cmd, env)
    out = proc.stdout
    read = out.readline
    for i in range(200):  # warm up: page cache, threads, statement cache
        proc.stdin.write(call_line(i))
        read_line(out)
    times = []
    for i in range(calls):
        line = call_line(i)
        t0 = time.perf_counter_ns()
        proc.stdin.write(line)
        answer = read()
        times.append(time.perf_counter_ns() - t0)
        if not answer:
            raise SystemExit("the server ended early")
    proc.stdin.close()
    child_cpu(proc)
    return statistics.median(times) / 1000.0


def piped(cmd, env, calls):
    payload = b"".join(call_line(i) for i in range(calls))
    proc = start(cmd, env)
    seen = [0]

    def reader():
        for _ in proc.stdout:
            seen[0] += 1

    t0 = time.perf_counter()
    thread = threading.Thread(target=reader)
    thread.start()
    proc.stdin.write(payload)
    proc.stdin.close()
    thread.join()
    wall = time.perf_counter() - t0
    cpu = child_cpu(proc)
    if seen[0] != calls:
        raise SystemExit(f"{seen[0]} answers for {calls} calls")
    return wall, cpu


def prepare(orvu, home):
    env = dict(os.environ, XDG_DATA_HOME=home, ORVU_LOG="warn")
    setup = [
        {"id": 1, "cmd": "db_execute", "args": {"args": {
            "sql": "CREATE TABLE bench (id INTEGER PRIMARY KEY, name TEXT, value REAL)",
            "params": [], "method": "run"}}},
        {"id": 2, "cmd": "db_execute", "args": {"args": {
            "sql": "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
                   "INSERT INTO bench SELECT x, 'name-' || x, x * 0.5 FROM c",
            "params": [ROWS], "method": "run"}}},
    ]
    # One at a time: calls under way together may run in any order.
    proc = start([orvu, "--headless"], env)
    for c in setup:
        proc.stdin.write((json.dumps(c) + "\n").encode())
        answer = json.loads(read_line(proc.stdout))
        if "ok" not in answer:
            raise SystemExit(f"set-up failed: {answer}")
    proc.stdin.close()
    proc.wait()
    for root, _, files in os.walk(home):
        for f in files:
            if f.endswith(".db"):
                return env, os.path.join(root, f)
    raise SystemExit("no database file made")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvu")
    parser.add_argument("--calls", type=int, default=50000)
    parser.add_argument("--interactive-calls", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="orvu-latency-") as home:
        env, db = prepare(os.path.abspath(a.orvu), home)
        servers = {
            "orvu": [os.path.abspath(a.orvu), "--headless"],
            "python": [sys.executable, "-c", PY_SERVER, db],
        }
        # Check that both answer the same, byte for byte, before timing them.
        answers = {}
        for name, cmd in servers.items():
            proc = start(cmd, env)
            proc.stdin.write(call_line(41))
            answers[name] = read_line(proc.stdout)
            proc.stdin.close()
            proc.wait()
        if answers["orvu"] != answers["python"]:
            print("answers differ:", answers, file=sys.stderr)
        results = {name: {"rtt": [], "wall": [], "cpu": []} for name in servers}
        for _ in range(a.rounds):
            for name, cmd in servers.items():
                results[name]["rtt"].append(interactive(cmd, env, a.interactive_calls))
                wall, cpu = piped(cmd, env, a.calls)
                results[name]["wall"].append(wall)
                results[name]["cpu"].append(cpu)
        best = {n: {k: min(v) for k, v in r.items()} for n, r in results.items()}
        for name, r in best.items():
            print(f"{name:7s} interactive median {r['rtt']:7.1f} us   "
                  f"{a.calls} piped: wall {r['wall'] * 1000:7.1f} ms  cpu {r['cpu'] * 1000:7.1f} ms")
        o, p = best["orvu"], best["python"]
        print(f"ratio   interactive {o['rtt'] / p['rtt']:.2f}x   piped wall {o['wall'] / p['wall']:.2f}x"
              f"   piped cpu {o['cpu'] / p['cpu']:.2f}x   (best of {a.rounds} rounds)")


if __name__ == "__main__":
    main()
