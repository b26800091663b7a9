// The bounded top-K heap against a full sort of the same stream.
#include "space/topk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace mv {
namespace {

TEST(TopKHeap, KeepsWhatAFullSortKeeps) {
  std::mt19937_64 rng(7);
  for (uint64_t capacity : {0, 1, 7, 1000}) {
    for (int round = 0; round < 20; ++round) {
      // Few distinct sizes, so that ties decide most places; ids shuffled, pushed in any order.
      const size_t n = rng() % 3000;
      std::vector<TopKEntry> stream(n);
      for (size_t i = 0; i < n; ++i) stream[i] = {rng() % 8, i};
      std::shuffle(stream.begin(), stream.end(), rng);

      std::vector<TopKEntry> storage(capacity);
      TopKHeap heap{storage.data(), capacity, 0};
      for (const TopKEntry& e : stream) topk_push(heap, e.bytes, e.id);
      const std::span<const TopKEntry> got = topk_sorted(heap);

      std::sort(stream.begin(), stream.end(), [](const TopKEntry& a, const TopKEntry& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.id < b.id;
      });
      stream.resize(std::min<size_t>(n, capacity));
      ASSERT_EQ(got.size(), stream.size()) << capacity;
      for (size_t i = 0; i < stream.size(); ++i) {
        ASSERT_EQ(got[i].bytes, stream[i].bytes) << capacity << " at " << i;
        ASSERT_EQ(got[i].id, stream[i].id) << capacity << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mv
