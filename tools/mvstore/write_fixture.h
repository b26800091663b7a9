// Builds a results store from a small JSON description instead of a scan, so that tests of
// the store's readers and queries can make exactly the store they need.
//
//   {"sha256": false, "failed_paths": 0,
//    "counters": {"files_scanned": 3, ...},
//    "groups": [{"size": 1000, "digest": "<64 hex digits>",
//                "members": [{"path": "/a/x", "mtime": 10, "clone_id": 0}, ...]}]}
//
// Every key may be left out. A path is a JSON string (its UTF-8 bytes) or {"b64": "..."} for
// any bytes. Groups and members are put into store order the way a scan orders them, and the
// group counters follow from the groups unless "counters" gives them; members that share a
// non-zero "clone_id" count as one copy.
#pragma once

#include <string>
#include <string_view>

#include "util/error_codes.h"

namespace mv::tools {

// Reads `description` and writes the store to `store_path`. On failure `complaint` says what
// was wrong, for a person.
Error write_fixture(std::string_view description, std::string_view store_path,
                    std::string& complaint);

}  // namespace mv::tools
