#!/usr/bin/env python3
"""Writes a reproducible tree for duplicate-finder benchmarks.

The same seed and counts always give the same tree: folders hang under random earlier
folders; files have mixed sizes (mostly small, some of a few hundred KiB, a few MiB, and a
handful of large files of 64 MiB and more); about a third of the files belong to groups of 2
to 5 equal copies; some project folders are copied whole to a second place; and some files
have a second hard link. --size-scale shrinks every file but the large ones by one factor
and keeps everything else: the same files, folders, copies and links in fewer bytes. A line
at the end says what was written.
"""
import argparse
import math
import os
import random
import sys

POOL_BYTES = 8 << 20
MIB = 1 << 20


def log_uniform(rng, lo, hi):
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


# The smallest size scale: below it a file could be shorter than its 16-byte id, and two
# contents meant to differ could be equal.
MIN_SIZE_SCALE = 0.25


def file_size(rng, scale=1.0):
    """Mostly small, some up to 128 KiB, one in a hundred up to 2 MiB; times `scale`, after
    the draw, so that every scale makes the same choices of contents, copies and places."""
    r = rng.random()
    if r < 0.82:
        size = log_uniform(rng, 64, 16 << 10)
    elif r < 0.99:
        size = log_uniform(rng, 16 << 10, 128 << 10)
    else:
        size = log_uniform(rng, 128 << 10, 2 << 20)
    return max(16, int(size * scale))


class Content:
    """File contents cut from one random pool, each behind a header of its own id, so that
    two contents are equal only when they are meant to be."""

    def __init__(self, rng):
        self.rng = rng
        self.pool = b"".join(rng.randbytes(MIB) for _ in range(POOL_BYTES // MIB))
        self.next_id = 0

    def new(self, size):
        self.next_id += 1
        return (self.next_id, size, self.rng.randrange(POOL_BYTES))

    def write(self, path, content, flip_at=None):
        """Writes the content; with `flip_at`, the byte there is inverted."""
        ident, size, offset = content
        header = b"%016x" % ident
        with open(path, "wb") as f:
            left = size
            piece = header
            while left > 0:
                f.write(piece[:left])
                left -= min(left, len(piece))
                start = offset % POOL_BYTES
                piece = self.pool[start:start + min(MIB, POOL_BYTES - start)]
                offset += len(piece)
            if flip_at is not None:
                was = self.pool[(content[2] + flip_at - len(header)) % POOL_BYTES]
                f.seek(flip_at)
                f.write(bytes([was ^ 0xFF]))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("tree", help="folder to create (must not exist yet)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--folders", type=int, default=4_000)
    ap.add_argument("--projects", type=int, default=20, help="project folders copied whole")
    ap.add_argument("--project-files", type=int, default=40, help="files per project folder")
    ap.add_argument("--large", type=int, default=1,
                    help="sets of large files (about 540 MiB each)")
    ap.add_argument("--links", type=float, default=0.01, help="share of files given a hard link")
    ap.add_argument("--size-scale", type=float, default=1.0,
                    help="factor on the sizes of all but the large files (at least 0.25): the "
                         "same files, folders, copies and links in fewer bytes")
    args = ap.parse_args()
    if args.size_scale < MIN_SIZE_SCALE:
        ap.error(f"--size-scale must be at least {MIN_SIZE_SCALE}")

    rng = random.Random(args.seed)
    content = Content(rng)
    os.makedirs(args.tree)
    folders = [args.tree]
    for i in range(1, args.folders):
        path = os.path.join(folders[rng.randrange(len(folders))], f"d{i:05d}")
        os.mkdir(path)
        folders.append(path)

    written = 0
    total_bytes = 0
    counter = 0

    def place(folder, data, flip_at=None):
        nonlocal written, total_bytes, counter
        counter += 1
        path = os.path.join(folder, f"f{counter:06d}.dat")
        content.write(path, data, flip_at)
        written += 1
        total_bytes += data[1]
        return path

    # Project folders: a small three-level tree each, then a copy of it elsewhere.
    projects = []
    for p in range(args.projects):
        top = os.path.join(folders[rng.randrange(len(folders))], f"project{p:02d}")
        subs = [top, os.path.join(top, "src"), os.path.join(top, "src", "lib"),
                os.path.join(top, "docs")]
        for s in subs:
            os.makedirs(s)
        for _ in range(args.project_files):
            place(rng.choice(subs), content.new(file_size(rng, args.size_scale)))
        projects.append(top)
    for top in projects:
        copy_top = os.path.join(folders[rng.randrange(len(folders))],
                                os.path.basename(top) + "-copy")
        for dirpath, _, names in os.walk(top):
            target = os.path.join(copy_top, os.path.relpath(dirpath, top))
            os.makedirs(target, exist_ok=True)
            for name in names:
                with open(os.path.join(dirpath, name), "rb") as src:
                    data = src.read()
                with open(os.path.join(target, name), "wb") as dst:
                    dst.write(data)
                written += 1
                total_bytes += len(data)

    # Large files: an equal pair, a pair that differs in one byte in its middle, where no
    # quick sample reads, and one of a size of its own.
    for _ in range(args.large):
        pair = content.new(96 * MIB)
        near = content.new(100 * MIB)
        place(rng.choice(folders), pair)
        place(rng.choice(folders), pair)
        place(rng.choice(folders), near)
        place(rng.choice(folders), near, flip_at=50 * MIB + 12345)
        place(rng.choice(folders), content.new(150 * MIB))

    # The rest: a share of the originals get 1 to 4 copies, so that about a third of all
    # files are in groups of 2 to 5.
    singles = []  # files of a content of their own
    while written < args.files:
        data = content.new(file_size(rng, args.size_scale))
        copies = rng.randint(1, 4) if rng.random() < 0.125 else 0
        copies = max(0, min(copies, args.files - written - 1))
        path = place(rng.choice(folders), data)
        if copies == 0:
            singles.append(path)
        for _ in range(copies):
            place(rng.choice(folders), data)

    # Hard links go to files without copies: which link of a copied file a finder lists
    # depends on the order it meets them in, so duplicate counts could not be compared.
    links = 0
    for path in rng.sample(singles, int(written * args.links)):
        name = f"link{links:05d}-" + os.path.basename(path)
        os.link(path, os.path.join(rng.choice(folders), name))
        links += 1

    print(f"{args.tree}: {written} files ({total_bytes / (1 << 30):.2f} GiB), {links} hard links, "
          f"{args.folders} folders, {args.projects} copied project folders, size scale "
          f"{args.size_scale:g} (seed {args.seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
