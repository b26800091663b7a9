// The progress block: counters, phase, cancel flag and 64 per-worker path slots that engine
// workers publish without locks while readers on other threads poll them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "mv.h"
#include "scan/split_path.h"

namespace mv {

enum class ScanPhase : uint32_t {
  Idle = 0,
  Walking = 1,
  SizeGrouping = 2,
  QuickHash = 3,
  FullHash = 4,
  Grouping = 5,
  WritingResults = 6,
  Done = 7,
};

inline constexpr uint32_t kProgressSlots = 64;
inline constexpr size_t kPathTailBytes = 1024;

// A seqlock-guarded slot: even `seqlock` means stable, odd means a writer is inside.
// Aligned to a cache line so that neighbouring workers do not share one.
struct alignas(64) ProgressSlot {
  std::atomic<uint64_t> seqlock{0};
  std::atomic<uint64_t> sequence{0};  // 0: no item in flight
  std::atomic<uint64_t> path_length{0};
  std::atomic<uint64_t> path_tail[kPathTailBytes / 8]{};
};

struct ProgressBlock {
  std::atomic<uint64_t> files_found{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> bytes_done{0};
  std::atomic<uint64_t> bytes_total{0};
  ProgressSlot slots[kProgressSlots];
  std::atomic<uint64_t> next_sequence{1};  // never 0, never reset
  std::atomic<uint64_t> start_times[kProgressSlots]{};  // CLOCK_MONOTONIC ns; 0 = idle
  std::atomic<uint32_t> phase{0};
  std::atomic<uint8_t> cancel{0};
};

// Writers. Every function accepts a null block and does nothing; a worker index of 64 or
// more has no slot and publishes nothing.

// Claims the worker's slot for an item with this path and stamps its start time.
void progress_begin_item(ProgressBlock* block, uint32_t worker, const SplitPath& path);
// Releases the worker's slot when its item is finished, successfully or not.
void progress_end_item(ProgressBlock* block, uint32_t worker);

// RAII form of begin/end.
class ProgressItem {
 public:
  ProgressItem(ProgressBlock* block, uint32_t worker, const SplitPath& path)
      : block_(block), worker_(worker) {
    progress_begin_item(block_, worker_, path);
  }
  ~ProgressItem() { progress_end_item(block_, worker_); }
  ProgressItem(const ProgressItem&) = delete;
  ProgressItem& operator=(const ProgressItem&) = delete;

 private:
  ProgressBlock* block_;
  uint32_t worker_;
};

// True when a cancel was requested; false for a null block.
bool progress_cancelled(const ProgressBlock* block);
// Start of a run: phase and the five counters to 0; the cancel flag stays as it is.
void progress_reset_for_run(ProgressBlock* block);
// Phase change: sets phase, total and bytes_total, and resets done and bytes_done to 0.
void progress_set_phase(ProgressBlock* block, ScanPhase phase, uint64_t total,
                        uint64_t bytes_total);
// Adds to the counters with relaxed atomic additions.
void progress_add_done(ProgressBlock* block, uint64_t items);
void progress_add_bytes(ProgressBlock* block, uint64_t bytes);
void progress_add_files_found(ProgressBlock* block, uint64_t files);

// CLOCK_MONOTONIC now, in nanoseconds.
uint64_t monotonic_ns();

// Readers, safe on any thread while the writers run; they never block a writer.

// Phase, the five counters and the time since the oldest item in flight began.
void progress_read(const ProgressBlock& block, ProgressReading* out);
// Copies the last min(length, 1024, capacity) bytes of the path of the oldest item in flight
// into `buffer` (no NUL) and returns their count: 0 when nothing is in flight or no stable
// copy could be taken. `*truncated` (optional) tells whether the path holds more bytes.
uint64_t progress_current_path(const ProgressBlock& block, uint8_t* buffer, uint64_t capacity,
                               bool* truncated);

}  // namespace mv
