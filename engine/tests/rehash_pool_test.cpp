// The re-hash before deletion: segment by segment on many threads, the same digest as b3sum,
// and no digest for a file that is not what the scan recorded.
#include "scan/rehash_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest_fixtures.h"
#include "test_support.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

using test::hex;
using test::random_text;
using test::TempDir;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr int64_t kMtime = 1234567890;

uint64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Case {
  std::string name;
  uint64_t recorded_size;
  bool hashed;
};

// Files of one, two and three segments (sparse, with data across the boundaries), small and
// empty files, and files that are no longer what the scan saw.
class RehashPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint64_t seg = kSegmentBytes;
    write("small", random_text(5000, 1));
    write("empty", "");
    sparse("one-segment", seg, {{0, 4096}, {seg - 100, 100}});
    sparse("two-segments", seg + 1, {{seg - 10, 11}});
    sparse("three-segments", 2 * seg + 5, {{seg - 3000, 6000}, {2 * seg, 5}});
    write("grown", random_text(6000, 2));
    write("shrunk", random_text(100, 3));
    ASSERT_EQ(::symlink((dir_ / "small").c_str(), (dir_ / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
    cases_ = {
        {"small", 5000, true},
        {"empty", 0, true},
        {"one-segment", seg, true},
        {"two-segments", seg + 1, true},
        {"three-segments", 2 * seg + 5, true},
        {"grown", 5000, false},
        {"shrunk", 2 * seg, false},  // fails its size check in every segment
        {"link", 5000, false},
        {"folder", 0, false},
        {"missing", 10, false},
    };
    paths_.clear();
    for (const Case& c : cases_) paths_.push_back(dir_ / c.name);
    paths_.push_back("/" + std::string(4095, 'a'));  // too long to open
    cases_.push_back({"long path", 10, false});
  }

  void write(const std::string& name, const std::string& content) {
    test::write_file(dir_ / name, content);
    test::set_mtime(dir_ / name, kMtime);
  }

  void sparse(const std::string& name, uint64_t size, const std::vector<test::Island>& islands) {
    test::make_sparse_with_islands(dir_ / name, size, islands);
    test::set_mtime(dir_ / name, kMtime);
  }

  // Jobs with stale outputs, which the pool must clear.
  std::vector<HashJob> jobs() const {
    std::vector<HashJob> out(cases_.size());
    for (size_t i = 0; i < cases_.size(); ++i) {
      out[i].path = paths_[i];
      out[i].size = cases_[i].recorded_size;
      out[i].stamp.mtime_sec = 99;
      out[i].stamp.inode = 99;
      std::memset(out[i].digest, 0x5A, sizeof out[i].digest);
      out[i].state = 1;
    }
    return out;
  }

  void expect_results(const std::vector<HashJob>& done, bool cancelled) {
    const std::string zero(2 * kDigestBytes, '0');
    for (size_t i = 0; i < cases_.size(); ++i) {
      const Case& c = cases_[i];
      const bool hashed = c.hashed && !cancelled;
      EXPECT_EQ(done[i].state, hashed ? 1 : 0) << c.name;
      EXPECT_EQ(done[i].stamp.mtime_sec, hashed ? kMtime : 0) << c.name;
      EXPECT_EQ(done[i].stamp.inode, hashed ? inode_of(paths_[i]) : 0) << c.name;
      std::string want = zero;
      if (hashed) {
        want = test::run_command("b3sum --no-names '" + paths_[i] + "'").substr(0, 64);
      }
      EXPECT_EQ(hex(done[i].digest), want) << c.name;
    }
  }

  TempDir dir_;
  std::vector<Case> cases_;
  std::vector<std::string> paths_;
};

TEST_F(RehashPoolTest, HashesWholeFilesAndRefusesChangedOnes) {
  if (!test::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::vector<HashJob> done = jobs();
  ASSERT_EQ(rehash_files(done, nullptr), Error::None);
  expect_results(done, false);
}

#ifdef MORVAST_TEST_HOOKS
TEST_F(RehashPoolTest, CallingThreadDoesAllTheWorkWhenNoThreadStarts) {
  if (!test::have_program("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::vector<HashJob> done = jobs();
  test_fail_next_thread_starts(1000);
  Error e = rehash_files(done, nullptr);
  test_fail_next_thread_starts(0);
  ASSERT_EQ(e, Error::None);
  expect_results(done, false);
}
#endif

TEST_F(RehashPoolTest, CancelLeavesEveryJobWithoutDigest) {
  std::atomic<uint8_t> cancel{1};
  std::vector<HashJob> done = jobs();
  ASSERT_EQ(rehash_files(done, &cancel), Error::None);
  expect_results(done, true);
}

// Segment 0 read from one file and segment 1 from another renamed over it would merge two
// contents under one digest.
TEST(RehashPool, SegmentsOfDifferentFilesGiveNoDigest) {
  TempDir dir;
  const std::string path = dir / "f";
  const uint64_t size = kSegmentBytes + 10;
  test::make_sparse_with_islands(path, size, {{0, 100}});
  test::make_sparse_with_islands(path + ".new", size, {{kSegmentBytes, 10}});
  HashJob job;
  job.path = path;
  job.size = size;
  RehashPool pool;
  ASSERT_EQ(prepare_rehash(pool, {&job, 1}, nullptr), Error::None);
  ASSERT_EQ(pool.items.size(), 2u);
  const std::vector<RehashItem> items = pool.items;
  pool.items.resize(1);
  rehash_worker(pool);  // segment 0 of the first file
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  pool.items = items;
  pool.next_job.store(1);
  rehash_worker(pool);  // segment 1 of the second
  EXPECT_EQ(job.state, 0);
}

}  // namespace
}  // namespace mv
