// The segment pool: full BLAKE3 digests of the files of large size groups, each file cut into
// 64 MiB segments that all threads hash at once. Jobs run segment by segment across every
// group, so the members of a group are compared early: a member whose segment differs from
// that segment of every other member still hashed is dropped and not read further. When a
// group is finished, only members whose digest equals another member's get one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "scan/blake3_subtree.h"
#include "scan/file_info.h"
#include "scan/progress_block.h"
#include "scan/scan_records.h"
#include "util/error_codes.h"

namespace mv {

struct SegmentJob {
  uint32_t group = 0;
  uint32_t member = 0;  // within the group
  uint32_t segment = 0;
};

struct SegmentMember {
  uint64_t file = 0;  // index into the FileRecord table
  // Per segment: the chaining value, and for the last segment the value finalised as a root,
  // which is compared only with the same segment of the other members.
  std::vector<ChainingValue> values;
  std::vector<uint8_t> done;        // per segment: its value is stored
  Blake3Hasher last;                // the state after the last segment
  std::atomic<uint64_t> budget{0};  // accounted bytes not yet added to bytes_done
  // Read without the lock at the start of a job; written only under the group's lock.
  std::atomic<bool> alive{true};
  // Segments not yet read whole; the read that ends at 0 checks the file is still unchanged.
  std::atomic<uint32_t> unread{0};
  // Under the group's lock: the stamp every segment's open must have seen, from the first.
  bool stamped = false;
  std::optional<FileStamp> stamp;
};

struct SegmentGroup {
  std::unique_ptr<SegmentMember[]> members;
  uint32_t member_count = 0;
  std::vector<std::array<uint8_t, kDigestBytes>> digests;  // per member, once finished
  std::atomic<uint64_t> pending{0};                        // jobs not yet finished
  uint32_t segments = 1;
  std::atomic<uint8_t> lock{0};  // guards values, done flags and alive flags
};

struct SegmentPool {
  std::span<FileRecord> files;
  std::unique_ptr<SegmentGroup[]> groups;
  uint32_t group_count = 0;
  std::vector<SegmentJob> jobs;       // segment-major: every group's segment 0, then segment 1, ...
  ProgressBlock* progress = nullptr;  // may be null
  std::atomic<uint64_t> next_job{0};
  std::atomic<uint64_t> early_drops{0};  // members dropped before their last segment
  bool follow_symlinks = false;
};

// Builds the pool for `groups`: each at least two file indices, all of one size of at least
// one segment. OutOfMemory when a table cannot be allocated; OutOfRange when a count does not
// fit the 32-bit job fields.
Error prepare_segment_pool(SegmentPool& pool, std::span<FileRecord> files,
                           std::span<const std::span<const uint64_t>> groups,
                           ProgressBlock* progress, bool follow_symlinks);

// Runs jobs until none is left or the cancel flag is set.
void blake3_segment_worker(SegmentPool& pool, uint32_t worker);

// Counts one finished job of the group down; the call that finishes the group's last job
// gives the digests.
void publish_group_digests(SegmentPool& pool, SegmentGroup& group);

}  // namespace mv
