#!/usr/bin/env python3
"""Reads a results store file with nothing but `struct`, checks its layout and prints it.

An independent second reading of the format: it shares no code with the engine, so a writer
and a reader that agree on a wrong layout still fail here. Every offset, alignment, record
run, blob position and order is checked; the first violation is printed to standard error
and the exit status is 1. On success the store's content is printed as one line of JSON
(keys sorted, paths decoded as file names are, with surrogate escapes for bytes that are not
UTF-8), so that a test can compare it with what it wrote.

usage: check_store.py STORE
"""

import json
import struct
import sys

HEADER = 320
U64 = (1 << 64) - 1
SECTIONS = ["groups", "members", "sets", "set_members", "overlaps", "only_paths", "blob", "space"]
RECORD_SIZE = {"groups": 56, "members": 24, "sets": 64, "set_members": 32, "overlaps": 200,
               "only_paths": 16}
COUNTERS = ["files_scanned", "bytes_scanned", "duplicate_groups", "duplicate_files",
            "space_savings", "scan_time_ns", "excluded_entries", "overlapping_roots",
            "failed_paths", "dirs_analyzed", "dirs_incomplete"]
SIDE_FIGURES = ["files", "bytes", "newest_mtime", "skipped_entries", "identical_copies",
                "shared_files", "shared_bytes", "only_count"]


class Bad(Exception):
    pass


def need(condition, what):
    if not condition:
        raise Bad(what)


def align8(n):
    return (n + 7) // 8 * 8


class Blob:
    """Hands out the paths in blob order and checks that each record names the next one."""

    def __init__(self, data, start, length):
        self.data, self.start, self.length, self.next = data, start, length, 0

    def take(self, offset, length, what):
        need(offset == self.next, f"{what}: path offset {offset}, expected {self.next}")
        need(offset + length <= self.length, f"{what}: path runs past the blob")
        self.next = offset + length
        raw = self.data[self.start + offset:self.start + offset + length]
        return raw.decode("utf-8", "surrogateescape")


def records(data, ref, name):
    offset, count = ref
    size = RECORD_SIZE[name]
    return [data[offset + i * size:offset + (i + 1) * size] for i in range(count)]


def check(data):
    need(len(data) >= HEADER, f"file of {len(data)} bytes is shorter than the header")
    need(data[0:8] == b"MVSTORE1", "magic")
    version, header_size, flags, file_size = struct.unpack_from("<IIQQ", data, 8)
    need((version, header_size) == (2, HEADER), f"version {version}, header size {header_size}")
    need(flags & ~3 == 0, f"unknown flag bits in {flags:#x}")
    need(file_size == len(data), f"file_size {file_size}, file has {len(data)} bytes")
    counters = struct.unpack_from("<11Q", data, 40)
    refs = dict(zip(SECTIONS, struct.iter_unpack("<QQ", data[128:256])))
    v2_counters = struct.unpack_from("<3Q", data, 256)
    need(data[280:320] == bytes(40), "reserved header bytes are not zero")

    # The record sections and the blob follow the header and each other without a gap.
    at = HEADER
    for name in SECTIONS[:6]:
        offset, count = refs[name]
        need(offset == at, f"section {name} at {offset}, expected {at}")
        need(offset % 8 == 0, f"section {name} is not 8-aligned")
        at = offset + count * RECORD_SIZE[name]
    blob_offset, blob_length = refs["blob"]
    need(blob_offset == at, f"blob at {blob_offset}, expected {at}")
    blob_end = blob_offset + blob_length
    space_offset, space_length = refs["space"]
    if (space_offset, space_length) == (0, 0):
        need(len(data) == blob_end, f"file goes on for {len(data) - blob_end} bytes past the blob")
    else:
        need(space_offset == align8(blob_end), f"space section at {space_offset}")
        need(data[blob_end:space_offset] == bytes(space_offset - blob_end), "padding not zero")
        need(space_offset + space_length == len(data), "file does not end with the space section")
        need(data[space_offset:space_offset + 8] == b"MVSPACE1", "space section magic")

    has_dirs = bool(flags & 1)
    blob = Blob(data, blob_offset, blob_length)
    out = {"sha256": bool(flags & 2), "has_directories": has_dirs,
           "counters": dict(zip(COUNTERS, counters)),
           "dataless_skipped": v2_counters[0], "dataless_bytes": v2_counters[1],
           "clone_hash_skips": v2_counters[2],
           "space_length": space_length}

    # Groups own consecutive member runs in group order; paths come in member order.
    members = records(data, refs["members"], "members")
    groups, next_member, previous = [], 0, None
    for i, raw in enumerate(records(data, refs["groups"], "groups")):
        digest = raw[0:32]
        size, first, count, clone_extras = struct.unpack_from("<QQII", raw, 32)
        need(first == next_member, f"group {i}: first member {first}, expected {next_member}")
        need(count >= 2, f"group {i} has {count} members")
        need(first + count <= len(members), f"group {i}: members run past their section")
        next_member = first + count
        group = {"digest": digest.hex(), "size": size, "members": []}
        clone_ids = []
        for j in range(first, first + count):
            path_offset, mtime, path_len, clone_id = struct.unpack("<QqII", members[j])
            path = blob.take(path_offset, path_len, f"member {j}")
            group["members"].append({"path": path, "mtime": mtime, "clone_id": clone_id})
            clone_ids.append(clone_id)
        distinct = clone_ids.count(0) + len({c for c in clone_ids if c != 0})
        need(clone_extras == count - distinct, f"group {i}: clone_extras {clone_extras}")
        keys = [(m["mtime"], m["path"].encode("utf-8", "surrogateescape")) for m in group["members"]]
        need(keys == sorted(keys) and len(set(keys)) == len(keys), f"group {i}: member order")
        savings = min(size * (distinct - 1), U64)
        order_key = (-savings, digest)
        need(previous is None or previous < order_key, f"group {i}: group order")
        previous = order_key
        groups.append(group)
    need(next_member == len(members), "members not owned by any group")
    out["groups"] = groups

    set_members = records(data, refs["set_members"], "set_members")
    sets, next_member, previous = [], 0, None
    for i, raw in enumerate(records(data, refs["sets"], "sets")):
        digest = raw[0:32]
        file_count, nbytes, first, count, reserved = struct.unpack_from("<QQQII", raw, 32)
        need(reserved == 0, f"set {i}: reserved field")
        need(first == next_member, f"set {i}: first member {first}, expected {next_member}")
        need(first + count <= len(set_members), f"set {i}: folders run past their section")
        next_member = first + count
        folders = []
        for j in range(first, first + count):
            path_offset, newest, skipped, path_len, reserved = struct.unpack("<QqQII", set_members[j])
            need(reserved == 0, f"set member {j}: reserved field")
            folders.append({"path": blob.take(path_offset, path_len, f"set member {j}"),
                            "newest_mtime": newest, "skipped_entries": skipped})
        paths = [f["path"].encode("utf-8", "surrogateescape") for f in folders]
        need(count >= 2 and paths == sorted(set(paths)), f"set {i}: folders not two or more by path")
        # Sets run from the most bytes to be reclaimed, ties by first folder path.
        order_key = (-nbytes * (count - 1), paths[0])
        need(previous is None or previous <= order_key, f"set {i}: set order")
        previous = order_key
        sets.append({"digest": digest.hex(), "file_count": file_count, "bytes": nbytes,
                     "folders": folders})
    need(next_member == len(set_members), "set members not owned by any set")
    out["sets"] = sets

    # Folder paths of every overlap come first (a, b), then the only-here lists (a's, b's).
    only_records = records(data, refs["only_paths"], "only_paths")
    overlaps, sides, next_only = [], [], 0
    for i, raw in enumerate(records(data, refs["overlaps"], "overlaps")):
        relation, reserved = struct.unpack_from("<II", raw, 0)
        need(relation <= 3 and reserved == 0, f"overlap {i}: relation {relation}")
        pair = {"relation": relation}
        for name, at in (("a", 8), ("b", 104)):
            fields = struct.unpack_from("<QQQqQQQQQQIIII", raw, at)
            path_offset, only_first, (path_len, only_listed, complete, reserved) = \
                fields[0], fields[9], fields[10:]
            need(reserved == 0 and complete in (0, 1), f"overlap {i} side {name}: flags")
            need(only_first == next_only, f"overlap {i} side {name}: only_first {only_first}")
            next_only += only_listed
            side = dict(zip(SIDE_FIGURES, fields[1:9]))
            side["path"] = blob.take(path_offset, path_len, f"overlap {i} side {name}")
            side["complete"] = bool(complete)
            pair[name] = side
            sides.append((side, only_first, only_listed))
        overlaps.append(pair)
    need(next_only == len(only_records), "only-here paths not owned by any overlap side")
    for side, first, listed in sides:
        side["only"] = []
        for j in range(first, first + listed):
            path_offset, path_len, reserved = struct.unpack("<QII", only_records[j])
            need(reserved == 0, f"only-here path {j}: reserved field")
            side["only"].append(blob.take(path_offset, path_len, f"only-here path {j}"))
    previous = None
    for i, pair in enumerate(overlaps):
        a, b = (pair[n]["path"].encode("utf-8", "surrogateescape") for n in "ab")
        need(a < b, f"overlap {i}: side a's path does not sort first")
        order_key = (-max(pair["a"]["shared_bytes"], pair["b"]["shared_bytes"]), a, b)
        need(previous is None or previous < order_key, f"overlap {i}: overlap order")
        previous = order_key
        for n in "ab":
            only = [p.encode("utf-8", "surrogateescape") for p in pair[n]["only"]]
            need(only == sorted(only) and len(only) <= pair[n]["only_count"],
                 f"overlap {i} side {n}: only-here paths")
    out["overlaps"] = overlaps
    need(blob.next == blob_length, f"blob holds {blob_length - blob.next} bytes no record names")

    if not has_dirs:
        need(not sets and not overlaps, "folder results without has_directories")
        need(counters[9] == 0 and counters[10] == 0, "folder counters without has_directories")
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        out = check(data)
    except Bad as bad:
        print(f"{sys.argv[1]}: {bad}", file=sys.stderr)
        sys.exit(1)
    except struct.error as bad:
        print(f"{sys.argv[1]}: record cut short: {bad}", file=sys.stderr)
        sys.exit(1)
    print(json.dumps(out, sort_keys=True, separators=(",", ":")))


if __name__ == "__main__":
    main()
