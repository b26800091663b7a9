/*
 * Corrects folder totals after files and folders of a scan have been removed, without changing the
 * scan itself. apply_removal_overlay rebuilds the overlay when the set's version differs: it turns
 * removed paths into sorted index ranges and into deltas keyed by folder, with running sums over
 * them. Queries then use binary searches: the ranges tell what is gone, and the difference of two
 * running sums is what a folder's subtree lost. This relies on a numbering in which a folder's
 * descendants follow it up to subtree_end and the files of a subtree are contiguous.
 */
#include "space/removal_overlay.h"

#include <algorithm>
#include <vector>

#include "space/space_paths.h"
#include "space/space_view.h"
#include "util/saturating.h"

namespace mv {
namespace {

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

size_t type_slot(uint8_t type) { return std::min<size_t>(type, kFileTypeCount - 1); }

// What removing one file takes from its ancestors.
NodeCounters file_delta(const SpaceFile& file) {
  NodeCounters delta;
  delta.files = 1;
  delta.bytes = file.bytes;
  delta.logical = file.logical;
  delta.dataless = (file.flags & kFileDataless) != 0 ? 1 : 0;
  delta.type_bytes[type_slot(file.type)] = file.bytes;
  return delta;
}

// The entry of sorted, disjoint `ranges` that holds `index`.
bool in_ranges(const std::pmr::vector<IndexRange>& ranges, uint64_t index) {
  // The range before the first one that starts after index is the sole candidate: for [4, 9) and
  // [12, 13), index 10 leads to [4, 9), whose exclusive end is not above 10, so the answer is no.
  auto after = std::upper_bound(ranges.begin(), ranges.end(), index,
                                [](uint64_t i, const IndexRange& r) { return i < r.first; });
  return after != ranges.begin() && std::prev(after)->end > index;
}

// Everything but the version, from scratch.
Error rebuild(RemovalOverlay& overlay, const SpaceView& view, const RemovedPathSet& removed) {
  overlay.removed_folder_ranges.clear();
  overlay.removed_file_ranges.clear();
  overlay.removal_keys.clear();
  overlay.running_sums.clear();
  std::fill(std::begin(overlay.removed_files_by_type), std::end(overlay.removed_files_by_type), 0);

  std::vector<uint32_t> folders;
  std::vector<uint64_t> files;
  // Together, so that thousands of removed files of one folder cost one pass over it.
  const std::vector<std::string_view> paths(removed.paths.begin(), removed.paths.end());
  MV_TRY_ASSIGN(const std::vector<SpaceMatch> matches, find_space_nodes(view, paths));
  for (const SpaceMatch& match : matches) {
    if (match.kind == SpaceMatch::Kind::Folder) {
      folders.push_back(static_cast<uint32_t>(match.index));
    }
    if (match.kind == SpaceMatch::Kind::File) files.push_back(match.index);
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());

  const uint64_t folder_count = view.header.nodes_count;
  for (uint32_t f : folders) {
    if (f >= folder_count) return Error::OutOfRange;
    // Sorted, so a folder inside an earlier removed folder lies in the last range.
    if (!overlay.removed_folder_ranges.empty() && overlay.removed_folder_ranges.back().end > f) {
      continue;
    }
    const SpaceNode node = view.node(f);
    overlay.removed_folder_ranges.push_back(IndexRange{f, node.subtree_end});
    NodeCounters delta = node.counters;
    delta.dirs = saturating_add(delta.dirs, 1);  // its ancestors lose the folder itself
    // A folder f uses the even key 2f, and a file the odd key 2f + 1 of the folder that holds it,
    // so a query can leave out a folder's own removal yet count files removed directly in it.
    overlay.removal_keys.push_back(RemovalKey{uint64_t{f} * 2, delta});
    MV_TRY_ASSIGN(const uint64_t file_end, space_file_end(view, node.subtree_end));
    if (file_end > node.first_file) {
      overlay.removed_file_ranges.push_back(IndexRange{node.first_file, file_end});
    }
    for (uint64_t j = node.first_file; j < file_end; ++j) {
      MV_TRY_ASSIGN(const SpaceFile file, space_file_at(view, j));
      ++overlay.removed_files_by_type[type_slot(file.type)];
    }
  }

  std::vector<IndexRange> file_ranges;
  // Must follow the folder loop, as it needs the finished folder ranges to skip files that went
  // with a folder. Sorting has put a file matched twice side by side, so the second is dropped.
  for (size_t k = 0; k < files.size(); ++k) {
    const uint64_t j = files[k];
    MV_TRY_ASSIGN(const SpaceFile file, space_file_at(view, j));
    if (in_ranges(overlay.removed_folder_ranges, file.folder)) continue;  // counted with it
    if (k > 0 && files[k - 1] == j) continue;
    file_ranges.push_back(IndexRange{j, j + 1});
    overlay.removal_keys.push_back(RemovalKey{uint64_t{file.folder} * 2 + 1, file_delta(file)});
    ++overlay.removed_files_by_type[type_slot(file.type)];
  }
  overlay.removed_file_ranges.insert(overlay.removed_file_ranges.end(), file_ranges.begin(),
                                     file_ranges.end());
  std::sort(overlay.removed_file_ranges.begin(), overlay.removed_file_ranges.end(),
            [](const IndexRange& a, const IndexRange& b) { return a.first < b.first; });
  // Folder keys were added before file keys, so the two runs have to be brought into one order for
  // the binary searches.
  std::sort(overlay.removal_keys.begin(), overlay.removal_keys.end(),
            [](const RemovalKey& a, const RemovalKey& b) { return a.key < b.key; });

  overlay.running_sums.reserve(overlay.removal_keys.size() + 1);
  // The leading zero entry makes sum i cover the first i keys: deltas 3 and 5 give 0, 3 and 8, and
  // the second key alone is 8 - 3.
  overlay.running_sums.emplace_back();
  for (const RemovalKey& k : overlay.removal_keys) {
    overlay.running_sums.push_back(counters_plus(overlay.running_sums.back(), k.delta));
  }
  return Error::None;
}

}  // namespace

namespace {

template <class Op>
NodeCounters combine(const NodeCounters& a, const NodeCounters& b, Op op) {
  NodeCounters out;
  out.files = op(a.files, b.files);
  out.dirs = op(a.dirs, b.dirs);
  out.bytes = op(a.bytes, b.bytes);
  out.logical = op(a.logical, b.logical);
  out.dataless = op(a.dataless, b.dataless);
  for (size_t t = 0; t < kFileTypeCount; ++t)
    out.type_bytes[t] = op(a.type_bytes[t], b.type_bytes[t]);
  return out;
}

}  // namespace

NodeCounters counters_plus(const NodeCounters& a, const NodeCounters& b) {
  return combine(a, b, saturating_add);
}

NodeCounters counters_minus(const NodeCounters& a, const NodeCounters& b) {
  return combine(a, b, saturating_sub);
}

// After an error the lists may be only partly built; query the overlay only after a call that
// returned None.
Error apply_removal_overlay(RemovalOverlay& overlay, const SpaceView& view,
                            const RemovedPathSet& removed) {
  if (overlay.version == removed.version) return Error::None;
  // A rebuild that fails keeps the old version, so the next query tries again.
  MV_TRY(rebuild(overlay, view, removed));
  overlay.version = removed.version;
  return Error::None;
}

// Sums the keys strictly between 2 * folder and 2 * subtree_end. For folder 5 with subtree_end 8
// these are 11 to 15: from files directly in 5 (11) to files in 7 (15), but neither folder 5
// itself (10) nor folder 8 (16). A removed folder thus keeps its own totals, while its ancestors
// lose them.
NodeCounters node_counters_after_removals(const RemovalOverlay& overlay, uint64_t folder,
                                          const SpaceNode& node) {
  const auto& keys = overlay.removal_keys;
  if (keys.empty()) return node.counters;
  const uint64_t low_key = folder * 2;
  const uint64_t high_key = uint64_t{node.subtree_end} * 2;
  const auto lo = std::upper_bound(keys.begin(), keys.end(), low_key,
                                   [](uint64_t k, const RemovalKey& r) { return k < r.key; });
  const auto hi = std::lower_bound(lo, keys.end(), high_key,
                                   [](const RemovalKey& r, uint64_t k) { return r.key < k; });
  const NodeCounters removed = counters_minus(overlay.running_sums[hi - keys.begin()],
                                              overlay.running_sums[lo - keys.begin()]);
  return counters_minus(node.counters, removed);
}

bool folder_removed(const RemovalOverlay& overlay, uint64_t folder) {
  return in_ranges(overlay.removed_folder_ranges, folder);
}

bool file_removed(const RemovalOverlay& overlay, uint64_t file) {
  return in_ranges(overlay.removed_file_ranges, file);
}

// Subtracts the overlap of each removed range with [first, end). For [10, 20) and removed [8, 12)
// and [15, 16) the overlaps are 2 and 1, leaving 7. The ranges must be disjoint, or files would be
// subtracted twice.
uint64_t live_files_in(const RemovalOverlay& overlay, uint64_t first, uint64_t end) {
  if (end <= first) return 0;
  const auto& ranges = overlay.removed_file_ranges;
  auto it = std::upper_bound(ranges.begin(), ranges.end(), first,
                             [](uint64_t i, const IndexRange& r) { return i < r.first; });
  // upper_bound has passed a range that starts at or before first; step back to it if it still
  // reaches beyond first.
  if (it != ranges.begin() && std::prev(it)->end > first) --it;
  uint64_t removed = 0;
  for (; it != ranges.end() && it->first < end; ++it) {
    removed += std::min(it->end, end) - std::max(it->first, first);
  }
  return end - first - removed;
}

}  // namespace mv
