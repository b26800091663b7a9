// The bounded heap through which every list of the K largest items is chosen: it never holds
// more than K entries and never allocates, so candidates stream through it once.
#pragma once

#include <cstdint>
#include <span>

namespace mv {

struct TopKEntry {
  uint64_t bytes;
  uint64_t id;  // distinct within one heap
};

// Ranks: more bytes first, on equal bytes the smaller id. The root is the lowest-ranked entry
// kept. `entries` is the caller's storage for `capacity` entries (capacity may be 0).
struct TopKHeap {
  TopKEntry* entries = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;
};

// Keeps the entry when the heap has room or it outranks the lowest kept; never fails.
void topk_push(TopKHeap& heap, uint64_t bytes, uint64_t id);

// The kept entries from the highest rank down, sorted in place; push no more afterwards.
std::span<const TopKEntry> topk_sorted(TopKHeap& heap);

}  // namespace mv
