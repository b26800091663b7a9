#include "query/copy_compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

using test::TempDir;

FileStamp stamp_of(const std::string& path) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kFileStampStatxMask, &st), 0)
      << path;
  return file_stamp_from_statx(st).value_or(FileStamp{});
}

UniqueFd open_folder(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A folder `a` and its copy `b`, each holding `below` (written by the case), compared after
// `change` ran on the two files as walked, with `cancelled` polled as the reading goes.
struct Compared {
  Error error = Error::None;
  CopyOutcome outcome = CopyOutcome::same;
};

Compared compare_one(const TempDir& t, const std::string& below,
                     const std::function<void()>& change,
                     const std::function<bool()>& cancelled = [] { return false; },
                     uint32_t threads = 1) {
  const FileStamp a = stamp_of(t / ("a/" + below));
  const FileStamp b = stamp_of(t / ("b/" + below));
  if (change) change();
  const UniqueFd fa = open_folder(t / "a");
  const UniqueFd fb = open_folder(t / "b");
  const std::vector<CopyPair> pairs = {{below, a, b}};
  std::vector<CopyOutcome> out(1, CopyOutcome::unreadable);
  Compared result;
  result.error = compare_copies(fa.get(), fb.get(), pairs, out, threads, cancelled);
  result.outcome = out[0];
  return result;
}

TEST(CompareCopies, WhatEachPairHoldsNow) {
  const std::string big(3 << 20, 'x');
  const struct {
    const char* name;
    std::string a;
    std::string b;
    // After both were walked; null: nothing changes.
    std::function<void(const TempDir&)> change;
    CopyOutcome outcome;
  } cases[] = {
      {"the same bytes", "same bytes", "same bytes", nullptr, CopyOutcome::same},
      {"the same bytes over several reads", big, big, nullptr, CopyOutcome::same},
      {"one byte differs at the end", big, big.substr(0, big.size() - 1) + "y", nullptr,
       CopyOutcome::different},
      {"the copy rewritten since its walk",
       "bytes", "bytes",
       [](const TempDir& t) {
         // Past the file system's time step, so that the rewrite shows in the stamp.
         ::usleep(20000);
         test::write_file(t / "b/d/f", "bytes");
       },
       CopyOutcome::changed},
      {"the file swapped for a link to its copy",
       "bytes", "bytes",
       [](const TempDir& t) {
         ASSERT_EQ(::unlink((t / "a/d/f").c_str()), 0);
         ASSERT_EQ(::symlink((t / "b/d/f").c_str(), (t / "a/d/f").c_str()), 0);
       },
       CopyOutcome::changed},
      {"a folder on the way swapped for a link",
       "bytes", "bytes",
       [](const TempDir& t) {
         ASSERT_EQ(::rename((t / "a/d").c_str(), (t / "moved").c_str()), 0);
         ASSERT_EQ(::symlink((t / "moved").c_str(), (t / "a/d").c_str()), 0);
       },
       CopyOutcome::changed},
      {"the copy gone", "bytes", "bytes",
       [](const TempDir& t) { ASSERT_EQ(::unlink((t / "b/d/f").c_str()), 0); },
       CopyOutcome::changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    test::write_file(t / "a/d/f", c.a);
    test::write_file(t / "b/d/f", c.b);
    const Compared got = compare_one(t, "d/f", c.change ? std::function<void()>([&] { c.change(t); })
                                                         : nullptr);
    EXPECT_EQ(got.error, Error::None);
    EXPECT_EQ(got.outcome, c.outcome);
  }
}

// `below` (longer than one call takes) written below `folder` holding `content`, one name at
// a time; the file's stamp.
FileStamp write_deep(const std::string& folder, const std::string& below,
                     const std::string& content) {
  UniqueFd at = open_folder(folder);
  size_t start = 0;
  for (size_t slash; (slash = below.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = below.substr(start, slash - start);
    EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const UniqueFd fd(::openat(at.get(), below.substr(start).c_str(),
                             O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(::write(fd.get(), content.data(), content.size()), ssize_t(content.size()));
  struct statx st {};
  EXPECT_EQ(::statx(fd.get(), "", AT_EMPTY_PATH, kFileStampStatxMask, &st), 0);
  return file_stamp_from_statx(st).value_or(FileStamp{});
}

// Several pairs on several workers, one of them read in chunks by more than one: each pair
// gets its own outcome, a difference in a later chunk included.
TEST(CompareCopies, ManyPairsOnSeveralWorkers) {
  TempDir t;
  const uint64_t large = 130ull << 20;  // three chunks, sparse
  for (const char* side : {"a", "b"}) {
    ASSERT_EQ(::mkdir((t / side).c_str(), 0755), 0);
    const UniqueFd fd(::open((t / side + "/large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(large)), 0);
    for (int i = 0; i < 8; ++i) test::write_file(t / side + "/small" + std::to_string(i), "small");
  }
  {
    const UniqueFd fd(::open((t / "b/large").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, static_cast<off_t>(large - 10)), 1);
  }
  test::write_file(t / "b/small3", "SMALL");
  std::vector<std::string> names = {"large"};
  for (int i = 0; i < 8; ++i) names.push_back("small" + std::to_string(i));
  std::vector<CopyPair> pairs;
  for (const std::string& name : names) {
    pairs.push_back({name, stamp_of(t / ("a/" + name)), stamp_of(t / ("b/" + name))});
  }
  std::vector<CopyOutcome> out(pairs.size(), CopyOutcome::unreadable);
  const UniqueFd fa = open_folder(t / "a");
  const UniqueFd fb = open_folder(t / "b");
  ASSERT_EQ(compare_copies(fa.get(), fb.get(), pairs, out, 4, [] { return false; }), Error::None);
  for (size_t i = 0; i < names.size(); ++i) {
    const bool differs = names[i] == "large" || names[i] == "small3";
    EXPECT_EQ(out[i], differs ? CopyOutcome::different : CopyOutcome::same) << names[i];
  }
}

// A walk reaches files deeper than one call can name: they are read all the same.
TEST(CompareCopies, AFileBelowAPathLongerThanOneCallTakes) {
  TempDir t;
  std::string below;
  for (int i = 0; i < 20; ++i) below += std::string(220, static_cast<char>('a' + i)) + "/";
  below += "f";
  ASSERT_GT(below.size(), 4096u);
  std::vector<FileStamp> stamps;
  for (const char* side : {"a", "b"}) {
    ASSERT_EQ(::mkdir((t / side).c_str(), 0755), 0);
    stamps.push_back(write_deep(t / side, below, "deep bytes"));
  }
  const std::vector<CopyPair> pairs = {{below, stamps[0], stamps[1]}};
  std::vector<CopyOutcome> out(1, CopyOutcome::unreadable);
  const UniqueFd fa = open_folder(t / "a");
  const UniqueFd fb = open_folder(t / "b");
  EXPECT_EQ(compare_copies(fa.get(), fb.get(), pairs, out, 1, [] { return false; }), Error::None);
  EXPECT_EQ(out[0], CopyOutcome::same);
}

// A file written while it is read proves nothing, whatever its bytes; a cancel ends the call.
TEST(CompareCopies, AWriteDuringTheReadOrACancelDecidesNothing) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    TempDir t;
    const std::string big(3 << 20, 'x');
    test::write_file(t / "a/f", big);
    test::write_file(t / "b/f", big);
    bool written = false;
    const Compared during = compare_one(t, "f", nullptr, [&] {
      if (!written) {
        written = true;
        ::usleep(20000);  // past the file system's time step
        const UniqueFd fd(::open((t / "b/f").c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::pwrite(fd.get(), "x", 1, 0), 1);
      }
      return false;
    }, threads);
    EXPECT_EQ(during.error, Error::None);
    EXPECT_EQ(during.outcome, CopyOutcome::changed);

    const Compared cancelled = compare_one(t, "f", nullptr, [] { return true; }, threads);
    EXPECT_EQ(cancelled.error, Error::Cancelled);
  }
}

}  // namespace
}  // namespace mv
