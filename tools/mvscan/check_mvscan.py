#!/usr/bin/env python3
"""Checks mvscan's answers on small trees it builds in a temporary folder.

Usage: check_mvscan.py MVSCAN DIR_DIGEST_STREAM_PY

- One 70,000-byte file copied into two subfolders: --store writes a store whose summary shows
  one group and 70000 bytes of savings, and the report's first group has two files.
- Folder digests: two identical three-level trees form one identical set, and its digest is
  the b3sum of the byte stream that the stream script writes from the encoding alone.
- The same groups with one thread as with eight.
- A cancel before the run: exit status 1, no report, and an earlier store left as it was.
- --compare of two identical trees, and of a missing folder.
"""
import csv
import json
import os
import subprocess
import sys
import tempfile


def make_tree(top):
    os.makedirs(os.path.join(top, "d1", "d2"))
    files = {
        "a.txt": b"alpha\n",
        "d1/b.bin": bytes(range(256)) * 40,
        "d1/\xff-not-utf8".encode("latin-1"): b"bytes",
        "d1/d2/c.dat": b"c" * 70000,
        "d1/d2/empty": b"",
    }
    for name, content in files.items():
        path = os.path.join(os.fsencode(top), name if isinstance(name, bytes) else name.encode())
        with open(path, "wb") as f:
            f.write(content)
    os.symlink("../b.bin", os.path.join(top, "d1", "d2", "link"))


def mvscan(tool, *args):
    run = subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=False)
    # Paths are copied byte for byte into the report; the trees hold one that is not UTF-8.
    text = run.stdout.decode("utf-8", errors="replace")
    return run.returncode, json.loads(text) if text else None


def b3sum(path):
    out = subprocess.run(["b3sum", "--no-names", path], stdout=subprocess.PIPE, check=True)
    return out.stdout.decode().split()[0]


def main():
    tool, stream_script = sys.argv[1], sys.argv[2]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        pair = os.path.join(tmp, "pair")
        content = os.urandom(70000)
        for sub in ("a", "b"):
            os.makedirs(os.path.join(pair, sub))
            with open(os.path.join(pair, sub, "f"), "wb") as f:
                f.write(content)
        store = os.path.join(tmp, "last.mvs")
        rc, summary = mvscan(tool, "--store", store, pair)
        check(rc == 0 and summary and summary["duplicate_groups"] == 1
              and summary["space_savings"] == 70000, f"--store summary: {rc} {summary}")
        rc, report = mvscan(tool, pair)
        check(rc == 0 and report["groups"][0]["count"] == 2, f"report: {rc} {report}")

        exported = os.path.join(tmp, "dups.csv")
        rc, _ = mvscan(tool, "--store", store, "--export", "csv", exported, pair)
        with open(exported, newline="") as f:
            rows = list(csv.reader(f))
        check(rc == 0 and len(rows) == 3 and rows[1][1] == os.path.join(pair, "a", "f"),
              f"--export csv: {rc} {rows}")

        before = open(store, "rb").read()
        rc, out = mvscan(tool, "--cancel-at-phase", "0", "--store", store, tmp)
        check(rc == 1 and out is None and open(store, "rb").read() == before,
              f"cancelled --store: {rc} {out}")
        rc, out = mvscan(tool, "--cancel-at-phase", "0", pair)
        check(rc == 1 and out is None, f"cancelled report: {rc} {out}")

        trees = os.path.join(tmp, "trees")
        t1, t2 = os.path.join(trees, "t1"), os.path.join(trees, "t2")
        make_tree(t1)
        make_tree(t2)
        # A pair of big sparse files for the segment pool.
        for name in ("big1", "big2"):
            with open(os.path.join(trees, name), "wb") as f:
                f.truncate(65 << 20)

        rc, out = mvscan(tool, "--analyze-dirs", t1, t2)
        check(rc == 0, f"analyze-dirs scan: {rc}")
        sets = [s for s in out["directories"]["identical_sets"]
                if [d["path"] for d in s["dirs"]] == [t1, t2]]
        check(len(sets) == 1, f"one set of the two trees: {out['directories']['identical_sets']}")
        stream = os.path.join(tmp, "stream")
        subprocess.run([sys.executable, stream_script, "b3sum", t1, stream], check=True)
        if sets:
            check(sets[0]["digest"] == b3sum(stream),
                  f"set digest {sets[0]['digest']} is the stream's b3sum {b3sum(stream)}")

        _, one = mvscan(tool, "--threads", "1", trees)
        _, eight = mvscan(tool, "--threads", "8", trees)
        check(one["groups"] == eight["groups"] and len(one["groups"]) == 5,
              f"the same groups with 1 and 8 threads: {one['groups']} / {eight['groups']}")

        rc, out = mvscan(tool, "--compare", t1, t2)
        check(rc == 0 and out["is_identical"] is True, f"compare identical trees: {rc} {out}")
        rc, out = mvscan(tool, "--compare", t1, os.path.join(trees, "missing"))
        check(rc == 1 and out is None, f"compare with a missing folder: {rc} {out}")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
