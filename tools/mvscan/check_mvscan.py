#!/usr/bin/env python3
"""Checks mvscan's answers on small trees it builds in a temporary folder.

Usage: check_mvscan.py MVSCAN DIR_DIGEST_STREAM_PY

- Folder digests: two identical three-level trees form one identical set, and its digest is
  the b3sum of the byte stream that the stream script writes from the encoding alone.
- The same groups with one thread as with eight.
- --cancel-at-phase 4 ends in "Cancelled" with exit status 1.
"""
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
    run = subprocess.run([tool, *args], stdout=subprocess.PIPE, check=False)
    return run.returncode, json.loads(run.stdout)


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
        t1, t2 = os.path.join(tmp, "t1"), os.path.join(tmp, "t2")
        make_tree(t1)
        make_tree(t2)
        # A pair of big sparse files for the segment pool.
        for name in ("big1", "big2"):
            with open(os.path.join(tmp, name), "wb") as f:
                f.truncate(65 << 20)

        rc, out = mvscan(tool, "--analyze-dirs", t1, t2)
        check(rc == 0 and out["result"] == "ok", f"analyze-dirs scan: {rc} {out['result']}")
        sets = [s for s in out["dir_analysis"]["sets"] if s["folders"] == [t1, t2]]
        check(len(sets) == 1, f"one set of the two trees: {out['dir_analysis']['sets']}")
        stream = os.path.join(tmp, "stream")
        subprocess.run([sys.executable, stream_script, "b3sum", t1, stream], check=True)
        if sets:
            check(sets[0]["digest"] == b3sum(stream),
                  f"set digest {sets[0]['digest']} is the stream's b3sum {b3sum(stream)}")

        _, one = mvscan(tool, "--threads", "1", tmp)
        _, eight = mvscan(tool, "--threads", "8", tmp)
        check(one["groups"] == eight["groups"] and len(one["groups"]) == 5,
              f"the same groups with 1 and 8 threads: {one['groups']} / {eight['groups']}")

        rc, out = mvscan(tool, "--cancel-at-phase", "4", tmp)
        check(rc == 1 and out["result"] == "Cancelled", f"cancel at phase 4: {rc} {out['result']}")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
