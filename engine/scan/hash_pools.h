// The two hash pools of a duplicate scan. The folder-batch pool gives files their quick
// digests and the full digests of files below 64 MiB, opening each folder once for a run of
// its files. The group pool gives the files of large size groups their full SHA-256 digests,
// reading all members of a group window by window so that members without an equal partner
// stop being read. Both write only the digest fields of their own jobs' records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <span>
#include <string_view>

#include "scan/progress_block.h"
#include "scan/scan_records.h"
#include "scan/scan_results.h"
#include "util/arena.h"
#include "util/error_codes.h"

namespace mv {

inline constexpr size_t kMaxBatchJobs = 64;
inline constexpr uint64_t kMaxBatchBytes = uint64_t{64} << 20;
// Files of this size and more are hashed in 64 MiB pieces, a group's members together.
inline constexpr uint64_t kBigFileBytes = uint64_t{64} << 20;

// The bytes a job adds to bytes_done in all: what its digest reads, holes not counted.
uint64_t quick_job_bytes(uint64_t size);
uint64_t full_job_bytes(const FileRecord& file);

// Eight bytes, as the table has one per file to hash; the records' own cross-references are
// 32-bit too.
struct DigestJob {
  uint32_t file = 0;   // index into the FileRecord table
  bool quick = false;  // quick digest, else full digest
};

// Jobs [first, end) of the job list, all of one folder.
struct HashBatch {
  uint64_t first = 0;
  uint64_t end = 0;
};

struct HashPool {
  explicit HashPool(Allocator* alloc = heap()) : allocator(alloc), batches(alloc) {}

  Allocator* allocator;
  std::span<FileRecord> files;
  std::span<const DigestJob> jobs;      // in ascending file order
  std::pmr::vector<HashBatch> batches;  // built by hash_in_dir_batches
  std::atomic<uint64_t> next_batch{0};
  ProgressBlock* progress = nullptr;  // may be null
  uint32_t threads = 1;               // at least 1
  bool use_sha256 = false;
  bool follow_symlinks = false;  // the walk followed links, so a final link may be opened
  const PoolRunner* runner = nullptr;  // null: engine threads of the pool's own
};

// Batches the jobs by folder and runs them on min(threads, batches) workers, on the calling
// thread when that is 1. Returns when every batch is done or the workers stopped on a cancel
// (the caller reads the cancel flag); None or OutOfMemory. Failed files keep no digest.
Error hash_in_dir_batches(HashPool& pool);

// Work that the batch workers do before their first batch: the pieces of the large files,
// which would leave threads idle at the end if they came last. `run` returns when none of
// its jobs is left; `jobs` is how many workers it can keep busy at once.
struct LeadWork {
  std::function<void(uint32_t worker)> run;
  uint64_t jobs = 0;
};

// The same with `lead` first on every worker: min(threads, batches + lead.jobs) engine
// threads, the calling thread only when none starts.
Error hash_in_dir_batches(HashPool& pool, const LeadWork& lead);

// Runs batches until none is left or the cancel flag is set.
void dir_batch_worker(HashPool& pool, uint32_t worker);

struct GroupPool {
  std::span<FileRecord> files;
  // Each group: at least two file indices, all of one size of 64 MiB or more.
  std::span<const std::span<const uint64_t>> groups;
  ProgressBlock* progress = nullptr;
  Allocator* allocator = heap();
  std::atomic<uint64_t> next_group{0};
  std::atomic<uint64_t> early_drops{0};  // members dropped before their last window
  Error first_error = Error::None;       // written once, by the worker that sets `failed`
  std::atomic<bool> failed{false};
  bool follow_symlinks = false;
};

// Runs groups until none is left, the cancel flag is set, or a group failed.
void sha256_group_worker(GroupPool& pool, uint32_t worker);

#ifdef MORVAST_TEST_HOOKS
// Test seam: let every batch open its files ahead, as with a cold page cache.
void test_always_open_ahead(bool on);
#endif

}  // namespace mv
