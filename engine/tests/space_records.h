// Walker output made by hand for the disk-space model and section tests: records whose path
// bytes live in this object, in the order a test gives them.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "scan/scan_records.h"
#include "space/space_model.h"

namespace mv::test {

struct SpaceRecords {
  std::deque<std::string> paths;  // never moves a string once stored
  std::vector<FileRecord> files;
  std::vector<FolderTally> folders;
  std::vector<SkipRecord> skips;
  uint64_t excluded = 0;
  uint64_t errors = 0;

  std::string_view keep(std::string path) { return paths.emplace_back(std::move(path)); }

  // A sparse file of `size` bytes (nothing allocated) unless `allocated` says otherwise.
  FileRecord& file(std::string path, uint64_t size, uint64_t allocated = 0) {
    FileRecord& r = files.emplace_back();
    r.path = keep(std::move(path));
    r.size = size;
    r.allocated = allocated;
    r.link_count = 1;
    r.inode = files.size();
    return r;
  }
  FolderTally& folder(std::string path, bool had_error = false, uint32_t left_out = 0) {
    return folders.emplace_back(FolderTally{keep(std::move(path)), left_out, had_error});
  }
  void skip(std::string path, SkipReason reason, bool is_folder = false) {
    skips.push_back(SkipRecord{keep(std::move(path)), reason, is_folder});
  }

  // No first root: no volume figures, so the model depends on the records alone.
  SpaceModelInput input() const {
    SpaceModelInput in;
    in.files = files;
    in.folders = folders;
    in.skips = skips;
    in.excluded = excluded;
    in.errors = errors;
    return in;
  }
};

}  // namespace mv::test
