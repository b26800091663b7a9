// What one duplicates scan produces: the ScanRun that carries the run's configuration, its file
// records and results, the duplicate groups formed from equal digests, and their fixed orders.
// The pipeline fills a ScanRun; the store writer and the report writer read it; the run entry
// releases it with scan_run_deinit, whatever the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "scan/directory_analysis.h"
#include "scan/scan_context.h"
#include "scan/scan_records.h"
#include "util/arena.h"
#include "util/engine_thread.h"
#include "util/error_codes.h"

namespace mv {

// In this order the results store and the report take them.
struct ScanCounters {
  uint64_t files_scanned = 0;  // extra hard links not counted
  uint64_t bytes_scanned = 0;
  uint64_t duplicate_groups = 0;
  uint64_t duplicate_files = 0;  // members beyond one per group
  uint64_t space_savings = 0;    // sum of the groups' savings
  uint64_t scan_time_ns = 0;     // pipeline start to group order, folder analysis excluded
  uint64_t excluded_entries = 0;
  uint64_t overlapping_roots = 0;  // roots given minus roots kept
  uint64_t empty_files = 0;
  uint64_t unique_size_files = 0;
  uint64_t size_groups = 0;
  uint64_t candidate_files = 0;
  uint64_t quick_hash_jobs = 0;
  uint64_t full_hash_jobs = 0;
  uint64_t dataless_skipped = 0;
  uint64_t dataless_bytes = 0;  // saturating
  uint64_t clone_hash_skips = 0;
};

struct GroupMember {
  SplitPath path;  // bytes in the run's path arenas
  int64_t mtime = 0;
  // 0: shares no storage with another member; else a number from 1, shared by the members
  // that are clones of one another.
  uint32_t clone_id = 0;
};

// Files of one size and one content digest; at least two members, all paths different.
struct DuplicateGroup {
  explicit DuplicateGroup(Allocator* alloc) : members(alloc), allocator(alloc) {}

  uint64_t size = 0;
  std::pmr::vector<GroupMember> members;  // oldest first
  uint64_t savings = 0;                   // size x (distinct_copies - 1), saturating
  uint64_t distinct_copies = 0;
  Allocator* allocator;
  uint8_t digest[kDigestBytes] = {};
};

// One duplicates run, from an empty start to scan_run_deinit. Every list uses the allocator
// given here, which is also config.allocator.
struct ScanRun {
  explicit ScanRun(Allocator* alloc = heap())
      : files(alloc), identities(alloc), groups(alloc), path_arenas(alloc), skip_records(alloc) {
    config.allocator = alloc;
  }
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  ScanConfig config;
  // A file's index here is how every other table refers to it.
  std::pmr::vector<FileRecord> files;
  // Each file's identity as the walk found it, set aside before digests are written over the
  // records' own: for the folder analysis, and for the clone identities when a file has one.
  // Empty otherwise, and then no file has a clone identity.
  std::pmr::vector<FileIdentity> identities;
  std::pmr::vector<DuplicateGroup> groups;  // in group order once the run succeeds
  ScanCounters counters;
  uint64_t failed_roots = 0;  // roots whose walk failed without stopping the scan
  DirAnalysis dir_analysis;   // valid only when dir_analysis_present
  bool dir_analysis_present = false;
  // The walker's arenas: they hold the bytes of every FileRecord and SkipRecord path.
  std::pmr::vector<std::unique_ptr<Arena>> path_arenas;
  std::pmr::vector<SkipRecord> skip_records;
};

// Forms the duplicate groups of the files that carry a digest (empty files, extra links and
// files outside the size bounds form none), orders members and groups, and sets the three group
// counters. OutOfMemory keeps the groups built so far in run.groups.
Error form_duplicate_groups(ScanRun& run);
// The same from a list the caller has already ordered by size, holding every file that may
// carry a digest (others are skipped); the list is reordered and shortened in place.
Error form_duplicate_groups(ScanRun& run, std::span<uint32_t> by_size,
                            const PoolRunner* runner = nullptr);

// File a's digest is bytewise smaller than file b's.
bool file_digest_less(std::span<const FileRecord> files, size_t a, size_t b);
// File a sorts before file b inside a group: older first, then by path bytes (a prefix first).
bool member_order_less(std::span<const FileRecord> files, size_t a, size_t b);
// Group a sorts before group b: larger savings first, then smaller digest.
bool group_order_less(std::span<const DuplicateGroup> groups, size_t a, size_t b);

// Releases every list, arena and table of the run's results; the configuration's exclude
// lists, which view the context, are left alone. Correct on a run that failed part-way.
void scan_run_deinit(ScanRun& run);

}  // namespace mv
