#!/usr/bin/env python3
"""Reads a results store file with nothing but `struct`, checks its layout and prints it.

An independent second reading of the format: it shares no code with the engine, so a writer
and a reader that agree on a wrong layout still fail here. Every offset, alignment, record
run, blob position and order is checked; the first violation is printed to standard error
and the exit status is 1. On success the store's content is printed as one line of JSON
(keys sorted, paths decoded as file names are, with surrogate escapes for bytes that are not
UTF-8), so that a test can compare it with what it wrote; a disk-space section is checked
as thoroughly and printed as its folder tree under "space".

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
    if space_length:
        out["space"] = check_space(data[space_offset:space_offset + space_length])
    return out


SPACE_HEADER = 336
NODE, FILE, INDEX, SKIPPED = 144, 40, 8, 24
TOTALS = ["files", "dirs", "bytes", "logical", "dataless_files", "dataless_logical",
          "hard_links", "excluded", "errors", "incomplete_dirs", "volume_total", "volume_free",
          "volume_available"]
NODE_COUNTERS = ["files", "dirs", "bytes", "logical", "dataless"]
TYPES = ["media", "documents", "code", "archives", "applications", "system", "other"]


def folder_key(raw):
    """Folder order: '/' below every other byte, a prefix first."""
    return [0 if c == 0x2F else c + 1 for c in raw]


def check_space(sec):
    """The disk-space section as the writer lays it out: tables back to back from the header
    in the order nodes, files, index, skipped entries, blob; names in blob order; folders in
    pre-order with their subtree figures summed; each folder's files by bytes descending,
    then name."""
    need(len(sec) >= SPACE_HEADER, "space section shorter than its header")
    need(sec[0:8] == b"MVSPACE1", "space section magic")
    version, header_size = struct.unpack_from("<II", sec, 8)
    need((version, header_size) == (2, SPACE_HEADER), f"space version {version}/{header_size}")
    (nodes_at, nodes_n, files_at, files_n, index_at, index_n,
     blob_at, blob_len) = struct.unpack_from("<8Q", sec, 16)
    totals = dict(zip(TOTALS, struct.unpack_from("<13Q", sec, 80)))
    mount_at, mount_len, reserved = struct.unpack_from("<QII", sec, 184)
    need(reserved == 0, "space header: reserved field")
    files_by_type = struct.unpack_from("<7Q", sec, 200)
    skipped_at, skipped_n = struct.unpack_from("<QQ", sec, 256)
    skip_counts = struct.unpack_from("<8Q", sec, 272)

    at = SPACE_HEADER
    for name, offset, count, size in (("nodes", nodes_at, nodes_n, NODE),
                                      ("files", files_at, files_n, FILE),
                                      ("index", index_at, index_n, INDEX),
                                      ("skipped", skipped_at, skipped_n, SKIPPED),
                                      ("blob", blob_at, blob_len, 1)):
        need(offset == align8(at), f"space table {name} at {offset}, expected {align8(at)}")
        need(sec[at:offset] == bytes(offset - at), f"padding before {name} not zero")
        at = offset + count * size
    need(at == len(sec), f"space section goes on for {len(sec) - at} bytes past its blob")
    blob = Blob(sec, blob_at, blob_len)

    nodes = []
    for i in range(nodes_n):
        f = struct.unpack_from("<QQ12QIIIIIIII", sec, nodes_at + i * NODE)
        name_offset, first_file, counters = f[0], f[1], f[2:14]
        (name_len, parent, end, subfolders, direct, left_out, flags, reserved) = f[14:]
        name = blob.take(name_offset, name_len, f"space node {i}")
        need(reserved == 0 and flags & ~7 == 0, f"space node {i}: flags or reserved")
        need(i < end <= nodes_n, f"space node {i}: subtree end {end}")
        raw = name.encode("utf-8", "surrogateescape")
        if parent == 0xFFFFFFFF:
            need(raw.startswith(b"/"), f"space root {i} is not named by its path")
            path = raw
        else:
            need(parent < i and nodes[parent]["end"] >= end, f"space node {i}: parent {parent}")
            need(raw and b"/" not in raw, f"space node {i}: name {raw!r}")
            p = nodes[parent]["raw"]
            path = p + raw if p == b"/" else p + b"/" + raw
        nodes.append({"raw": path, "end": end, "parent": parent, "first": first_file,
                      "direct": direct, "subfolders": subfolders, "counters": counters,
                      "flags": flags, "left_out": left_out, "children": 0, "files": []})
    # Pre-order: a subtree is the range up to its end, and folder order lists it so.
    for i, n in enumerate(nodes):
        if i:
            need(folder_key(nodes[i - 1]["raw"]) < folder_key(n["raw"]), f"space node {i}: order")
        if n["parent"] != 0xFFFFFFFF:
            need(i < nodes[n["parent"]]["end"], f"space node {i} outside its parent's subtree")
            nodes[n["parent"]]["children"] += 1
    running = 0
    for i, n in enumerate(nodes):
        need(n["first"] == running, f"space node {i}: first_file {n['first']}, expected {running}")
        need(n["children"] == n["subfolders"], f"space node {i}: sub-folder count")
        running += n["direct"]
    need(running == files_n, f"space nodes hold {running} files, the table {files_n}")

    files = []
    for i in range(files_n):
        name_offset, nbytes, logical, mtime, folder, name_len, ftype, flags = \
            struct.unpack_from("<QQQqIHBB", sec, files_at + i * FILE)
        name = blob.take(name_offset, name_len, f"space file {i}")
        need(folder < nodes_n and nodes[folder]["first"] <= i <
             nodes[folder]["first"] + nodes[folder]["direct"], f"space file {i}: folder {folder}")
        need(ftype < 7 and flags & ~3 == 0, f"space file {i}: type or flags")
        need(name and "/" not in name, f"space file {i}: name")
        files.append({"name": name, "bytes": nbytes, "logical": logical, "mtime": mtime,
                      "type": TYPES[ftype], "dataless": bool(flags & 1),
                      "hard_linked": bool(flags & 2), "folder": folder})
        nodes[folder]["files"].append(files[-1])
    for n in nodes:
        keys = [(-f["bytes"], f["name"].encode("utf-8", "surrogateescape")) for f in n["files"]]
        need(keys == sorted(keys), f"space folder {n['raw']!r}: file order")

    # Subtree figures: own files plus every sub-folder's figures, summed from the last folder.
    own = []
    for n in nodes:
        c = [0] * 12
        for f in n["files"]:
            c[0] += 1
            c[2] += f["bytes"]
            c[3] += f["logical"]
            c[4] += f["dataless"]
            c[5 + TYPES.index(f["type"])] += f["bytes"]
        own.append(c)
    for i in reversed(range(len(nodes))):
        n = nodes[i]
        need(list(n["counters"]) == own[i], f"space node {i}: counters {n['counters']}, "
             f"expected {own[i]}")
        incomplete = bool(n["flags"] & 1) or n.get("child_incomplete", False)
        need(bool(n["flags"] & 2) == incomplete, f"space node {i}: incomplete flag")
        if n["parent"] != 0xFFFFFFFF:
            if incomplete:
                nodes[n["parent"]]["child_incomplete"] = True
            need(not n["flags"] & 4 or nodes[n["parent"]]["flags"] & 4,
                 f"space node {i} holds another volume, its parent does not")
            p = own[n["parent"]]
            for k in range(12):
                p[k] = min(p[k] + n["counters"][k] + (1 if k == 1 else 0), U64)
    roots = [n for n in nodes if n["parent"] == 0xFFFFFFFF]
    for key, k in (("files", 0), ("bytes", 2), ("logical", 3), ("dataless_files", 4)):
        need(totals[key] == sum(n["counters"][k] for n in roots), f"space total {key}")
    need(totals["dirs"] == sum(n["counters"][1] + 1 for n in roots), "space total dirs")
    need(totals["incomplete_dirs"] == sum(n["flags"] & 1 for n in nodes), "incomplete_dirs")
    need(sum(files_by_type) == totals["files"], "files_by_type does not add up to files")
    for t in range(7):
        need(files_by_type[t] == sum(f["type"] == TYPES[t] for f in files), f"files of type {t}")

    index = list(struct.unpack_from(f"<{index_n}Q", sec, index_at))
    expected = sorted(range(files_n), key=lambda i: (-files[i]["bytes"], i))[:1000]
    need(index == expected, "largest-files index")

    mount = blob.take(mount_at, mount_len, "mount path")

    skipped, previous, kept = [], None, [0] * 8
    for i in range(skipped_n):
        name_offset, name_len, folder, reason, is_dir = \
            struct.unpack_from("<QIIBB", sec, skipped_at + i * SKIPPED)
        need(sec[skipped_at + i * SKIPPED + 18:skipped_at + (i + 1) * SKIPPED] == bytes(6),
             f"skipped entry {i}: reserved bytes")
        name = blob.take(name_offset, name_len, f"skipped entry {i}")
        need(folder < nodes_n and reason < 8 and is_dir in (0, 1), f"skipped entry {i}: fields")
        key = (folder, reason, name.encode("utf-8", "surrogateescape"))
        need(previous is None or previous <= key, f"skipped entry {i}: order")
        previous = key
        kept[reason] += 1
        path = nodes[folder]["raw"].decode("utf-8", "surrogateescape")
        if name:
            path = path + name if path == "/" else path + "/" + name
        skipped.append({"path": path, "reason": reason, "is_dir": bool(is_dir)})
    for r in range(8):
        need(kept[r] <= min(skip_counts[r], 1000), f"skipped entries of reason {r}")
    need(blob.next == blob_len, f"space blob holds {blob_len - blob.next} bytes no record names")

    tree = []
    for n in nodes:
        tree.append({"path": n["raw"].decode("utf-8", "surrogateescape"),
                     "flags": n["flags"], "left_out": n["left_out"],
                     "counters": dict(zip(NODE_COUNTERS, n["counters"][:5])),
                     "files": [{k: v for k, v in f.items() if k != "folder"}
                               for f in n["files"]]})
    totals["files_by_type"] = dict(zip(TYPES, files_by_type))
    return {"totals": totals, "mount": mount, "skip_counts": list(skip_counts),
            "folders": tree, "skipped": skipped}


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
