// The folder results of a scan with folder analysis, as the folders view pages through them:
// sets of identical folders (sorted and filtered), every folder of one set, and pairs of
// overlapping folders (filtered, in stored order). Folders removed since the scan are left out
// everywhere, and so are folders that something at or under them went from, as they no longer
// hold what the scan found: a set or pair shrinks or disappears with them; the scan's figures
// of a pair are shown as they were stored. A store without folder analysis simply has no sets or pairs.
//
// The row tests here also serve the facet query, so that a folder row counts there exactly
// when it would be listed here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "query/filters.h"
#include "util/saturating.h"
#include "query/protected_locations.h"
#include "store/store_handle.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace mv {

// The order of the set rows; the number is the request's enumeration index.
enum class FolderSort : uint8_t { reclaim = 0, size = 1, count = 2 };
inline constexpr std::string_view kFolderSortNames[] = {"reclaim", "size", "count"};

inline constexpr uint64_t kFolderRowsDefault = 50;
inline constexpr uint64_t kFolderRowsMax = 200;  // a larger limit counts as this
inline constexpr size_t kSetRowFolders = 8;      // folders a set row lists; the rest on demand

// The request of the set and overlap queries; the overlaps read the sort but ignore it.
struct FolderQuery {
  FolderSort sort = FolderSort::reclaim;
  uint64_t limit = kFolderRowsDefault;
  uint64_t offset = 0;
  Filters filters;
};

// Reads a FolderQuery object: "sort", "limit", "offset", "filters"; every key optional.
Error parse_folder_query(json::Value& root, FolderQuery& out);

// What deleting all but one of `live` folders of `bytes` each frees; 0 without live folders.
inline uint64_t set_reclaimable(uint64_t bytes, uint64_t live) {
  return live == 0 ? 0 : saturating_mul(bytes, live - 1);
}

// Brings the handle's index of the folders above removed paths up to its removed set.
// OutOfMemory.
Error index_removed_folders(StoreHandle& handle);

// The folder went since the scan, or something at or under it did: it is no longer the folder
// the scan found, neither a copy to list nor one to trust. Only after index_removed_folders.
bool folder_changed_since_scan(const StoreHandle& handle, std::string_view folder);

// The live folders (not changed since the scan) of the `count` set-member records from
// `first`, in stored order, in the handle's set_scratch, which is refilled by every call.
// OutOfRange for a run outside the set-member table or a path outside the blob; OutOfMemory.
Result<std::span<const SetFolderView>> live_set_members(StoreHandle& handle, uint64_t first,
                                                        uint64_t count);

// One identical set and its live folders (valid until the next live_set_members).
struct LiveSet {
  uint64_t index = 0;
  IdenticalSetRecord record{};
  std::span<const SetFolderView> folders;
};

// Set `index` of the set table with its live folders. OutOfRange for an index beyond the
// table, and as live_set_members.
Result<LiveSet> read_live_set(StoreHandle& handle, uint64_t index);

// The set has more than one live folder, its bytes reach min_bytes, and its live folder paths
// pass the row rule. redundant_only plays no part.
bool live_set_passes(const PreparedFilters& filters, const LiveSet& set);

// read_live_set, then live_set_passes.
Result<bool> set_matches_filters(StoreHandle& handle, const PreparedFilters& filters,
                                 uint64_t index);

// Overlap record `index`, checked: Invalid for a relation code above 3, OutOfRange for a side
// path outside the blob or a side's run of only-here records outside their table (the paths
// of those records are checked as they are written).
Result<OverlapRecord> read_overlap(const StoreHandle& handle, uint64_t index);

// The folder path of one side of an overlap. OutOfRange outside the blob.
Result<std::string_view> overlap_side_path(const StoreHandle& handle, const OverlapSide& side);

// Neither side changed since the scan, redundant_only (when set) leaves only same_content,
// a_in_b and b_in_a pairs, the larger shared bytes of the sides reach min_bytes, and the two
// paths pass the row rule. OutOfRange when a side's path lies outside the blob. Only after
// index_removed_folders.
Result<bool> overlap_matches_filters(const StoreHandle& handle, const PreparedFilters& filters,
                                     const OverlapRecord& pair);

// An array of set folder objects {"path", "newest_mtime", "skipped_entries", "locked", "rank"}:
// "rank" is the folder's folder_place_rank against `user_cache`, the place the interface keeps
// a set's folder by when the user picked none, as the keep rules rank a copy's.
void write_set_folder_json(JsonWriter& json, std::span<const SetFolderView> folders,
                           const ProtectContext& protect,
                           std::optional<std::string_view> user_cache);

// One side of an overlap as an object, figures as the scan stored them. OutOfRange for a path
// or only-here record outside the store.
Error write_overlap_folder_json(const StoreHandle& handle, JsonWriter& json,
                                const OverlapSide& side, const ProtectContext& protect);

}  // namespace mv
