#include "scan/segment_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "scan/file_digest.h"
#include "scan/hash_pools.h"

namespace mv {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

class GroupLock {
 public:
  explicit GroupLock(std::atomic<uint8_t>& lock) : lock_(lock) {
    uint8_t expected = 0;
    while (!lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire, kRelaxed)) {
      expected = 0;
      _mm_pause();
    }
  }
  ~GroupLock() { lock_.store(0, std::memory_order_release); }
  GroupLock(const GroupLock&) = delete;
  GroupLock& operator=(const GroupLock&) = delete;

 private:
  std::atomic<uint8_t>& lock_;
};

// Takes up to `bytes` from the member's budget and adds them to bytes_done.
void charge(const SegmentPool& pool, SegmentMember& member, uint64_t bytes) {
  uint64_t left = member.budget.load(kRelaxed);
  uint64_t take = 0;
  do {
    take = std::min(left, bytes);
    if (take == 0) return;
  } while (!member.budget.compare_exchange_weak(left, left - take, kRelaxed));
  progress_add_bytes(pool.progress, take);
}

void release_budget(const SegmentPool& pool, SegmentMember& member) {
  progress_add_bytes(pool.progress, member.budget.exchange(0, kRelaxed));
}

bool alive(const SegmentMember& member) { return member.alive.load(kRelaxed); }

// Under the group's lock.
void drop_locked(const SegmentPool& pool, SegmentMember& member) {
  member.alive.store(false, kRelaxed);
  release_budget(pool, member);
}

// Under the group's lock: once every member still hashed has segment s, drops the ones whose
// value equals no other's. A member without a partner is nobody's partner, so dropping it at
// once changes no other member's verdict. Returns whether any member was dropped.
bool compare_segment_locked(SegmentPool& pool, SegmentGroup& group, uint32_t s) {
  for (uint32_t i = 0; i < group.member_count; ++i) {
    if (alive(group.members[i]) && !group.members[i].done[s]) return false;
  }
  bool dropped = false;
  for (uint32_t i = 0; i < group.member_count; ++i) {
    SegmentMember& member = group.members[i];
    if (!alive(member)) continue;
    bool matched = false;
    for (uint32_t j = 0; j < group.member_count && !matched; ++j) {
      const SegmentMember& other = group.members[j];
      matched = j != i && alive(other) &&
                std::memcmp(member.values[s].bytes, other.values[s].bytes, kBlake3OutBytes) == 0;
    }
    if (matched) continue;
    drop_locked(pool, member);
    dropped = true;
    if (s + 1 < group.segments) pool.early_drops.fetch_add(1, kRelaxed);
  }
  return dropped;
}

// Under the group's lock, after a drop: a comparison that was waiting only for the dropped
// member is due now, and its own drops may make others due, so repeat until none drops.
void settle_locked(SegmentPool& pool, SegmentGroup& group) {
  bool dropped = true;
  while (dropped) {
    dropped = false;
    for (uint32_t s = 0; s < group.segments; ++s) {
      dropped |= compare_segment_locked(pool, group, s);
    }
  }
}

// Hashes one segment of a member that was alive when its job was taken. Returns true when a
// cancel cut the segment short.
bool hash_segment(SegmentPool& pool, SegmentGroup& group, SegmentMember& member, uint32_t segment,
                  uint32_t worker) {
  const FileRecord& record = pool.files[member.file];
  ProgressItem item(pool.progress, worker, record.path);
  Blake3Hasher hasher;
  std::optional<FileStamp> opened;
  const Result<RegularFile> file = open_walked_file(record.path, pool.follow_symlinks);
  const RangeOutcome read =
      hash_open_segment(file, record.size, segment, pool.progress, hasher, &opened);
  bool ok = read.error == Error::None && read.complete;
  // A file written between two segments' reads, or during one, would get the digest of a
  // content it never held at once: every segment's open must see one stamp, and the file must
  // still have it after the last read, whichever job made that one.
  if (ok && member.unread.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ok = unchanged_since(file->fd(), opened);
  }
  if (read.error == Error::Cancelled) {
    // Its value for this segment is missing: the member must never be given a digest.
    GroupLock lock(group.lock);
    member.alive.store(false, kRelaxed);
    return true;
  }
  charge(pool, member, read.bytes_read);

  // Only this job writes this member's slot for this segment; the lock publishes it with
  // the done flag.
  const bool last = segment + 1 == group.segments;
  if (ok) {
    if (last) {
      member.last = hasher;
      hasher.finalize(member.values[segment].bytes);
    } else {
      member.values[segment] = hasher.chaining_value();
    }
  }

  GroupLock lock(group.lock);
  if (!alive(member)) return false;  // dropped meanwhile by another member's comparison
  if (ok && !member.stamped) {
    member.stamp = opened;
    member.stamped = true;
  } else if (ok) {
    ok = member.stamp == opened;
  }
  if (!ok) {
    drop_locked(pool, member);
    settle_locked(pool, group);
    return false;
  }
  member.done[segment] = 1;
  if (compare_segment_locked(pool, group, segment)) settle_locked(pool, group);
  return false;
}

bool has_every_segment(const SegmentGroup& group, const SegmentMember& member) {
  return std::all_of(member.done.begin(), member.done.begin() + group.segments,
                     [](uint8_t d) { return d != 0; });
}

}  // namespace

Error prepare_segment_pool(SegmentPool& pool, std::span<FileRecord> files,
                           std::span<const std::span<const uint64_t>> groups,
                           ProgressBlock* progress, bool follow_symlinks) {
  if (groups.size() > kU32Max) return Error::OutOfRange;
  pool.files = files;
  pool.progress = progress;
  pool.follow_symlinks = follow_symlinks;
  pool.next_job.store(0, kRelaxed);
  pool.early_drops.store(0, kRelaxed);
  try {
    pool.groups = std::make_unique<SegmentGroup[]>(groups.size());
    pool.group_count = static_cast<uint32_t>(groups.size());
    pool.jobs.clear();
    uint32_t max_segments = 0;
    uint64_t job_count = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      std::span<const uint64_t> indices = groups[g];
      const uint64_t segments = segment_count(files[indices[0]].size);
      if (indices.size() > kU32Max || segments > kU32Max) return Error::OutOfRange;
      SegmentGroup& group = pool.groups[g];
      group.segments = static_cast<uint32_t>(segments);
      group.member_count = static_cast<uint32_t>(indices.size());
      group.members = std::make_unique<SegmentMember[]>(indices.size());
      group.digests.resize(indices.size());
      group.pending.store(indices.size() * segments, kRelaxed);
      for (size_t m = 0; m < indices.size(); ++m) {
        SegmentMember& member = group.members[m];
        member.file = indices[m];
        member.values.resize(segments);
        member.done.assign(segments, 0);
        member.budget.store(full_job_bytes(files[indices[m]]), kRelaxed);
        member.unread.store(static_cast<uint32_t>(segments), kRelaxed);
      }
      max_segments = std::max(max_segments, group.segments);
      job_count += indices.size() * segments;
    }
    pool.jobs.reserve(job_count);
    for (uint32_t s = 0; s < max_segments; ++s) {
      for (uint32_t g = 0; g < pool.group_count; ++g) {
        const SegmentGroup& group = pool.groups[g];
        if (s >= group.segments) continue;
        for (uint32_t m = 0; m < group.member_count; ++m) pool.jobs.push_back({g, m, s});
      }
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

void blake3_segment_worker(SegmentPool& pool, uint32_t worker) {
  for (;;) {
    if (progress_cancelled(pool.progress)) return;
    const uint64_t index = pool.next_job.fetch_add(1, kRelaxed);
    if (index >= pool.jobs.size()) return;
    const SegmentJob job = pool.jobs[index];
    SegmentGroup& group = pool.groups[job.group];
    SegmentMember& member = group.members[job.member];
    // A dropped member's later jobs are counted down without reading.
    const bool cancelled = alive(member) && hash_segment(pool, group, member, job.segment, worker);
    publish_group_digests(pool, group);
    if (cancelled) return;
  }
}

void publish_group_digests(SegmentPool& pool, SegmentGroup& group) {
  // The job that finishes the group sees every other job's writes through this decrement.
  if (group.pending.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const uint32_t n = group.member_count;
  for (uint32_t i = 0; i < n; ++i) {
    SegmentMember& member = group.members[i];
    if (!alive(member)) continue;
    if (!has_every_segment(group, member)) {
      member.alive.store(false, kRelaxed);
      continue;
    }
    blake3_merge_segments(std::span(member.values.data(), group.segments - 1), member.last,
                          group.digests[i].data());
  }
  for (uint32_t i = 0; i < n; ++i) {
    SegmentMember& member = group.members[i];
    if (!alive(member)) continue;
    for (uint32_t j = 0; j < n; ++j) {
      if (j == i || !alive(group.members[j]) || group.digests[i] != group.digests[j]) continue;
      FileRecord& record = pool.files[member.file];
      std::memcpy(record.digest, group.digests[i].data(), kDigestBytes);
      record.has_digest = true;
      break;
    }
  }
  for (uint32_t i = 0; i < n; ++i) release_budget(pool, group.members[i]);
  progress_add_done(pool.progress, n);
}

}  // namespace mv
