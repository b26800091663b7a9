#include "scan/segment_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hash_test_files.h"
#include "scan/hash_pools.h"
#include "test_support.h"

namespace mv {
namespace {

using test::kMiB;

Error run_pool(SegmentPool& pool, uint32_t threads, ProgressBlock* progress) {
  return test::run_as_lead_work([&pool](uint32_t w) { blake3_segment_worker(pool, w); },
                                pool.jobs.size(), threads, progress);
}

struct Outcome {
  uint64_t early_drops = 0;
  std::vector<std::string> digests;  // "" for a member without a digest
};

Outcome run_group(test::RecordTable& t, std::vector<uint64_t> group, uint32_t threads,
                  ProgressBlock* progress = nullptr) {
  std::span<const uint64_t> members = group;
  SegmentPool pool;
  EXPECT_EQ(prepare_segment_pool(pool, t.files, std::span(&members, 1), progress, false),
            Error::None);
  EXPECT_EQ(run_pool(pool, threads, progress), Error::None);
  Outcome out;
  out.early_drops = pool.early_drops.load();
  for (uint64_t i : group) {
    out.digests.push_back(t.files[i].has_digest ? test::hex(t.files[i].digest) : "");
  }
  return out;
}

TEST(SegmentPool, MembersStopAtTheFirstSegmentWithoutAPartner) {
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<std::vector<std::pair<uint64_t, char>>> members;  // bytes that set each apart
    uint64_t early_drops;
    std::vector<bool> digests;
  };
  const uint64_t big = 300 * kMiB;
  const std::vector<Case> cases = {
      {"equal", big, {{}, {}}, 0, {true, true}},
      {"one segment", 64 * kMiB, {{}, {}}, 0, {true, true}},
      {"second segment of one byte",
       64 * kMiB + 1,
       {{{64 * kMiB, 'z'}}, {{64 * kMiB, 'z'}}},
       0,
       {true, true}},
      // Read to the end: only the last segment tells them apart, and it is nobody's early drop.
      {"last byte differs", big, {{{big - 1, 'a'}}, {{big - 1, 'b'}}}, 0, {false, false}},
      {"differ in segment 0", big, {{{kMiB, 'a'}}, {{kMiB, 'b'}}}, 2, {false, false}},
      {"three equal, one differs in segment 2",
       200 * kMiB,
       {{}, {}, {}, {{130 * kMiB, 'x'}}},
       1,
       {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::RecordTable t;
    std::vector<uint64_t> group;
    uint64_t budget = 0;
    for (size_t m = 0; m < c.members.size(); ++m) {
      const std::string path = dir / test::numbered("f", m);
      test::make_marked_file(path, c.size, c.members[m]);
      group.push_back(t.add(path, c.size));
      budget += full_job_bytes(t.files.back());
    }
    ProgressBlock progress;
    Outcome out = run_group(t, group, 4, &progress);
    EXPECT_EQ(out.early_drops, c.early_drops);
    for (size_t m = 0; m < group.size(); ++m) {
      EXPECT_EQ(out.digests[m],
                c.digests[m] ? test::reference_digest("b3sum", std::string(t.files[m].path)) : "")
          << m;
    }
    // Dropped or not, every member's share of the progress total is done.
    EXPECT_EQ(progress.bytes_done.load(), budget);
    EXPECT_EQ(progress.done.load(), group.size());
  }
}

// A member that fails is dropped under the lock and the comparison it held up runs at once,
// so the two that differ stop after segment 0 instead of being read to the end.
TEST(SegmentPool, AMemberThatChangedIsDroppedAndTheRestStillCompare) {
  struct Case {
    const char* name;
    bool remove_third;  // else the third is shorter than recorded
    bool first_two_equal;
    uint64_t early_drops;
    std::vector<bool> digests;
  };
  const Case cases[] = {
      {"third vanished, two differ", true, false, 2, {false, false, false}},
      {"third truncated, two equal", false, true, 0, {true, true, false}},
  };
  const uint64_t size = 200 * kMiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::RecordTable t;
    std::vector<uint64_t> group;
    for (int m = 0; m < 3; ++m) {
      const std::string path = dir / test::numbered("f", m);
      const char mark = c.first_two_equal ? 'a' : static_cast<char>('a' + m);
      if (m < 2 || !c.remove_third)
        test::make_marked_file(path, m < 2 ? size : size - 1, {{kMiB, mark}});
      group.push_back(t.add(path, size));
    }
    Outcome out = run_group(t, group, 1);
    EXPECT_EQ(out.early_drops, c.early_drops);
    for (size_t m = 0; m < 3; ++m) EXPECT_EQ(!out.digests[m].empty(), c.digests[m]) << m;
    if (c.first_two_equal) {
      EXPECT_EQ(out.digests[0], out.digests[1]);
    }
  }
}

// Two members whose only segment is cut short by a cancel hold no value for it; had the
// group been published anyway, both would merge the same empty state into equal digests.
TEST(SegmentPool, ASegmentCutShortByACancelGivesNoDigest) {
  test::TempDir dir;
  for (int attempt = 0; attempt < 5; ++attempt) {
    test::RecordTable t;
    std::vector<uint64_t> group;
    for (int m = 0; m < 2; ++m) {
      const std::string path = dir / test::numbered("f", m);
      test::make_marked_file(path, 64 * kMiB);
      group.push_back(t.add(path, 64 * kMiB));
    }
    std::span<const uint64_t> members = group;
    ProgressBlock progress;
    SegmentPool pool;
    ASSERT_EQ(prepare_segment_pool(pool, t.files, std::span(&members, 1), &progress, false),
              Error::None);
    // Cancels as soon as both jobs are taken, while their reads are under way.
    std::thread canceller([&] {
      while (pool.next_job.load() < 2) std::this_thread::yield();
      progress.cancel.store(1);
    });
    ASSERT_EQ(run_pool(pool, 2, &progress), Error::None);
    canceller.join();
    const SegmentGroup& g = pool.groups[0];
    if (g.members[0].done[0] || g.members[1].done[0]) continue;  // a read beat the cancel
    EXPECT_FALSE(t.files[0].has_digest);
    EXPECT_FALSE(t.files[1].has_digest);
    return;
  }
  GTEST_SKIP() << "every read finished before the cancel reached it";
}

}  // namespace
}  // namespace mv
