// Builds a disk-space store from a JSON description of walker output, through the same model
// and section writer as a scan, so that tests of the disk-space queries can have dataless
// files, other volumes and system paths that no fixture on disk can give them.
//
//   {"generated_at": 1700000000, "scan_time_ns": 0, "failed_paths": 0,
//    "first_root": "/r", "excluded": 0, "errors": 0,
//    "volume": {"mount": "/", "total": 1000, "free": 500, "available": 400},
//    "folders": [{"path": "/r", "left_out": 0, "had_error": false}, ...],
//    "files": [{"path": "/r/a", "size": 10, "allocated": 4096, "mtime": 5, "link_count": 1,
//               "is_extra_link": false, "dataless": false}, ...],
//    "skips": [{"path": "/r/m", "reason": "other_volume", "is_folder": true}, ...]}
//
// Every key may be left out but a record's path. A path is a JSON string or {"b64": "..."}. A
// skip's reason is its name or its number. "volume" replaces the figures the model measures
// from "first_root"; "generated_at" replaces the writing time in the store header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error_codes.h"

namespace mv::tools {

Error write_space_fixture(std::string_view description, std::string_view store_path,
                          std::string& complaint);

// A synthetic tree of `files` files in `folders` folders (generate_space_walk).
Error write_generated_space_store(uint64_t files, uint64_t folders, uint64_t seed,
                                  std::string_view store_path, std::string& complaint);

}  // namespace mv::tools
