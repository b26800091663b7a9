#include "scan/rehash_pool.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "scan/file_digest.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

// Reads one segment of the job's file into the job's state; false when the file is not the
// regular file of the recorded size it was, gave no stamp, or the segment could not be read
// whole.
bool hash_segment(const HashJob& job, RehashJobState& state, uint32_t segment) {
  Blake3Hasher hasher;
  std::optional<FileStamp> stamp;
  RangeOutcome read = hash_file_segment(job.path, job.size, false, segment, nullptr, hasher,
                                        &stamp);
  if (read.error != Error::None || !read.complete || !stamp) return false;
  state.stamps[segment] = *stamp;
  if (segment + 1 == state.segments) {
    state.last = hasher;
  } else {
    state.first[segment] = hasher.chaining_value();
  }
  return true;
}

}  // namespace

Error prepare_rehash(RehashPool& pool, std::span<HashJob> jobs,
                     const std::atomic<uint8_t>* cancel) {
  if (jobs.size() > std::numeric_limits<uint32_t>::max()) return Error::OutOfRange;
  try {
    pool.jobs = jobs;
    pool.cancel = cancel;
    pool.next_job.store(0, std::memory_order_relaxed);
    pool.items.clear();
    pool.states = std::make_unique<RehashJobState[]>(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
      HashJob& job = jobs[j];
      job.stamp = FileStamp{};
      std::memset(job.digest, 0, sizeof job.digest);
      job.state = 0;
      RehashJobState& state = pool.states[j];
      const uint64_t segments = segment_count(job.size);
      if (segments > std::numeric_limits<uint32_t>::max()) continue;
      state.segments = static_cast<uint32_t>(segments);
      state.pending.store(state.segments, std::memory_order_relaxed);
      state.first.resize(state.segments - 1);
      state.stamps.resize(state.segments);
      for (uint32_t s = 0; s < state.segments; ++s) {
        pool.items.push_back({static_cast<uint32_t>(j), s});
      }
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

void rehash_worker(RehashPool& pool) {
  for (;;) {
    if (pool.cancel && pool.cancel->load(std::memory_order_relaxed) != 0) return;
    const uint64_t index = pool.next_job.fetch_add(1, std::memory_order_relaxed);
    if (index >= pool.items.size()) return;
    const RehashItem item = pool.items[index];
    HashJob& job = pool.jobs[item.job];
    RehashJobState& state = pool.states[item.job];
    // Once a segment failed, the job's other segments are counted down without reading.
    if (!state.failed.load(std::memory_order_relaxed) && !hash_segment(job, state, item.segment)) {
      state.failed.store(true, std::memory_order_relaxed);
    }
    // The last segment to finish sees every other segment's writes through this decrement.
    // Segments cut from files that differ (a rename or a write between two opens) would
    // merge two contents under one digest.
    if (state.pending.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        !state.failed.load(std::memory_order_relaxed) &&
        std::all_of(state.stamps.begin(), state.stamps.end(),
                    [&](const FileStamp& s) { return s == state.stamps[0]; })) {
      job.stamp = state.stamps[0];
      blake3_merge_segments(state.first, state.last, job.digest);
      job.state = 1;
    }
  }
}

Error rehash_files(std::span<HashJob> jobs, const std::atomic<uint8_t>* cancel) {
  RehashPool pool;
  if (Error e = prepare_rehash(pool, jobs, cancel); e != Error::None) return e;
  const uint64_t workers = std::min<uint64_t>(processor_count(), pool.items.size());
  if (workers < 2) {
    rehash_worker(pool);
    return Error::None;
  }
  PoolRun run = run_engine_pool(static_cast<uint32_t>(workers),
                                [&pool](uint32_t) { rehash_worker(pool); });
  return run.out_of_memory ? Error::OutOfMemory : Error::None;
}

}  // namespace mv
