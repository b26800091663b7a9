// The re-hash before a permanent deletion: the full BLAKE3 digests of a list of files, each
// cut into 64 MiB segments that the processors read at the same time. A job gets a digest
// only when every segment of it was read whole from a regular file of its recorded size, and
// every segment's open saw the same file with the same stamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "scan/blake3_subtree.h"
#include "scan/file_info.h"
#include "scan/scan_records.h"
#include "util/error_codes.h"

namespace mv {

// One file to re-hash. The caller fills path and size; the pool writes the rest.
struct HashJob {
  std::string_view path;
  uint64_t size = 0;   // the size the scan recorded
  FileStamp stamp;     // out: as seen when segment 0 was opened, and by every other segment
  uint8_t digest[kDigestBytes] = {};  // out
  uint8_t state = 0;   // out: 1 when the whole file was hashed, else 0
};

// The working state of one job while the pool runs.
struct RehashJobState {
  std::vector<ChainingValue> first;  // segments 0 .. segments - 2
  Blake3Hasher last;                 // the final state of the last segment
  std::vector<FileStamp> stamps;     // per segment, as its open saw the file
  uint32_t segments = 1;
  std::atomic<uint32_t> pending{0};  // segments not yet finished; the one that ends it publishes
  std::atomic<bool> failed{false};
};

struct RehashItem {
  uint32_t job;
  uint32_t segment;
};

struct RehashPool {
  std::span<HashJob> jobs;
  std::unique_ptr<RehashJobState[]> states;
  std::vector<RehashItem> items;  // job-major: every segment of job 0, then of job 1, ...
  const std::atomic<uint8_t>* cancel = nullptr;  // the caller's cancel flag; may be null
  std::atomic<uint64_t> next_job{0};
};

// Clears every job's outputs and builds the pool's states and work items. OutOfMemory when
// an allocation fails, OutOfRange for more than 2^32 - 1 jobs. A job too large for 32-bit
// segment numbers gets no items and so no digest.
Error prepare_rehash(RehashPool& pool, std::span<HashJob> jobs,
                     const std::atomic<uint8_t>* cancel);

// Runs work items until none is left or the cancel flag is set. Files are opened without
// following a final link: a deletion must trust only the file at the path itself.
void rehash_worker(RehashPool& pool);

// Prepares a pool and runs it on min(processors, items) engine threads, or on the calling
// thread when that is fewer than 2 or no thread starts. Errors as prepare_rehash. Jobs cut
// short by a cancel keep state 0.
Error rehash_files(std::span<HashJob> jobs, const std::atomic<uint8_t>* cancel);

}  // namespace mv
