// Content digests against the reference tools and the library's own hasher, on small
// fixtures and on sparse files for the large sizes.
#include "scan/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blake3.h"
#include "mv.h"
#include "digest_fixtures.h"
#include "test_support.h"

namespace mv {
namespace {

using test::hex;
using test::Island;
using test::random_text;
using test::TempDir;

}  // namespace

// Names in failure messages instead of raw bytes.
void PrintTo(Error e, std::ostream* os) { *os << error_name(e); }

namespace {

// The 64-bit type carries into the products, so 300 * GiB does not overflow.
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// A file of `size` bytes: written whole when `dense`, else sparse with the islands as data.
void make_fixture(const std::string& path, uint64_t size, bool dense,
                  const std::vector<Island>& islands) {
  // A dense fixture ignores the islands, so a caller can pass the same list for both forms.
  if (dense) {
    test::write_file(path, random_text(size, size));
  } else {
    test::make_sparse_with_islands(path, size, islands);
  }
}

// sha256sum prints the path after the digest, and b3sum --no-names ends it with a newline; cutting
// at either leaves the bare hex.
std::string first_word(const std::string& line) { return line.substr(0, line.find_first_of(" \n")); }

// Flags 0 asks for BLAKE3 and 1 for SHA-256. A failure becomes a word that can equal no hex
// digest, so it shows as a mismatch in the comparison.
std::string hash_hex(const std::string& path, int flags) {
  uint8_t out[kDigestBytes];
  if (mv_hash_file(path.c_str(), flags, out) != 0) return "failed";
  return hex(out);
}

// The budget test below relies on bytes_done starting at zero in a new block.
std::unique_ptr<ProgressBlock> new_progress() { return std::make_unique<ProgressBlock>(); }

TEST(MvHashFile, MatchesReferenceToolsOnDenseAndSparseFiles) {
  if (!test::have_program("b3sum") || !test::have_program("sha256sum")) {
    GTEST_SKIP() << "b3sum or sha256sum is not installed";
  }
  // The sizes lie just below, on and just above two boundaries: BLAKE3's 1024-byte chunk and the
  // segment of kSegmentBytes.
  const uint64_t seg = kSegmentBytes;
  // SHA-256 has no tree, so its boundaries are covered by the small sizes; on the large zero
  // runs it is only slow, and is checked on one of them.
  const struct {
    const char* name;
    uint64_t size;
    bool dense;
    // Each island is an offset and a length. In the 200 MiB case {seg - 50000, 100000} puts 50000
    // bytes on each side of a segment boundary, and several last islands end exactly at the end of
    // the file; trailing-hole ends in a hole instead.
    std::vector<Island> islands;
    bool sha256;
  } cases[] = {
      {"empty", 0, true, {}, true},
      {"one", 1, true, {}, true},
      {"chunk-minus-1", 1023, true, {}, true},
      {"chunk", 1024, true, {}, true},
      {"chunk-plus-1", 1025, true, {}, true},
      {"segment-minus-1",
       seg - 1,
       false,
       {{0, 5000}, {32 * MiB + 123, 3000}, {seg - 2001, 2000}},
       false},
      {"segment", seg, false, {{0, 4096}, {seg - 4096, 4096}}, false},
      {"segment-plus-1", seg + 1, false, {{100, 10}, {seg - 10, 11}}, true},
      {"islands-200MiB",
       200 * MiB,
       false,
       {{0, 100000}, {seg - 50000, 100000}, {130 * MiB + 7, 1 * MiB}, {200 * MiB - 3000, 3000}},
       false},
      {"trailing-hole", 6 * MiB, false, {{1 * MiB, 70000}, {2 * MiB + 5, 8192}}, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    make_fixture(path, c.size, c.dense, c.islands);
    // The single quotes protect spaces in the path; a quote inside the path would end them early.
    const std::string b3 = first_word(test::run_command("b3sum --no-names '" + path + "'"));
    EXPECT_EQ(hash_hex(path, 0), b3) << c.name;
    if (c.sha256) {
      const std::string sha = first_word(test::run_command("sha256sum '" + path + "'"));
      EXPECT_EQ(hash_hex(path, 1), sha) << c.name;
    }
#ifdef MORVAST_TEST_HOOKS
    // Without hole information the file is read sequentially and must give the same digest.
    test_fail_hole_seeks(true);
    EXPECT_EQ(hash_hex(path, 0), b3) << c.name << " without hole seeks";
    // Switched back before the next case, whose first digest must again be made with hole
    // information.
    test_fail_hole_seeks(false);
#endif
    // Removing each file here keeps the large fixtures from piling up in the folder.
    std::remove(path.c_str());
  }
}

// The quick digest as defined: per sample, its offset (8 bytes, little-endian) and up to
// 4096 bytes read there; `samples` evenly spaced, rounded down to 4 KiB.
std::string quick_reference(const std::string& path, uint64_t size, uint32_t samples) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Needs at least two samples and 4096 bytes. For 64 MiB and 16 samples the stride is 67104768 /
  // 15 = 4473651, so sample 1 starts at 4473651 rounded down to 4472832. Sample 15 lands on
  // 67104765 and rounds down to 67100672, which is 8192 bytes before the end, not 4096.
  const uint64_t stride = (size - 4096) / (samples - 1);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (uint32_t i = 0; i < samples; ++i) {
    uint64_t offset = (i * stride) / 4096 * 4096;
    uint8_t le[8];
    // Shifting the bytes out gives the same order on any host, which copying the integer's memory
    // would not.
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(offset >> (8 * b));
    uint8_t block[4096];
    ssize_t n = ::pread(fd, block, sizeof block, static_cast<off_t>(offset));
    // The offset goes in before the bytes, so equal blocks read at other places give another
    // digest.
    blake3_hasher_update(&h, le, 8);
    blake3_hasher_update(&h, block, static_cast<size_t>(n));
  }
  ::close(fd);
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  return hex(out);
}

// Unlike the sampled form, no offset is hashed here. The whole file is read before it is cut to
// 4096 bytes, so this suits only the sizes below 64 MiB; a shorter file would be hashed whole.
std::string prefix_reference(const std::string& path) {
  std::string head = test::read_file(path).substr(0, 4096);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, head.data(), head.size());
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  return hex(out);
}

// The size must be the real one, since hash_one_file rejects a file whose size differs from the
// one it is given. Default settings mean BLAKE3 without a progress block, and the false argument
// asks for the quick digest.
std::string quick_hex(const std::string& path, uint64_t size) {
  HashOutcome r = hash_one_file(HashSettings{}, AT_FDCWD, path.c_str(), false, size, 0);
  return r.error == Error::None ? hex(r.digest) : "failed";
}

TEST(QuickDigest, SampleCountFollowsFileSize) {
  const struct {
    uint64_t size;
    uint32_t samples;  // 0: the 4096-byte prefix
  } cases[] = {
      {5000, 0},          {64 * MiB - 1, 0},    {64 * MiB, 16},
      {1 * GiB - 1, 16},  {1 * GiB, 17},        {3 * GiB + 12345, 49},
      {256 * GiB, 4097},  {300 * GiB, 4097},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir / "f";
    try {
      test::make_sparse_file(path, c.size);
    } catch (const std::exception&) {
      // Some file systems cap the file size below the largest cases.
      std::cout << "[  SKIPPED ] no sparse file of " << c.size << " bytes here\n";
      continue;
    }
    // The expected counts fit one sample per 64 MiB plus one, held between 16 and 4097: 3 GiB
    // gives 48 + 1 = 49, 64 MiB is raised from 2 to 16, and 300 GiB stays at the count of 256 GiB.
    // Below 64 MiB only the prefix is read.
    EXPECT_EQ(quick_sample_count(c.size), c.samples) << c.size;
    if (c.samples == 0) {
      // Ten bytes more than the prefix are written, so reading past 4096 would change the digest.
      test::write_at(path, 0, random_text(4096 + 10, c.size));
      EXPECT_EQ(quick_hex(path, c.size), prefix_reference(path)) << c.size;
    } else {
      // Distinct bytes in every sample, so that a missed or misplaced sample shows.
      const uint64_t stride = (c.size - 4096) / (c.samples - 1);
      // Up to 49 samples, each one is marked. With 4097 only every 97th is, from 0 to 4074, which
      // takes 43 writes; the hashed offsets still tell the unmarked ones apart.
      for (uint32_t i = 0; i < c.samples; i += (c.samples > 100 ? 97 : 1)) {
        // The offset repeats the formula of quick_reference, and 100 bytes further on the mark
        // still lies well inside the 4096-byte block.
        test::write_at(path, (i * stride) / 4096 * 4096 + 100, random_text(16, i));
      }
      EXPECT_EQ(quick_hex(path, c.size), quick_reference(path, c.size, c.samples)) << c.size;
    }
    std::remove(path.c_str());
  }
}

TEST(QuickDigest, PrefixIgnoresSizeAndLaterBytes) {
  TempDir dir;
  const std::string head = random_text(4096, 9);
  test::write_file(dir / "a", head + "tail one");
  test::write_file(dir / "b", head + random_text(100000, 10));
  std::string other = head;
  // One flipped bit within the prefix must change the digest, while different tails and lengths
  // behind an equal prefix must not.
  other[0] ^= 1;
  test::write_file(dir / "c", other + "tail one");
  EXPECT_EQ(quick_hex(dir / "a", 4096 + 8), quick_hex(dir / "b", 4096 + 100000));
  EXPECT_NE(quick_hex(dir / "a", 4096 + 8), quick_hex(dir / "c", 4096 + 8));
}

// Whatever happens to a file, bytes_done must grow by exactly its budget, so progress over many
// files adds up to the sum of their budgets. Reading 10000 bytes on a budget of 100 adds 100, and
// a failed open still adds its 777.
TEST(HashOneFile, EveryOutcomeAddsTheWholeBudget) {
  TempDir dir;
  test::write_file(dir / "f", random_text(10000, 3));
  const struct {
    const char* what;
    const char* name;
    bool full;
    bool cancel;
    uint64_t budget;
    Error error;
  } cases[] = {
      {"full read, budget the size", "f", true, false, 10000, Error::None},
      {"full read, budget below what is read", "f", true, false, 100, Error::None},
      {"quick read, budget above what is read", "f", false, false, 9000, Error::None},
      {"open fails", "missing", true, false, 777, Error::CannotOpenFile},
      {"cancelled", "f", true, true, 5000, Error::Cancelled},
  };
  for (const auto& c : cases) {
    auto progress = new_progress();
    // Set before the call, so the cancellation is already there when hashing starts.
    progress->cancel.store(c.cancel ? 1 : 0);
    // The fields are, in order, the progress block, whether to use SHA-256 and whether to follow
    // links.
    HashSettings settings{progress.get(), false, false};
    HashOutcome r =
        hash_one_file(settings, AT_FDCWD, (dir / c.name).c_str(), c.full, 10000, c.budget);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(progress->bytes_done.load(), c.budget) << c.what;
  }
}

TEST(HashOneFile, DropsFilesThatChangedSinceTheWalk) {
  TempDir dir;
  test::write_file(dir / "target", random_text(27, 5));
  test::write_file(dir / "file", random_text(27, 4));
  // The target has the same 27 bytes in length as the recorded size, so the failure without
  // following comes from the link itself and not from a size mismatch.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  const struct {
    const char* name;
    bool follow;
    uint64_t recorded;
    Error error;
  } cases[] = {
      {"file", false, 27, Error::None},
      {"file", false, 26, Error::ReadFailed},       // size changed
      {"link", false, 27, Error::CannotOpenFile},   // a link where the walk saw a file
      {"link", true, 27, Error::None},              // the scan follows links
      {"folder", false, 0, Error::NotRegularFile},  // a folder where the walk saw a file
  };
  for (const auto& c : cases) {
    HashSettings settings{nullptr, false, c.follow};
    // The quick and the full digest must make the same checks before they read.
    for (bool full : {false, true}) {
      HashOutcome r =
          hash_one_file(settings, AT_FDCWD, (dir / c.name).c_str(), full, c.recorded, 0);
      EXPECT_EQ(r.error, c.error) << c.name << " follow " << c.follow << " full " << full;
    }
  }
}

#ifdef MORVAST_TEST_HOOKS
// What the seam does to the file being hashed, through a descriptor of its own.
std::function<void(int)> g_change;
// The hook passes only a descriptor, so the change for the current case travels through g_change;
// while that is empty the hook does nothing.
void change_open_file(int fd) {
  if (g_change) test::change_open_file(fd, g_change);
}

// A file cut or grown after its size was checked, as a log being rotated or written is, gives
// no full digest, whichever way its bytes lie and whichever hash; the quick digest still reads
// what is there.
TEST(HashOneFile, AFileThatChangesWhileItIsReadGetsNoFullDigest) {
  TempDir dir;
  const struct {
    const char* what;
    std::function<void(int)> change;
    Error full;
  } cases[] = {
      {"unchanged", [](int) {}, Error::None},
      {"emptied", [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }, Error::ReadFailed},
      {"one byte cut", [](int fd) { ASSERT_EQ(::ftruncate(fd, 9999), 0); }, Error::ReadFailed},
      {"grown by 8", [](int fd) { ASSERT_EQ(::pwrite(fd, "12345678", 8, 10000), 8); },
       Error::ReadFailed},
      {"grown by a hole", [](int fd) { ASSERT_EQ(::ftruncate(fd, 20000), 0); },
       Error::ReadFailed},
  };
  // The hook runs after the size check, so the changes slip past that check and only the reading
  // itself can notice them.
  test_set_after_size_check(change_open_file);
  for (const auto& c : cases) {
    for (bool dense : {true, false}) {
      for (bool sha256 : {false, true}) {
        SCOPED_TRACE(testing::Message() << c.what << " dense " << dense << " sha256 " << sha256);
        const std::string path = dir / "f";
        // The sparse form has data only up to byte 5100. Cutting it to 9999 or extending it to
        // 20000 therefore touches nothing but holes, and the change must be noticed without any
        // data byte being different.
        make_fixture(path, 10000, dense, {{0, 100}, {5000, 100}});
        const HashSettings settings{nullptr, sha256, false};
        g_change = c.change;
        EXPECT_EQ(hash_one_file(settings, AT_FDCWD, path.c_str(), true, 10000, 0).error, c.full);
        // The first call has altered the file, so it is built again; otherwise the quick digest
        // would fail on the recorded size of 10000.
        make_fixture(path, 10000, dense, {{0, 100}, {5000, 100}});
        EXPECT_EQ(hash_one_file(settings, AT_FDCWD, path.c_str(), false, 10000, 0).error,
                  Error::None);
        g_change = nullptr;
      }
    }
  }
  // Taken out so that later tests hash without the hook.
  test_set_after_size_check(nullptr);
}
#endif

TEST(HashPath, RefusesWhatIsNotAReadableRegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  test::write_file(dir / "file", "content");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  // Making a device node usually needs privileges; without them the last case repeats the fifo.
  const bool have_device = ::mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // Its single name is far longer than file systems usually allow, so the open itself fails. One
  // more byte must give PathTooLong instead.
  const std::string long_path = "/" + std::string(4094, 'a');  // 4095 bytes: may be tried
  const struct {
    // A std::string can carry the zero byte of one case. Read as a C string, that path would stop
    // at "file", which exists, so success there would mean the path had been cut.
    std::string path;
    bool follow;
    Error error;
  } cases[] = {
      {dir / "fifo", true, Error::NotRegularFile},
      {dir / "folder", true, Error::NotRegularFile},
      {dir / "vanished", true, Error::CannotOpenFile},
      {dir / "link", false, Error::CannotOpenFile},
      {dir / "link", true, Error::None},
      {long_path, true, Error::CannotOpenFile},
      {long_path + "b", true, Error::PathTooLong},
      {std::string(dir / "file") + std::string(1, '\0') + "x", true, Error::CannotOpenFile},
      {have_device ? dir / "device" : dir / "fifo", true, Error::NotRegularFile},
  };
  for (const auto& c : cases) {
    // CPU time is measured, not elapsed time, so a busy machine does not fail the limit below but
    // a call that spins while it waits does.
    const auto started = test::process_cpu_time();
    // Opening a fifo to read can block until a writer comes, so the call runs on its own thread.
    // The lambda holds c by reference, so it must finish before the loop moves on; both paths
    // below wait for it.
    auto pending = std::async(std::launch::async,
                              [&] { return hash_path(nullptr, false, c.path, c.follow).error; });
    // A blocked open never ends: the wait only has to outlast a loaded machine.
    if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << c.path.substr(0, 80) << " blocked";
      // Give the blocked open a writer so that the test can end.
      int w = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      pending.wait();
      if (w >= 0) ::close(w);
      continue;
    }
    EXPECT_EQ(pending.get(), c.error) << c.path.substr(0, 80);
    EXPECT_LT(test::process_cpu_time() - started, std::chrono::milliseconds(500));
  }
}

TEST(MvHashFile, FailsWithoutTouchingTheOutput) {
  TempDir dir;
  uint8_t out[kDigestBytes];
  // A known pattern shows whether a failed call wrote even part of a digest.
  std::memset(out, 0xAA, sizeof out);
  EXPECT_EQ(mv_hash_file(nullptr, 0, out), -1);
  EXPECT_EQ(mv_hash_file((dir / "missing").c_str(), 0, out), -1);
  // The slash and 4095 letters make 4096 bytes, one more than the longest path that is tried.
  EXPECT_EQ(mv_hash_file(("/" + std::string(4095, 'a')).c_str(), 1, out), -1);
  for (uint8_t b : out) ASSERT_EQ(b, 0xAA);
  test::write_file(dir / "f", "x");
  // The file is readable here, so the failure comes from the null output alone.
  EXPECT_EQ(mv_hash_file((dir / "f").c_str(), 0, nullptr), -1);
}

TEST(HashRangeSparse, FeedsTheRangeAndReadsOnlyItsData) {
  TempDir dir;
  const std::string path = dir / "sparse";
  const uint64_t size = 8 * MiB + 100;
  make_fixture(path, size, false, {{5000, 3000}, {3 * MiB, 70000}, {size - 50, 50}});
  // Holes read back as zeros, so this holds the bytes each range must feed to the hasher.
  const std::string content = test::read_file(path);
  // A range that runs past the end is incomplete but not an error: from 3 MiB to size + 1 it feeds
  // what exists, and from size + 5 it feeds nothing. An empty range is complete. The second case
  // starts in a hole and stops 10 bytes into an island.
  const struct {
    uint64_t start, end;
    bool complete;
  } cases[] = {
      {0, size, true},          {4096, 3 * MiB + 10, true}, {size - 10, size, true},
      {0, 0, true},             {3 * MiB, size + 1, false}, {size + 5, size + 10, false},
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (bool no_holes : {false, true}) {
#ifdef MORVAST_TEST_HOOKS
    test_fail_hole_seeks(no_holes);
#else
    if (no_holes) break;  // needs the test hooks
#endif
    for (const auto& c : cases) {
      Blake3Hasher got;
      ProgressBudget budget{nullptr, 0};
      RangeOutcome r = hash_range_sparse(fd, c.start, c.end, got, nullptr, budget);
      EXPECT_EQ(r.error, Error::None);
      EXPECT_EQ(r.complete, c.complete) << c.start << ".." << c.end;
      Blake3Hasher want;
      // Without this test, the start at size + 5 would make the unsigned length wrap to a huge
      // number.
      if (c.start < size) {
        want.update(content.data() + c.start, std::min(c.end, size) - c.start);
      }
      uint8_t a[32], b[32];
      got.finalize(a);
      want.finalize(b);
      EXPECT_EQ(hex(a), hex(b)) << c.start << ".." << c.end << " no holes " << no_holes;
      // The islands hold 3000 + 70000 + 50 = 73050 bytes of the 8388708 in the file. The limit of
      // 200000 leaves room for reading whole blocks around them but not for reading the holes.
      if (!no_holes && c.start == 0 && c.end == size) {
        EXPECT_LT(r.bytes_read, 200000u) << "holes were read";
      }
    }
  }
#ifdef MORVAST_TEST_HOOKS
  test_fail_hole_seeks(false);
#endif
  auto progress = new_progress();
  // Cancelled before the call: even a range that could be read in full must end with the Cancelled
  // error.
  progress->cancel.store(1);
  Blake3Hasher h;
  ProgressBudget budget{nullptr, 0};
  EXPECT_EQ(hash_range_sparse(fd, 0, size, h, progress.get(), budget).error, Error::Cancelled);
  ::close(fd);
}

}  // namespace
}  // namespace mv
