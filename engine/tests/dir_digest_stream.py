#!/usr/bin/env python3
"""Writes the folder digest input of a folder tree, built from the encoding alone.

Usage: dir_digest_stream.py HASHER ROOT OUT
HASHER is "b3sum" or "sha256sum"; it gives each file's content digest and each subfolder's
digest (the hash of that subfolder's own stream). The stream of ROOT is written to OUT, so
that HASHER of OUT is ROOT's folder digest. Names and link texts are taken as raw bytes.
"""
import os
import struct
import subprocess
import sys

DOMAIN_TAG = b"morvast-dir-v1\x00"


def digest_of(hasher, data):
    out = subprocess.run([hasher], input=data, stdout=subprocess.PIPE, check=True).stdout
    return bytes.fromhex(out.split()[0].decode("ascii"))


def folder_stream(hasher, folder):
    entries = []
    with os.scandir(folder) as it:
        for entry in it:
            name = entry.name
            if entry.is_symlink():
                target = os.readlink(entry.path)
                body = struct.pack("<Q", len(target)) + target
                entries.append((name, b"L", body))
            elif entry.is_dir(follow_symlinks=False):
                child = digest_of(hasher, folder_stream(hasher, entry.path))
                entries.append((name, b"D", child))
            else:
                with open(entry.path, "rb") as f:
                    content = digest_of(hasher, f.read())
                entries.append((name, b"F", b"H" + content))
    stream = bytearray(DOMAIN_TAG)
    # bytes sort as unsigned bytes, a prefix first
    for name, kind, body in sorted(entries, key=lambda e: e[0]):
        stream += kind + struct.pack("<Q", len(name)) + name + body
    return bytes(stream)


def main():
    hasher, root, out = sys.argv[1], os.fsencode(sys.argv[2]), sys.argv[3]
    with open(out, "wb") as f:
        f.write(folder_stream(hasher, root))


if __name__ == "__main__":
    main()
