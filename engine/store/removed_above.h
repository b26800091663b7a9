// Every folder at or above a removed path, so that a folder of the results can be asked
// whether something at or under it went since the scan. The removed-path set answers only the
// upward question (is this path, or a folder above it, removed); a folder whose files went is
// no longer the folder the scan compared, and must be neither listed as a copy nor trusted as
// one. Rebuilt from the set whenever its version changes, as the disk-space overlay is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "store/removed_paths.h"
#include "util/arena.h"
#include "util/result.h"

namespace mv {

struct FoldersAboveRemoved {
  explicit FoldersAboveRemoved(Allocator* alloc = heap()) : slots(alloc) {}

  struct Slot {
    const char* data = nullptr;
    size_t size = 0;  // 0: an empty slot (no folder has an empty name)
    size_t hash = 0;
  };

  // Of the removed-path set this was built from; all ones: never built.
  uint64_t version = ~uint64_t{0};
  // Open addressing over a power of two of slots, at most half full. The views are into the
  // set's own copies of its paths, which live until its version changes.
  std::pmr::vector<Slot> slots;
  size_t used = 0;
  bool any_absolute = false;  // "/" holds some removed path
};

// Brings the index up to the set's version: nothing to do when it is current. OutOfMemory
// leaves the version unchanged and the index empty, so the next call builds it again.
Error refresh_folders_above_removed(FoldersAboveRemoved& index, const RemovedPathSet& removed);

// A removed path lies at or under `folder`: one trailing '/' of either ignored, and "/" holds
// every absolute path, as path_or_folder_removed reads them. Only for an index made current.
bool holds_removed_path(const FoldersAboveRemoved& index, std::string_view folder);

}  // namespace mv
