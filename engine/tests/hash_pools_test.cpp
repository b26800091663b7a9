#include "scan/hash_pools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "hash_test_files.h"
#include "scan/file_digest.h"
#include "test_support.h"

namespace mv {
namespace {

using test::kMiB;

struct Job {
  std::string path;  // relative to the test folder
  uint64_t size;
  bool quick = false;
};

TEST(HashInDirBatches, BatchesFollowTheFolderAndItsLimits) {
  struct Case {
    const char* name;
    std::vector<Job> jobs;
    std::vector<uint64_t> batch_sizes;
  };
  std::vector<Job> many;
  for (int i = 0; i < 65; ++i) many.push_back({"d/" + std::to_string(i), 10});
  std::vector<Job> interrupted = {{"d/a", 10}, {"e/b", 10}, {"d/c", 10}};
  const std::vector<Case> cases = {
      {"65 files in one folder", many, {64, 1}},
      {"another folder in between", interrupted, {1, 1, 1}},
      {"a subfolder is another folder", {{"d/a", 10}, {"d/s/b", 10}}, {1, 1}},
      // The job that reaches 64 MiB still joins; the next one starts a new batch.
      {"64 MiB of reading", {{"d/a", 40 * kMiB}, {"d/b", 30 * kMiB}, {"d/c", 1}}, {2, 1}},
      {"quick jobs count their samples", {{"d/a", 1024 * kMiB, true}, {"d/b", 1, true}}, {2}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    test::RecordTable t;
    std::vector<DigestJob> jobs;
    for (const Job& j : c.jobs) {
      jobs.push_back({static_cast<uint32_t>(t.add(dir / j.path, j.size)), j.quick});
    }
    HashPool pool;
    pool.files = t.files;
    pool.jobs = jobs;
    pool.threads = 2;
    ASSERT_EQ(hash_in_dir_batches(pool), Error::None) << c.name;
    std::vector<uint64_t> sizes;
    for (const HashBatch& b : pool.batches) sizes.push_back(b.end - b.first);
    EXPECT_EQ(sizes, c.batch_sizes) << c.name;
  }
}

// A path as long as the kernel refuses, reachable only by its name inside its open folder.
std::string make_long_path(const std::string& base, const std::string& content) {
  const std::string path = test::make_deep_folder(base, 3900) + "/" + std::string(250, 'f');
  test::write_deep_file(path, content);
  return path;
}

// Runs the jobs on `threads` workers; returns the bytes that their budgets add in all.
uint64_t run_batches(std::span<FileRecord> files, std::span<const DigestJob> jobs,
                     uint32_t threads, ProgressBlock& progress) {
  HashPool pool;
  pool.files = files;
  pool.jobs = jobs;
  pool.threads = threads;
  pool.progress = &progress;
  EXPECT_EQ(hash_in_dir_batches(pool), Error::None);
  uint64_t budget = 0;
  for (const DigestJob& j : jobs) {
    budget += j.quick ? quick_job_bytes(files[j.file].size) : full_job_bytes(files[j.file]);
  }
  return budget;
}

TEST(HashInDirBatches, DigestsFailuresAndProgress) {
  test::TempDir dir;
  const std::string big(100000, 'q');
  test::write_file(dir / "a/x", "first");
  test::write_file(dir / "a/y", big);
  test::write_file(dir / "b/alone", "alone");
  test::write_file(dir / "head", big.substr(0, 4096));
  const std::string long_path = make_long_path(dir.path(), "deep");
  const std::string long_sibling = long_path.substr(0, long_path.rfind('/')) + "/sibling";
  int fd = ::open(long_sibling.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(fd);
  test::write_file(dir / "c/deep-copy", "deep");

  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    test::RecordTable t;
    struct Expect {
      uint64_t file;
      std::string reference;  // file whose b3sum the digest must equal; "" for none
    };
    std::vector<DigestJob> jobs;
    std::vector<Expect> expect;
    auto job = [&](const std::string& path, uint64_t size, bool quick, std::string ref) {
      const uint64_t i = t.add(path, size);
      // Stale digests from an earlier phase must not survive a failure.
      t.files[i].has_digest = t.files[i].has_quick_digest = true;
      std::memset(t.files[i].digest, 0xAA, kDigestBytes);
      jobs.push_back({static_cast<uint32_t>(i), quick});
      expect.push_back({i, ref});
    };
    job(dir / "a/missing", 5, false, "");
    job(dir / "a/x", 5, false, dir / "a/x");
    job(dir / "a/y", big.size(), true, dir / "head");
    job(dir / "a/z-missing", 7, true, "");
    job(dir / "b/alone", 5, false, dir / "b/alone");  // a batch of one opens the whole path
    job(long_path, 4, false, dir / "c/deep-copy");    // its folder is open for two jobs
    job(long_sibling, 0, false, "/dev/null");
    job(dir / "c/deep-copy", 4, false, dir / "c/deep-copy");
    // Alone, and too long to open by its path: opened by its name in its folder.
    job(long_path, 4, false, dir / "c/deep-copy");

    ProgressBlock progress;
    const uint64_t budget = run_batches(t.files, jobs, threads, progress);
    for (size_t k = 0; k < expect.size(); ++k) {
      const FileRecord& f = t.files[expect[k].file];
      const bool quick = jobs[k].quick;
      const bool has = quick ? f.has_quick_digest : f.has_digest;
      const uint8_t* digest = f.digest;  // a quick digest is held there until the full pass
      if (expect[k].reference.empty()) {
        EXPECT_FALSE(has) << k;
        EXPECT_EQ(test::hex(digest), std::string(kDigestHexChars, '0')) << k;
      } else {
        ASSERT_TRUE(has) << k;
        EXPECT_EQ(test::hex(digest), test::reference_digest("b3sum", expect[k].reference)) << k;
      }
    }
    EXPECT_EQ(progress.done.load(), jobs.size());
    EXPECT_EQ(progress.bytes_done.load(), budget);
  }
}

#ifdef MORVAST_TEST_HOOKS
// Batches that open their files ahead (as with a cold cache) must pair every job with its own
// file, also where the files opened ahead run on into later batches: the digests and failures
// equal those of files opened one by one at their turn, and every file is closed at the end,
// also those whose closes are gathered (on one thread, the caller's own descriptors).
TEST(HashInDirBatches, FilesOpenedAheadKeepTheirOwnDigests) {
  test::TempDir dir;
  struct Planned {
    std::string path;
    uint64_t recorded;
    bool quick;
  };
  std::vector<Planned> planned;
  size_t failing = 0;
  // Long batches, and a run of batches of one file longer than the files opened ahead.
  std::vector<int> counts = {30, 2, 30};
  counts.insert(counts.begin() + 2, 20, 1);
  for (size_t folder = 0; folder < counts.size(); ++folder) {
    for (int i = 0; i < counts[folder]; ++i) {
      const std::string path =
          dir / (test::numbered("d", static_cast<int>(folder)) + "/" + test::numbered("f", i));
      // Sizes up to 9 MiB, so that the window's byte bound is reached too.
      const uint64_t size = i == 5 ? 9 * kMiB : 1 + uint64_t(i) * 7919 + folder;
      const bool missing = i % 7 == 3;
      if (!missing) test::write_file(path, std::string(size, static_cast<char>('a' + i)));
      if (i == 11) ::mkdir((path + "-dir").c_str(), 0700);
      const uint64_t recorded = i == 11 ? 10 : i == 13 ? size + 1 : size;  // 13 was resized
      planned.push_back({i == 11 ? path + "-dir" : path, recorded, (i + folder) % 2 == 0});
      failing += missing || i == 11 || i == 13;
    }
  }
  test::RecordTable t;
  std::vector<DigestJob> jobs;
  for (const Planned& p : planned) {
    jobs.push_back({static_cast<uint32_t>(t.add(p.path, p.recorded)), p.quick});
  }
  test_always_open_ahead(true);
  for (uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    for (FileRecord& f : t.files) f.has_digest = f.has_quick_digest = false;
    ProgressBlock progress;
    const size_t fds = test::open_fd_count();
    const uint64_t budget = run_batches(t.files, jobs, threads, progress);
    EXPECT_EQ(test::open_fd_count(), fds);
    size_t hashed = 0;
    for (size_t k = 0; k < jobs.size(); ++k) {
      const FileRecord& f = t.files[jobs[k].file];
      const bool quick = jobs[k].quick;
      const HashOutcome alone =
          hash_one_file(HashSettings{}, f.path, !quick, f.size, 0);
      ASSERT_EQ(quick ? f.has_quick_digest : f.has_digest, alone.error == Error::None) << k;
      EXPECT_EQ(test::hex(f.digest), test::hex(alone.digest)) << k;
      hashed += alone.error == Error::None;
    }
    EXPECT_EQ(hashed, jobs.size() - failing);
    EXPECT_EQ(progress.done.load(), jobs.size());
    EXPECT_EQ(progress.bytes_done.load(), budget);
  }
  test_always_open_ahead(false);
}
#endif

TEST(Sha256GroupPool, DropsMembersWithoutAPartnerWindowByWindow) {
  struct Case {
    const char* name;
    uint64_t size;          // recorded for every member
    uint64_t third_size;    // on disk
    uint64_t third_offset;  // where the third has a byte of its own
    uint64_t early_drops;
  };
  const Case cases[] = {
      {"third differs inside the first window", 200 * kMiB, 200 * kMiB, 512 * 1024, 1},
      {"third changed its size since the walk", 70 * kMiB, 70 * kMiB - 1, 0, 0},
  };
  for (const Case& c : cases) {
    const uint64_t size = c.size;
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::RecordTable t;
    std::vector<uint64_t> group;
    uint64_t budget = 0;
    for (int m = 0; m < 3; ++m) {
      const std::string path = dir / test::numbered("f", m);
      if (m < 2) {
        test::make_marked_file(path, size, {{300 * 1024, 's'}});
      } else {
        test::make_marked_file(path, c.third_size, {{300 * 1024, 's'}, {c.third_offset, 'x'}});
      }
      group.push_back(t.add(path, size));
      budget += full_job_bytes(t.files.back());
    }
    std::span<const uint64_t> members = group;
    ProgressBlock progress;
    GroupPool pool;
    pool.files = t.files;
    pool.groups = std::span(&members, 1);
    pool.progress = &progress;
    ASSERT_EQ(test::run_as_lead_work([&pool](uint32_t w) { sha256_group_worker(pool, w); }, 1,
                                     4, &progress),
              Error::None);
    EXPECT_FALSE(pool.failed.load());
    EXPECT_EQ(pool.early_drops.load(), c.early_drops);
    const std::string expected = test::reference_digest("sha256sum", dir / "f0");
    EXPECT_TRUE(t.files[0].has_digest);
    EXPECT_EQ(test::hex(t.files[0].digest), expected);
    EXPECT_EQ(test::hex(t.files[1].digest), expected);
    EXPECT_FALSE(t.files[2].has_digest);
    EXPECT_EQ(progress.done.load(), 3u);
    EXPECT_EQ(progress.bytes_done.load(), budget);
  }
}

}  // namespace
}  // namespace mv
