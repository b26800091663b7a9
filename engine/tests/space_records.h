// Walker output made by hand for the disk-space model and section tests: records whose path
// bytes live in this object, in the order a test gives them.
#pragma once

#include <string>

#include "space_walk.h"

namespace mv::test {

struct SpaceRecords : tools::SpaceWalk {
  // A sparse file of `size` bytes (nothing allocated) unless `allocated` says otherwise.
  FileRecord& file(std::string path, uint64_t size, uint64_t allocated = 0) {
    FileRecord& r = files.emplace_back();
    r.path = keep(std::move(path));
    r.size = size;
    r.allocated = allocated;
    r.identity.link_count = 1;
    r.identity.inode = files.size();
    return r;
  }
  FolderTally& folder(std::string path, bool had_error = false, uint32_t left_out = 0) {
    return folders.emplace_back(FolderTally{keep(std::move(path)), left_out, had_error});
  }
  void skip(std::string path, SkipReason reason, bool is_folder = false) {
    skips.push_back(SkipRecord{keep(std::move(path)), reason, is_folder});
  }
};

}  // namespace mv::test
