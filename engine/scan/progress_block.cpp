/*
 * Publishes what the scan workers are doing into a shared block and reads it back from other
 * threads without a mutex. Starting an item draws a sequence number, writes the path's tail into
 * the worker's slot under a seqlock and then stamps a start time; ending it clears both. The path
 * reader picks the slot with the lowest sequence, copies the tail and keeps the copy only if the
 * seqlock has not moved. Counters, phase and start times sit outside the seqlocks as relaxed
 * atomics, so one reading may mix values from slightly different moments.
 */
#include "scan/progress_block.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "scan/scan_context.h"

namespace mv {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// A reader that keeps colliding with writers gives up after this many tries and reports no path
// instead of spinning.
constexpr int kReadAttempts = 8;

// The bound also covers start_times, which has one entry per slot, so callers index it with the
// same worker once this returns non-null.
ProgressSlot* slot_of(ProgressBlock* block, uint32_t worker) {
  if (!block || worker >= kProgressSlots) return nullptr;
  return &block->slots[worker];
}

// Opens the slot for writing and returns the lock value to close it with. The fence keeps the
// odd value ahead of every data store, so a reader that sees new data also sees the slot odd.
uint64_t lock_slot(ProgressSlot& slot) {
  uint64_t lock = slot.seqlock.fetch_add(1, kRelaxed);
  std::atomic_thread_fence(std::memory_order_release);
  return lock;
}

// `lock` is the even value from before the increment, so a slot goes 4, 5, 6. The plain store
// relies on one writer per slot at a time; the release order shows the data to a reader that
// acquires the new value.
void unlock_slot(ProgressSlot& slot, uint64_t lock) {
  slot.seqlock.store(lock + 2, std::memory_order_release);
}

// The item in flight that was claimed first, as seen in one pass over the slots.
struct Oldest {
  int index = -1;
  uint64_t sequence = 0;
  // The even seqlock value seen here; the caller compares it again after copying the path.
  uint64_t lock = 0;
};

Oldest find_oldest(const ProgressBlock& block) {
  Oldest best;
  for (uint32_t i = 0; i < kProgressSlots; ++i) {
    const ProgressSlot& slot = block.slots[i];
    uint64_t before = slot.seqlock.load(std::memory_order_acquire);
    if (before & 1) continue;
    uint64_t sequence = slot.sequence.load(kRelaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // An unchanged seqlock proves the sequence belongs to the stable state seen above; sequence 0
    // marks an idle slot.
    if (slot.seqlock.load(kRelaxed) != before || sequence == 0) continue;
    if (best.index < 0 || sequence < best.sequence) best = {static_cast<int>(i), sequence, before};
  }
  return best;
}

// Copies tail bytes [from, to) a whole word at a time: a length torn by a writer can shorten
// or lengthen the range but never move a read outside the slot.
void copy_tail(const ProgressSlot& slot, size_t from, size_t to, uint8_t* out) {
  // For bytes 5 to 12, word 0 gives its bytes 5 to 7 and word 1 its bytes 0 to 3, landing at
  // out[0] and out[3].
  for (size_t w = from / 8; w * 8 < to; ++w) {
    uint64_t word = slot.path_tail[w].load(kRelaxed);
    uint8_t bytes[8];
    std::memcpy(bytes, &word, 8);
    size_t lo = std::max(from, w * 8);
    size_t hi = std::min(to, w * 8 + 8);
    std::memcpy(out + (lo - from), bytes + (lo - w * 8), hi - lo);
  }
}

}  // namespace

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void progress_begin_item(ProgressBlock* block, uint32_t worker, const SplitPath& path) {
  ProgressSlot* slot = slot_of(block, worker);
  if (!slot) return;
  const size_t tail = std::min(path.size(), kPathTailBytes);
  char src[kPathTailBytes];
  const std::string_view prefix = path.prefix(), name = path.name();
  // The name fills the tail from its end and the prefix supplies the rest: with a 1500-byte path
  // and a 200-byte name, 200 bytes come from the name and 824 from the end of the prefix.
  const size_t from_name = std::min(tail, name.size());
  const size_t from_prefix = tail - from_name;
  if (from_prefix != 0) std::memcpy(src, prefix.data() + prefix.size() - from_prefix, from_prefix);
  if (from_name != 0) std::memcpy(src + from_prefix, name.data() + name.size() - from_name, from_name);
  uint64_t sequence = block->next_sequence.fetch_add(1, kRelaxed);
  uint64_t lock = lock_slot(*slot);

  for (size_t off = 0; off < tail; off += 8) {
    uint64_t word = 0;  // a final partial word is padded with zero bytes
    std::memcpy(&word, src + off, std::min<size_t>(8, tail - off));
    slot->path_tail[off / 8].store(word, kRelaxed);
  }
  // The full length, not the stored tail's, so that a reader can tell when the path was cut.
  slot->path_length.store(path.size(), kRelaxed);
  slot->sequence.store(sequence, kRelaxed);
  unlock_slot(*slot, lock);

  block->start_times[worker].store(monotonic_ns(), kRelaxed);
}

void progress_end_item(ProgressBlock* block, uint32_t worker) {
  ProgressSlot* slot = slot_of(block, worker);
  if (!slot) return;
  block->start_times[worker].store(0, kRelaxed);
  uint64_t lock = lock_slot(*slot);
  slot->path_length.store(0, kRelaxed);
  // The old tail bytes stay in place; sequence 0 is what hides them from find_oldest.
  slot->sequence.store(0, kRelaxed);
  unlock_slot(*slot, lock);
}

bool progress_cancelled(const ProgressBlock* block) {
  return block && block->cancel.load(kRelaxed) != 0;
}

// Slots, start times and next_sequence are left alone, so items still in flight keep their order.
void progress_reset_for_run(ProgressBlock* block) {
  if (!block) return;
  block->phase.store(static_cast<uint32_t>(ScanPhase::Idle), kRelaxed);
  block->files_found.store(0, kRelaxed);
  block->done.store(0, kRelaxed);
  block->total.store(0, kRelaxed);
  block->bytes_done.store(0, kRelaxed);
  block->bytes_total.store(0, kRelaxed);
}

void progress_set_phase(ProgressBlock* block, ScanPhase phase, uint64_t total,
                        uint64_t bytes_total) {
  if (!block) return;
  block->done.store(0, kRelaxed);
  block->bytes_done.store(0, kRelaxed);
  block->total.store(total, kRelaxed);
  block->bytes_total.store(bytes_total, kRelaxed);
  block->phase.store(static_cast<uint32_t>(phase), kRelaxed);
}

void progress_add_done(ProgressBlock* block, uint64_t items) {
  if (block) block->done.fetch_add(items, kRelaxed);
}

void progress_add_bytes(ProgressBlock* block, uint64_t bytes) {
  if (block) block->bytes_done.fetch_add(bytes, kRelaxed);
}

void progress_add_files_found(ProgressBlock* block, uint64_t files) {
  if (block) block->files_found.fetch_add(files, kRelaxed);
}

void progress_read(const ProgressBlock& block, ProgressReading* out) {
  if (!out) return;
  out->phase = block.phase.load(kRelaxed);
  out->reserved = 0;
  out->files_found = block.files_found.load(kRelaxed);
  out->done = block.done.load(kRelaxed);
  out->total = block.total.load(kRelaxed);
  out->bytes_done = block.bytes_done.load(kRelaxed);
  out->bytes_total = block.bytes_total.load(kRelaxed);

  uint64_t oldest = 0;
  for (const auto& start : block.start_times) {
    uint64_t t = start.load(kRelaxed);
    // Zero means idle and must not win the minimum.
    if (t != 0 && (oldest == 0 || t < oldest)) oldest = t;
  }
  out->stalled_ms = 0;
  if (oldest != 0) {
    uint64_t now = monotonic_ns();
    // A start stamped after our clock read must not wrap into a huge stall.
    if (now > oldest) out->stalled_ms = (now - oldest) / 1000000;
  }
}

uint64_t progress_current_path(const ProgressBlock& block, uint8_t* buffer, uint64_t capacity,
                               bool* truncated) {
  if (truncated) *truncated = false;
  if (!buffer) return 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    Oldest oldest = find_oldest(block);
    if (oldest.index < 0) return 0;
    const ProgressSlot& slot = block.slots[oldest.index];
    uint64_t length = slot.path_length.load(kRelaxed);
    uint64_t stored = std::min<uint64_t>(length, kPathTailBytes);
    // With length 1500 and capacity 100, stored is 1024 and n is 100, so tail bytes 924 to 1023
    // are copied.
    uint64_t n = std::min(stored, capacity);
    copy_tail(slot, static_cast<size_t>(stored - n), static_cast<size_t>(stored), buffer);
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed seqlock means the copy may mix two paths, so it is dropped and the oldest item is
    // looked up afresh. The buffer may therefore have been written even when the result is 0.
    if (slot.seqlock.load(kRelaxed) == oldest.lock) {
      if (truncated) *truncated = n < length;
      return n;
    }
  }
  return 0;
}

}  // namespace mv

// The C read-outs work on a context's own block.
extern "C" void mv_progress_read(const MvScanContext* ctx, ProgressReading* out) {
  if (ctx && out) mv::progress_read(ctx->progress_block, out);
}

extern "C" uint64_t mv_progress_current_path(const MvScanContext* ctx, uint8_t* buffer,
                                             uint64_t capacity, bool* truncated) {
  if (truncated) *truncated = false;
  if (!ctx) return 0;
  return mv::progress_current_path(ctx->progress_block, buffer, capacity, truncated);
}
