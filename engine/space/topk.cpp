/*
 * Keeps the K highest-ranked entries of a stream in a heap whose root is the weakest one kept, so
 * one comparison with the root decides whether a newcomer enters a full heap.
 */
#include "space/topk.h"

#include <algorithm>
#include <utility>

namespace mv {
namespace {

bool ranks_above(const TopKEntry& a, const TopKEntry& b) {
  return a.bytes > b.bytes || (a.bytes == b.bytes && a.id < b.id);
}

}  // namespace

void topk_push(TopKHeap& heap, uint64_t bytes, uint64_t id) {
  if (heap.capacity == 0) return;
  TopKEntry* e = heap.entries;
  const TopKEntry entry{bytes, id};
  if (heap.length < heap.capacity) {
    uint64_t p = heap.length++;
    e[p] = entry;
    // Moves the new entry up while its parent outranks it, which keeps the weakest at the root.
    while (p > 0) {
      const uint64_t parent = (p - 1) / 2;
      if (!ranks_above(e[parent], e[p])) break;
      std::swap(e[parent], e[p]);
      p = parent;
    }
    return;
  }
  // With 10, 7 and 5 bytes kept and room for three, 4 is dropped here, while 8 replaces 5 and
  // sinks until 7 is the root.
  if (!ranks_above(entry, e[0])) return;
  e[0] = entry;
  for (uint64_t i = 0;;) {
    const uint64_t left = 2 * i + 1, right = 2 * i + 2;
    uint64_t lowest = i;
    if (left < heap.length && ranks_above(e[lowest], e[left])) lowest = left;
    if (right < heap.length && ranks_above(e[lowest], e[right])) lowest = right;
    if (lowest == i) break;
    std::swap(e[i], e[lowest]);
    i = lowest;
  }
}

std::span<const TopKEntry> topk_sorted(TopKHeap& heap) {
  std::sort(heap.entries, heap.entries + heap.length, ranks_above);
  return {heap.entries, heap.length};
}

}  // namespace mv
