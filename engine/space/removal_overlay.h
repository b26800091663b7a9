// What was moved to the Trash since a disk-space scan, as index ranges and prefix sums over the
// read-only section, so that every query shows the scan minus the removed items without
// walking a subtree. Rebuilt from the store's removed-path set whenever its version changes.
//
// Key scheme: folder m has the key 2m, a file held directly by folder p the key 2p + 1. Folders
// are in pre-order, so everything strictly inside folder n has a key in (2n, 2 end(n)) and the
// folder's own key lies outside it: a folder's counters after removals never lose the folder
// itself, only its ancestors do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory_resource>

#include "space/space_model.h"
#include "space/space_section.h"
#include "store/removed_paths.h"
#include "util/arena.h"
#include "util/error_codes.h"
#include "util/result.h"

namespace mv {

struct IndexRange {
  uint64_t first;
  uint64_t end;  // exclusive
};

struct RemovalKey {
  uint64_t key;
  NodeCounters delta;
};

// Owned by the store handle; its arrays come from the handle's general allocator and keep
// their memory across rebuilds.
struct RemovalOverlay {
  explicit RemovalOverlay(Allocator* alloc = heap())
      : removed_folder_ranges(alloc),
        removed_file_ranges(alloc),
        removal_keys(alloc),
        running_sums(alloc) {}

  // Of the removed-path set this was built from; all ones: never built.
  uint64_t version = ~uint64_t{0};
  // [folder, subtree end) of each removed folder inside no other one; sorted, disjoint.
  std::pmr::vector<IndexRange> removed_folder_ranges;
  // The files of each removed folder range, and [i, i + 1) for each removed file inside no
  // removed folder; sorted by first, disjoint.
  std::pmr::vector<IndexRange> removed_file_ranges;
  std::pmr::vector<RemovalKey> removal_keys;  // sorted by key
  // Prefix sums of the deltas: one more entry than keys, the first all zero.
  std::pmr::vector<NodeCounters> running_sums;
  uint64_t removed_files_by_type[kFileTypeCount] = {};
};

// Field by field, stopping at 2^64 - 1 and at 0.
NodeCounters counters_plus(const NodeCounters& a, const NodeCounters& b);
NodeCounters counters_minus(const NodeCounters& a, const NodeCounters& b);

// Brings the overlay up to the set's version: 0 at once when it is current. Paths that name
// nothing in the scan are ignored. OutOfRange for a section that contradicts itself,
// OutOfMemory; either leaves the version unchanged, so the next query rebuilds again.
Error apply_removal_overlay(RemovalOverlay& overlay, const SpaceView& view,
                            const RemovedPathSet& removed);

// The folder's stored counters minus everything removed strictly inside it.
NodeCounters node_counters_after_removals(const RemovalOverlay& overlay, uint64_t folder,
                                          const SpaceNode& node);

// The folder lies in a removed folder (itself included).
bool folder_removed(const RemovalOverlay& overlay, uint64_t folder);
// The file was removed, on its own or with a folder above it.
bool file_removed(const RemovalOverlay& overlay, uint64_t file);
// The files of [first, end) that are not removed.
uint64_t live_files_in(const RemovalOverlay& overlay, uint64_t first, uint64_t end);

// Calls fn(file) for each file of [first, end) that is not removed, in order, passing over the
// removed ranges as runs; stops at the first error fn returns.
template <class Fn>
Error for_each_live_file(const RemovalOverlay& overlay, uint64_t first, uint64_t end, Fn&& fn) {
  const auto& ranges = overlay.removed_file_ranges;
  auto range = std::upper_bound(ranges.begin(), ranges.end(), first,
                                [](uint64_t i, const IndexRange& r) { return i < r.first; });
  if (range != ranges.begin() && std::prev(range)->end > first) --range;
  for (uint64_t file = first; file < end;) {
    if (range != ranges.end() && range->first <= file) {
      file = std::max(file, range->end);
      ++range;
      continue;
    }
    const uint64_t run_end = range != ranges.end() ? std::min(end, range->first) : end;
    for (; file < run_end; ++file) MV_TRY(fn(file));
  }
  return Error::None;
}

// Removed folders and files that lie in no other removed folder, and their allocated bytes.
inline uint64_t removed_count(const RemovalOverlay& overlay) { return overlay.removal_keys.size(); }
inline uint64_t removed_bytes(const RemovalOverlay& overlay) {
  return overlay.running_sums.empty() ? 0 : overlay.running_sums.back().bytes;
}

}  // namespace mv
