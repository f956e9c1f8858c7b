#!/usr/bin/python3
"""A bundle of 10,000 records (500 machines, 1,500 documents, 8,000 knowledge nodes) exported by
one computer and imported by another through `orvu --headless`, as the page does it: the first
import, then the same bundle again (every record unchanged). Each time is one sync_import_bundle
call from its line to its answer, reading the bundle included.

Run by hand: bench/bundle_reimport.py build/bench/src/orvu [--rounds 3]
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

MACHINES, DOCUMENTS, NODES = 500, 1500, 8000
T10 = "2026-03-01T10:00:00.000Z"


class Headless:
    def __init__(self, orvu, home):
        env = dict(os.environ, XDG_DATA_HOME=home, ORVU_LOG="warn")
        self.proc = subprocess.Popen([orvu, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        self.next_id = 0
        self.call("git_sync_set_context", {"org_id": "org-1"})  # signed in as the space's person

    def call(self, cmd, args):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": {"args": args}}) + "\n"
        started = time.perf_counter()
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        while True:
            answer = json.loads(self.proc.stdout.readline())
            if answer.get("id") == self.next_id:
                break
        elapsed = time.perf_counter() - started
        if "ok" not in answer:
            raise SystemExit(f"{cmd} failed: {answer}")
        return answer["ok"], elapsed

    def run(self, sql, params=()):
        self.call("db_execute", {"sql": sql, "params": list(params), "method": "run"})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def series(n):
    return f"WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < {n - 1}) "


def fill(page):
    page.run(series(MACHINES) +
             "INSERT INTO equipment_registry (id, org_id, equipment_key, display_name, aliases, "
             "created_at, updated_at) SELECT printf('reg-%05d', x), 'org-1', "
             "printf('etch-%05d', x), 'Etch', '[]', ?1, ?1 FROM c", [T10])
    page.run(series(DOCUMENTS) +
             "INSERT INTO kb_documents (id, org_id, filename, original_name, mime_type, file_path, "
             "file_size, uploaded_by, created_at, updated_at) SELECT printf('doc-%05d', x), "
             "'org-1', printf('m%d.pdf', x), 'Manual.pdf', 'application/pdf', "
             "printf('/x/m%d.pdf', x), 1000, 'user-1', ?1, ?1 FROM c", [T10])
    page.run(series(NODES) +
             "INSERT INTO kb_nodes (id, org_id, document_id, node_type, title, content, metadata, "
             "created_at, updated_at) SELECT printf('node-%05d', x), 'org-1', "
             "printf('doc-%05d', x % ?2), 'fact', printf('Chamber pressure check %d', x), "
             "'The throttle valve.', '{}', ?1, ?1 FROM c", [T10, DOCUMENTS])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvu")
    parser.add_argument("--rounds", type=int, default=3)
    a = parser.parse_args()
    orvu = os.path.abspath(a.orvu)
    with tempfile.TemporaryDirectory(prefix="orvu-reimport-") as root:
        lab = Headless(orvu, os.path.join(root, "lab"))
        fill(lab)
        bundle = os.path.join(root, "bundle.zip")
        lab.call("sync_export_bundle", {"org_id": "org-1", "dest_path": bundle})
        lab.close()
        firsts, agains = [], []
        for n in range(a.rounds):
            office = Headless(orvu, os.path.join(root, f"office-{n}"))
            args = {"org_id": "org-1", "src_path": bundle}
            report, first = office.call("sync_import_bundle", args)
            if report["inserted"] != MACHINES + DOCUMENTS + NODES:
                raise SystemExit(f"first import: {report}")
            report, again = office.call("sync_import_bundle", args)
            if report["unchanged"] != MACHINES + DOCUMENTS + NODES or report["updated"]:
                raise SystemExit(f"second import: {report}")
            office.close()
            firsts.append(first)
            agains.append(again)
        first, again = min(firsts), min(agains)
        print(f"bundle {os.path.getsize(bundle) / 1e6:.1f} MB: first import {first * 1000:.0f} ms, "
              f"unchanged re-import {again * 1000:.0f} ms, ratio {first / again:.2f}x "
              f"(best of {a.rounds})")


if __name__ == "__main__":
    main()
