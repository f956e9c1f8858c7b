#!/usr/bin/python3
"""Peak memory of `orvu --headless` answering one db_execute of many small rows, against the
answer's size (peak resident set of the process / bytes of the answer line).

Run by hand: bench/headless_memory.py build/bench/src/orvu [--rows 1000000]
"""
import argparse
import json
import os
import subprocess
import tempfile


def run(orvu, env, calls):
    proc = subprocess.Popen([orvu, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env=env)
    sizes = []
    for call in calls:
        proc.stdin.write((json.dumps(call) + "\n").encode())
        proc.stdin.flush()
        sizes.append(len(proc.stdout.readline()))
    proc.stdin.close()
    _, _, usage = os.wait4(proc.pid, 0)
    return sizes, usage.ru_maxrss * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvu")
    parser.add_argument("--rows", type=int, default=1000000)
    a = parser.parse_args()
    orvu = os.path.abspath(a.orvu)
    with tempfile.TemporaryDirectory(prefix="orvu-memory-") as home:
        env = dict(os.environ, XDG_DATA_HOME=home, ORVU_LOG="warn")
        query = {"id": 1, "cmd": "db_execute", "args": {"args": {
            "sql": "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
                   "SELECT x, 'n' || x, x * 0.5 FROM c",
            "params": [a.rows], "method": "all"}}}
        small = dict(query)
        small["args"] = {"args": dict(query["args"]["args"], params=[1])}
        _, idle_peak = run(orvu, env, [small])
        sizes, peak = run(orvu, env, [query])
        answer = sizes[0]
        print(f"{a.rows} rows: answer {answer / 1e6:.1f} MB, peak RSS {peak / 1e6:.1f} MB "
              f"({peak / answer:.2f}x the answer); same process answering one row: "
              f"{idle_peak / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
