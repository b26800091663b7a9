// Folder analysis of a duplicate scan: a digest of every folder whose content was fully seen
// (names, shape, link texts and file contents), the sets of identical folders, and the pairs of
// folders that share much of their file content. It reads only the walker's record lists, so
// the pipeline calls it once at the end of grouping and tests can feed it synthetic lists.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>

#include "scan/scan_records.h"
#include "util/arena.h"
#include "util/engine_thread.h"
#include "util/result.h"

namespace mv {

// Indices into the record lists are u32; this value means "none".
inline constexpr uint32_t kNoIndex = 0xFFFFFFFF;

// The defaults are the values a scan passes; only skip_records comes from the run.
struct DirAnalysisLimits {
  double min_share = 0.5;         // least share of common content for a pair
  uint64_t min_shared_files = 2;  // fewest shared files on the better side of a pair
  uint64_t only_list_cap = 100;   // most only-here paths kept per pair side
  uint64_t max_overlaps = 500;    // most pairs reported; twice as many are measured
  uint64_t max_copies = 32;       // contents held by more files do not seed pairs
  std::span<const SkipRecord> skip_records;
  uint64_t max_pair_candidates = 2000000;  // most folder pairs tracked while counting
  // The larger stages share their work out to this many workers; every count gives the same
  // analysis.
  uint32_t threads = 1;
  const PoolRunner* runner = nullptr;  // null: engine threads of the analysis's own
};

struct SetFolder {
  std::string_view path;
  int64_t newest_mtime = 0;
  uint64_t skipped_entries = 0;
};

// Folders equal in every name, link text and file content.
struct IdenticalDirSet {
  uint64_t file_count = 0;             // of one folder
  uint64_t bytes = 0;                  // of one folder
  uint64_t reclaimable = 0;            // bytes x (folders - 1), wrapping
  std::span<const SetFolder> folders;  // at least two, by path
  uint8_t digest[kDigestBytes] = {};
};

enum class OverlapRelation : uint8_t {
  same_content = 0,  // both complete, neither holds content the other lacks
  a_in_b = 1,        // every content of a occurs in b, a is complete
  b_in_a = 2,        // every content of b occurs in a, b is complete
  overlap = 3,
};

struct PairSide {
  std::string_view path;
  uint64_t files = 0;
  uint64_t bytes = 0;
  int64_t newest_mtime = 0;
  uint64_t skipped_entries = 0;
  uint64_t identical_copies = 1;  // folders of the identical set this folder stands for
  uint64_t shared_files = 0;
  uint64_t shared_bytes = 0;
  uint64_t only_count = 0;                 // files whose content the other side lacks
  std::span<const std::string_view> only;  // the smallest of their paths, ascending
  bool complete = false;
};

struct OverlapPair {
  PairSide a;  // the side whose path sorts first
  PairSide b;
  OverlapRelation relation = OverlapRelation::overlap;
};

// Everything the result points at lives in result_arena; dropping the analysis frees it all.
struct DirAnalysis {
  std::unique_ptr<std::pmr::monotonic_buffer_resource> result_arena;
  uint64_t dirs_analyzed = 0;             // folder tallies given
  uint64_t dirs_incomplete = 0;           // folders with something unseen at or below them
  std::span<const IdenticalDirSet> sets;  // reclaimable descending, then first path
  std::span<const OverlapPair> overlaps;  // larger shared bytes descending, then paths
};

// The working record of one folder tally (its index is the tally's index). Lives for one call.
struct DirRecord {
  std::string_view path;               // the tally's path
  std::span<const uint32_t> children;  // folders directly inside, in link order
  std::span<const uint32_t> files;     // FileRecords directly inside
  std::span<const uint32_t> links;     // LinkRecords directly inside
  uint64_t skipped_entries = 0;        // left-out entries here and below
  uint64_t file_count = 0;             // FileRecords here and below, extra links included
  uint64_t bytes = 0;
  int64_t newest_mtime = std::numeric_limits<int64_t>::min();
  uint32_t parent = kNoIndex;
  uint32_t own_skipped = 0;
  uint32_t first_file = 0;  // start of the subtree's files in the depth-first file order
  bool unreadable = false;
  bool in_vcs = false;                // a path component is ".git", ".svn" or ".hg"
  bool complete = true;               // nothing here or below is unreadable
  uint8_t digest[kDigestBytes] = {};  // zero unless complete
};

// Builds the folder tree of the given lists and analyses it; `identities` are the files'
// identities as the walk found them, one per file. Folder digests use SHA-256 when
// use_sha256 is set, BLAKE3 otherwise, like the content digests. Fails with TooManyEntries when
// a list has 4294967295 records or more, or OutOfMemory; on failure nothing is kept. The result
// arena draws from `allocator`; working memory comes from the default memory resource and is
// all returned before the call ends.
Result<DirAnalysis> directory_analysis(Allocator* allocator, std::span<const FileRecord> files,
                                       std::span<const FileIdentity> identities,
                                       std::span<const FolderTally> tallies,
                                       std::span<const LinkRecord> links, bool use_sha256,
                                       const DirAnalysisLimits& limits);

}  // namespace mv
