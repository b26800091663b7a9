// Builds a results store from a small JSON description instead of a scan, so that tests of
// the store's readers and queries can make exactly the store they need.
//
//   {"sha256": false, "failed_paths": 0,
//    "counters": {"files_scanned": 3, ...},
//    "groups": [{"size": 1000, "digest": "<64 hex digits>",
//                "members": [{"path": "/a/x", "mtime": 10, "clone_id": 0}, ...]}],
//    "dir_analysis": {"dirs_analyzed": 9, "dirs_incomplete": 0,
//      "sets": [{"digest": "...", "file_count": 2, "bytes": 30,
//                "folders": [{"path": "/a", "newest_mtime": 5, "skipped_entries": 0}, ...]}],
//      "overlaps": [{"relation": "a_in_b",   (same_content, a_in_b, b_in_a or overlap)
//                    "a": {"path": "/p", "files": 3, "bytes": 30, "newest_mtime": 5,
//                          "skipped_entries": 0, "identical_copies": 1, "shared_files": 3,
//                          "shared_bytes": 30, "only_count": 0, "only": [], "complete": true},
//                    "b": {...}}]}}
//
// Keys may be left out, except a group's size, digest and members, a set's digest and
// folders, and every path. A path is a JSON string (its UTF-8 bytes) or {"b64": "..."} for
// any bytes. Groups and members are put into store order the way a scan orders them, and the
// group counters follow from the groups unless "counters" gives them; members that share a
// non-zero "clone_id" count as one copy. A "dir_analysis" marks the store as holding folder
// results; its sets, folders and overlaps are stored in the order given (a scan lists sets
// by reclaimable bytes, overlaps by shared bytes, both descending), and a side's
// "only_count" is the number of "only" paths unless given.
//
// A raw fixture skips the writer's checks, for stores no scan could write: groups and members
// are stored as given, in the order given (a group of one member or a repeated path goes in),
// and record fields may be set in place of what the writer stores: a group's or set's
// "first_member" and "member_count", a member's, folder's or side's "path_offset" and
// "path_len", a side's "only_first" and "only_listed", and a relation given as a number.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error_codes.h"
#include "util/json_reader.h"

namespace mv::tools {

// A path of a description: a JSON string (its UTF-8 bytes) or {"b64": "..."} for any bytes.
Error read_fixture_path(json::Value& v, std::string& out);

// One field of a written store to overwrite, at a file offset, `width` bytes of `value`.
struct StorePatch {
  uint64_t at;
  uint64_t value;
  size_t width;
};
Error patch_store(std::string_view store_path, std::span<const StorePatch> patches);

// Reads `description` and writes the store to `store_path`, as a raw fixture when `raw`. On
// failure `complaint` says what was wrong, for a person.
Error write_fixture(std::string_view description, std::string_view store_path,
                    std::string& complaint, bool raw = false);

}  // namespace mv::tools
