// Deleting, or moving to the Trash, the duplicate copies the user chose, for
// mv_delete_duplicates. The choice is a rule (filters, keep rules, copies taken out of it) and
// extra paths picked one by one; both become a plan of groups with their target copies, and
// nothing of a group goes before the file system has been asked again:
//
//  - a group is touched only while one of its copies outside the plan (its survivor) is still
//    there, unchanged and no other file than the targets, so that no deletion removes the last
//    copy of a content;
//  - a target goes only while it is reached without links, lies in no protected location, is
//    still the scanned content (permanent deletion compares digests, the Trash size and
//    modification time) and is not the survivor seen under another name.
//
// Permanent deletion on a BLAKE3 store re-hashes each chunk of the plan on all processors
// before its groups are checked; SHA-256 stores hash each file on the spot, and the Trash
// hashes nothing.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "query/delete_job.h"
#include "query/filters.h"
#include "query/keep_rules.h"
#include "scan/rehash_pool.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace mv {

// A chunk of the pre-hash holds at most this many plan entries, and takes no further entry
// once (targets + 1) x size over its entries reaches kChunkBytes: the files of one chunk are
// read just before its groups are checked, and the table holds one chunk's files at a time.
inline constexpr size_t kChunkEntries = 256;
inline constexpr uint64_t kChunkBytes = uint64_t{1} << 33;

inline constexpr std::string_view kNotADuplicateReason = "not a duplicate in the current results";
inline constexpr std::string_view kMatchesSeveralReason =
    "matches more than one file in the current results";
inline constexpr std::string_view kProtectedLocationReason = "is in a protected location";

// The rule half of a request: which groups, which copy of each is kept, and member paths
// (made valid UTF-8) never to delete by the rule. Strings view the request's reader.
struct DeletionRule {
  Filters filters;
  KeepSpec keep;
  std::pmr::vector<std::string_view> excluded;
};

// {"rule": a DeletionRule object or null, "extra": [paths]}; both optional.
struct DuplicateDeleteRequest {
  std::optional<DeletionRule> rule;
  std::pmr::vector<std::string_view> extra;  // as the request gave them, in its order
};

// Reads a request by the request frame's rules ("filters", "keep" and "excluded" of the rule
// as their own readers take them; "extra" must be an array).
Error parse_duplicate_delete(json::Value& value, DuplicateDeleteRequest& out);

// One group of the plan. Its targets are member indices (positions in the group's stored
// member list, removed members counted), no index twice, in the order they are checked.
struct DeletionPlanEntry {
  uint64_t first_target = 0;  // where its targets start in DeletionPlan::targets
  uint32_t count = 0;         // its targets; 0 when every rule target was excluded
  uint32_t group = 0;         // index of the group in the store
  uint64_t size = 0;          // of each copy, as the scan recorded it
};

struct DeletionPlan {
  explicit DeletionPlan(Allocator* alloc) : entries(alloc), targets(alloc) {}

  std::span<const uint32_t> targets_of(const DeletionPlanEntry& entry) const {
    return std::span<const uint32_t>(targets).subspan(entry.first_target, entry.count);
  }

  std::pmr::vector<DeletionPlanEntry> entries;
  std::pmr::vector<uint32_t> targets;
};

// The end of the chunk that starts at `start`: it takes the next entry while it holds fewer
// than kChunkEntries entries and (targets + 1) x size summed over them, saturating, is below
// kChunkBytes, so the entry that reaches kChunkBytes is its last.
size_t chunk_end(std::span<const DeletionPlanEntry> entries, size_t start);

// How one call re-checks content, fixed for the call.
struct CheckMode {
  bool check_digest = false;  // permanent deletion; the Trash compares modification times
  bool use_sha256 = false;    // the store's digests are SHA-256 (read with check_digest only)
};

// The re-hashed files of one chunk, by the store's exact path bytes; at most one job a path.
class PrehashTable {
 public:
  explicit PrehashTable(Allocator* alloc) : index_(alloc), jobs_(alloc) {}

  // Adds a job for `path` unless it has one.
  void add(std::string_view path, uint64_t size);
  // The job of `path`, or null.
  const HashJob* find(std::string_view path) const;
  std::span<HashJob> jobs() { return jobs_; }
  bool empty() const { return jobs_.empty(); }
  void clear();

 private:
  std::pmr::unordered_map<std::string_view, uint32_t, PathBytesHash> index_;
  std::pmr::vector<HashJob> jobs_;
};

// What the Trash takes for an untouched copy, reading no content: still a regular file of the
// scanned size and modification time (whole seconds).
inline bool looks_as_scanned(bool regular, uint64_t size_now, int64_t mtime_now, uint64_t size,
                             int64_t mtime) {
  return regular && size_now == size && mtime_now == mtime;
}

// The file at `path` (never through a final link) is still a regular file of `size` bytes
// and, with the Trash, of modification time `mtime` (whole seconds); permanent deletion wants
// `digest` instead, from the table's job for the path when it has one (hashed whole and not
// touched since), else from hashing the file now. Anything that cannot be opened, read or
// examined counts as changed. `seen`, when given, receives the file's identity whenever the
// look-up succeeded; `stamp`, when given, the file's stamp as that look-up, made before the
// content was checked, found it (none when a field was not reported).
bool file_unchanged_since_scan(std::string_view path, uint64_t size, int64_t mtime,
                               const uint8_t* digest, CheckMode mode, const PrehashTable* table,
                               EntryIdentity* seen = nullptr,
                               std::optional<FileStamp>* stamp = nullptr);

// The folder holding `path` is reached without links and exists: true as well for a path
// without a parent ("", "/" or no '/').
bool parent_is_canonical(std::string_view path);

// The rule's inputs to execute_deletion; none without a rule.
struct RuleSelection {
  const DeletionRule* rule = nullptr;
  std::span<const uint32_t> groups;  // select_groups' answer, in its order
};

// Plans and runs one deletion into `report`, moving the handle's job counters; the removed
// paths are left in the report for finish_delete_job. Errors: OutOfRange for a group, member
// or path outside the store, OutOfMemory, or those of list_group_members and choose_keeper;
// files removed before an error stay removed and listed in the report.
Error execute_deletion(StoreHandle& handle, DeleteReport& report, const RuleSelection& selection,
                       std::span<const std::string_view> extra, bool use_trash,
                       TrashCallback callback, void* context);

#ifdef MORVAST_TEST_HOOKS
// Called once per chunk, after its pre-hash and before its groups are checked, with its
// number of plan entries and of files the pre-hash was given; an error it returns ends the
// job as a failed pre-hash would. Null removes it.
void test_set_chunk_hook(Error (*hook)(size_t entries, size_t prehashed));
#endif

}  // namespace mv
