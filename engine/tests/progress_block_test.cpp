/*
 * Exercises the block through which scanning threads publish their progress while other threads
 * read it. A worker claims a numbered slot with a path and releases it by the same number; a
 * reader gets the tail of the path claimed longest ago, and separately a reading of phase,
 * counters and stalled time. Single-threaded tests fix these rules, then writers and readers race
 * on one block, and the last test reaches the block inside a scan context through the C entries.
 */
#include "scan/progress_block.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mv.h"
#include "scan/scan_context.h"

namespace mv {
namespace {

// A path whose every byte depends on the path and the distance from its end, so that a tail
// mixed from two paths matches neither.
std::string make_path(uint32_t id, size_t length) {
  std::string p(length, '\0');
  // Filled from the end: id 1 and length 3 give the codes 42, 41, 40. Because 7 and 90 share no
  // factor, ids below 90 all differ in their last byte, so even a tail of one byte tells their
  // paths apart.
  for (size_t j = 0; j < length; ++j) p[length - 1 - j] = static_cast<char>(33 + (id * 7 + j) % 90);
  return p;
}

std::string current_path(const ProgressBlock& block, uint64_t capacity, bool* truncated) {
  // The 8 spare bytes take an overrun without leaving the buffer. The filler 0xEE lies outside the
  // range 33 to 122 that make_path produces, so a path byte written at buf[n] cannot pass for it,
  // even when n equals the capacity.
  std::vector<uint8_t> buf(capacity + 8, 0xEE);
  uint64_t n = progress_current_path(block, buf.data(), capacity, truncated);
  EXPECT_EQ(buf[n], 0xEE) << "wrote past the returned length";
  return std::string(buf.begin(), buf.begin() + static_cast<long>(n));
}

TEST(ProgressBlock, NothingInFlight) {
  auto block = std::make_unique<ProgressBlock>();
  // Starts as true so that the check below fails if the call leaves the flag unwritten.
  bool truncated = true;
  EXPECT_EQ(current_path(*block, 1024, &truncated), "");
  EXPECT_FALSE(truncated);

  ProgressReading r;
  // Filled with a nonzero pattern, so a field that progress_read skips, the reserved one included,
  // does not read as 0 by luck.
  std::memset(&r, 0xAB, sizeof r);
  progress_read(*block, &r);
  EXPECT_EQ(r.stalled_ms, 0u);
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_EQ(r.phase, 0u);
  EXPECT_EQ(r.files_found, 0u);
}

TEST(ProgressBlock, CurrentPathGivesTheTailThatFits) {
  // The expected length is the smallest of the path's length, the capacity and 1024, the most that
  // a slot keeps. The flag is set whenever that is less than the whole path: 1025 bytes read with
  // room for 2048 still give 1024 and true.
  const struct {
    size_t length;
    uint64_t capacity;
    size_t expected;
    bool truncated;
  } cases[] = {
      {1500, 1024, 1024, true}, {300, 100, 100, true}, {300, 1024, 300, false},
      {1024, 1024, 1024, false}, {1025, 2048, 1024, true}, {13, 5, 5, true},
      {7, 7, 7, false},          {0, 1024, 0, false},
  };
  auto block = std::make_unique<ProgressBlock>();
  for (const auto& c : cases) {
    std::string path = make_path(3, c.length);
    progress_begin_item(block.get(), 9, path);
    // Starts as the opposite of the expected value, so the call has to write it.
    bool truncated = !c.truncated;
    std::string got = current_path(*block, c.capacity, &truncated);
    EXPECT_EQ(got, path.substr(path.size() - c.expected)) << c.length << "/" << c.capacity;
    EXPECT_EQ(truncated, c.truncated) << c.length << "/" << c.capacity;
    progress_end_item(block.get(), 9);
  }
  // The flag is optional.
  uint8_t buf[8];
  progress_begin_item(block.get(), 0, "/a/b");
  EXPECT_EQ(progress_current_path(*block, buf, sizeof buf, nullptr), 4u);
  EXPECT_EQ(progress_current_path(*block, nullptr, sizeof buf, nullptr), 0u);
}

// A path held as folder and name, in two separate buffers, publishes the tail of the joined
// path wherever the cut falls: inside the kept tail, at its start, or outside it.
TEST(ProgressBlock, CurrentPathJoinsAFolderAndANameHeldApart) {
  auto block = std::make_unique<ProgressBlock>();
  for (const size_t length : {1500u, 300u}) {
    const std::string path = make_path(5, length);
    const std::string expected = path.substr(path.size() - std::min<size_t>(length, 1024));
    // For length 1500 the kept tail starts at 476: a cut there leaves the tail wholly in the name,
    // and a cut at 477 takes its first byte from the folder. For length 300 the two subtractions
    // of 1024 and 1023 wrap to huge values, which the next line skips.
    for (const size_t cut : {size_t{0}, size_t{1}, length - 1024, length - 1023, length - 1, length}) {
      if (cut > length) continue;
      const std::string prefix = path.substr(0, cut), name = path.substr(cut);
      progress_begin_item(block.get(), 4, SplitPath(prefix, name));
      bool truncated = false;
      EXPECT_EQ(current_path(*block, 1024, &truncated), expected) << length << " cut " << cut;
      EXPECT_EQ(truncated, length > 1024);
      progress_end_item(block.get(), 4);
    }
  }
}

TEST(ProgressBlock, OldestClaimWinsOverLowerSlot) {
  auto block = std::make_unique<ProgressBlock>();
  // The higher slot is claimed first, so a reader that simply took the lowest busy slot would
  // answer /second/B.
  progress_begin_item(block.get(), 5, "/first/A");
  progress_begin_item(block.get(), 2, "/second/B");
  progress_begin_item(block.get(), 64, "/no/slot");  // no slot: publishes nothing
  EXPECT_EQ(current_path(*block, 1024, nullptr), "/first/A");
  progress_end_item(block.get(), 5);
  EXPECT_EQ(current_path(*block, 1024, nullptr), "/second/B");
  progress_end_item(block.get(), 2);
  EXPECT_EQ(current_path(*block, 1024, nullptr), "");
  progress_end_item(block.get(), 64);
}

TEST(ProgressBlock, StalledTimeCountsFromTheOldestStart) {
  auto block = std::make_unique<ProgressBlock>();
  ProgressReading r;
  uint64_t now = monotonic_ns();
  // Start times are stored directly, so the test need not sleep. The older one, 1500 ms back, must
  // decide over the one 200 ms back.
  block->start_times[7].store(now - 1500000000);  // 1.5 s ago
  block->start_times[3].store(now - 200000000);
  progress_read(*block, &r);
  EXPECT_GE(r.stalled_ms, 1500u);
  // The minute of slack allows for a slow machine, while an answer in a wrong unit would still
  // miss the range.
  EXPECT_LT(r.stalled_ms, 1500u + 60000u);

  // A start of 0 marks a slot with nothing in flight. Left as it was, this slot would go on
  // reporting its 1.5 s and hide the case below.
  block->start_times[7].store(0);
  // An hour ahead of the clock: a plain unsigned subtraction would wrap to an enormous stall, so
  // the answer has to be held at 0.
  block->start_times[3].store(now + 3600000000000ull);  // stamped after the reader's clock
  progress_read(*block, &r);
  EXPECT_EQ(r.stalled_ms, 0u);
}

TEST(ProgressBlock, RunResetKeepsCancelAndPhaseChangeResetsProgress) {
  auto block = std::make_unique<ProgressBlock>();
  progress_set_phase(block.get(), ScanPhase::QuickHash, 10, 4096);
  progress_add_done(block.get(), 3);
  progress_add_bytes(block.get(), 100);
  progress_add_files_found(block.get(), 5);
  block->cancel.store(1);

  ProgressReading r;
  // A new phase clears done and bytes_done and brings its own totals, but files_found counts for
  // the whole run and stays at 5.
  progress_set_phase(block.get(), ScanPhase::FullHash, 2, 50);
  progress_read(*block, &r);
  EXPECT_EQ(r.phase, 4u);
  EXPECT_EQ(r.done, 0u);
  EXPECT_EQ(r.bytes_done, 0u);
  EXPECT_EQ(r.total, 2u);
  EXPECT_EQ(r.bytes_total, 50u);
  EXPECT_EQ(r.files_found, 5u);

  progress_reset_for_run(block.get());
  progress_read(*block, &r);
  EXPECT_EQ(r.phase, 0u);
  EXPECT_EQ(r.files_found + r.done + r.total + r.bytes_done + r.bytes_total, 0u);
  // The cancel flag outlives the reset; otherwise a request made just before the run starts would
  // be lost.
  EXPECT_TRUE(progress_cancelled(block.get()));
  EXPECT_FALSE(progress_cancelled(nullptr));
}

// Writers publish paths as fast as they can while readers check that every tail they get is
// the tail of a path that was really published, never a mix of two.
TEST(ProgressBlock, ConcurrentReadersSeeOnlyPublishedTails) {
  constexpr uint32_t kWriters = 16;
  constexpr uint32_t kReaders = 4;
  std::vector<std::string> paths;
  // Lengths run from 1 to 1978, on both sides of the 1024 bytes a slot keeps, so whole paths and
  // cut ones are both published.
  for (uint32_t i = 0; i < 48; ++i) paths.push_back(make_path(i, 1 + (i * 97) % 2000));

  auto block = std::make_unique<ProgressBlock>();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, bad{0};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // The step of 7 shares no factor with the 48 paths, so 48 steps take a writer through all of
      // them. Starting at w keeps the writers on different paths.
      for (uint32_t k = w; !stop.load(std::memory_order_relaxed); k += 7) {
        // Slots 0, 4 and so on up to 60: one for each writer, and all below 64, which gets no
        // slot.
        ProgressItem item(block.get(), w * 4, paths[k % paths.size()]);
      }
    });
  }
  for (uint32_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::vector<uint8_t> buf(1024);
      // Half of the readers ask for less than a slot keeps, so the cut to the reader's capacity is
      // raced as well.
      const uint64_t capacity = r % 2 ? 1024 : 333;
      while (!stop.load(std::memory_order_relaxed)) {
        bool truncated = false;
        uint64_t n = progress_current_path(*block, buf.data(), capacity, &truncated);
        // Between two claims there may be nothing to read, and an empty tail would match every
        // path.
        if (n == 0) continue;
        std::string_view tail(reinterpret_cast<const char*>(buf.data()), n);
        bool found = false;
        for (const auto& p : paths) {
          // The flag has to fit the same path as the bytes: a tail of 333 bytes from a longer path
          // must come with true, a whole path with false.
          if (p.size() >= n && p.compare(p.size() - n, n, tail) == 0 &&
              truncated == (p.size() > n)) {
            found = true;
            break;
          }
        }
        reads.fetch_add(1);
        if (!found) bad.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop.store(true);
  for (auto& t : threads) t.join();
  // Without a single read, the zero count of bad tails below would prove nothing.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(bad.load(), 0u) << "of " << reads.load() << " reads";
}

TEST(ProgressBlock, CEntriesReadTheContextsBlock) {
  MvScanContext* ctx = mv_options_new();
  ASSERT_NE(ctx, nullptr);
  progress_set_phase(&ctx->progress_block, ScanPhase::Walking, 0, 0);
  progress_add_files_found(&ctx->progress_block, 12);
  progress_begin_item(&ctx->progress_block, 1, "/scan/here");

  ProgressReading r{};
  mv_progress_read(ctx, &r);
  EXPECT_EQ(r.phase, 1u);
  EXPECT_EQ(r.files_found, 12u);
  uint8_t buf[64];
  bool truncated = true;
  ASSERT_EQ(mv_progress_current_path(ctx, buf, sizeof buf, &truncated), 10u);
  // The string is built from the count, since no NUL is written after the copied bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "/scan/here");
  EXPECT_FALSE(truncated);

  // Null pointers: nothing is written and nothing is copied.
  ProgressReading untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  ProgressReading copy = untouched;
  mv_progress_read(nullptr, &untouched);
  EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);
  mv_progress_read(ctx, nullptr);
  // Set to true again because the call above cleared it. Even without a context the flag must be
  // written.
  truncated = true;
  EXPECT_EQ(mv_progress_current_path(nullptr, buf, sizeof buf, &truncated), 0u);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(mv_progress_current_path(ctx, nullptr, sizeof buf, nullptr), 0u);

  progress_end_item(&ctx->progress_block, 1);
  mv_options_free(ctx);
}

}  // namespace
}  // namespace mv
