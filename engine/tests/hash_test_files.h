// Helpers of the hash pool and pipeline tests: hand-made record tables over files in a
// TempDir, marked sparse files, and digests as the reference tools print them (compare with
// test::hex of a digest).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "digest_fixtures.h"
#include "scan/hash_pools.h"
#include "scan/scan_records.h"
#include "test_support.h"
#include "util/format.h"

namespace mv::test {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// The digest `tool` ("b3sum" or "sha256sum") prints for the file's content.
inline std::string reference_digest(const std::string& tool, const std::string& path) {
  return run_command(tool + " < '" + path + "'").substr(0, kDigestHexChars);
}

// "f0", "f1", ... (appended, not added: g++ 12 warns wrongly on "f" + std::to_string(i)).
inline std::string numbered(const char* prefix, int i) {
  std::string name = prefix;
  name += std::to_string(i);
  return name;
}

// FileRecords as the walker would give them, with the path bytes kept alive.
struct RecordTable {
  std::deque<std::string> paths;
  std::vector<FileRecord> files;

  uint64_t add(const std::string& path, uint64_t size) {
    paths.push_back(path);
    FileRecord r;
    r.path = paths.back();
    r.size = size;
    files.push_back(r);
    return files.size() - 1;
  }
};

// Runs a large-group pool's worker as a scan runs it: as the lead work of the folder-batch
// pool, here one without batches of its own, as when every full-digest job is a large file.
inline Error run_as_lead_work(std::function<void(uint32_t worker)> worker, uint64_t jobs,
                              uint32_t threads, ProgressBlock* progress) {
  HashPool batches;
  batches.progress = progress;
  batches.threads = threads;
  return hash_in_dir_batches(batches, LeadWork{std::move(worker), jobs});
}

// A sparse file of `size` bytes with one marker byte at 0 and the bytes at `offsets`.
inline void make_marked_file(const std::string& path, uint64_t size,
                             const std::vector<std::pair<uint64_t, char>>& bytes = {}) {
  make_sparse_file(path, size);
  write_at(path, 0, "m");
  for (const auto& [offset, byte] : bytes) write_at(path, offset, std::string(1, byte));
}

}  // namespace mv::test
