#!/usr/bin/env python3
"""Writes a reproducible tree of folders and small files for benchmarks.

The same seed, counts and sizes always give the same tree: folders hang under random earlier
folders (so depth varies as in a home folder), files land in random folders, and a share of
the files repeat the content of an earlier file so that duplicate searches find work.
"""
import argparse
import os
import random
import sys


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("tree", help="folder to create (must not exist yet)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--folders", type=int, default=4_000)
    ap.add_argument("--max-size", type=int, default=4096, help="largest file in bytes")
    ap.add_argument("--duplicates", type=float, default=0.2,
                    help="share of files that copy an earlier file's content")
    args = ap.parse_args()
    if args.folders < 1 or args.files < 0:
        ap.error("need at least one folder and no negative file count")

    rng = random.Random(args.seed)
    os.makedirs(args.tree)
    folders = [args.tree]
    for i in range(1, args.folders):
        parent = folders[rng.randrange(len(folders))]
        path = os.path.join(parent, f"d{i:05d}")
        os.mkdir(path)
        folders.append(path)

    contents = []
    for i in range(args.files):
        if contents and rng.random() < args.duplicates:
            data = contents[rng.randrange(len(contents))]
        else:
            data = rng.randbytes(rng.randrange(args.max_size + 1))
            if len(contents) < 10_000:
                contents.append(data)
        path = os.path.join(folders[rng.randrange(len(folders))], f"f{i:06d}.dat")
        with open(path, "wb") as f:
            f.write(data)
    print(f"{args.tree}: {args.files} files in {args.folders} folders (seed {args.seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
