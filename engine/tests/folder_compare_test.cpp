/*
 * Compares pairs of folder trees and checks where each file ends up: same, only in A, only in B or
 * modified, beside a count of entries the walks left unseen. compare_trees indexes both sides
 * first and then reads paired files in chunks on worker threads; test hooks step in between the
 * two or make threads and system calls fail. describe() turns a result into one sorted line, so a
 * test can check the whole outcome as text. The hooks are global and must be put back before a
 * test ends. The last tests cover the JSON report made from a result.
 */
#include "store/folder_compare.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "counting_resource.h"
#include "store/compare_report.h"
#include "scan/walk_seams.h"
#include "test_support.h"
#include "util/engine_thread.h"

namespace mv {
namespace {

using test::TempDir;
using test::make_fifo;
using test::make_link;
using test::write_file;

std::string join_sorted(const StringList& list) {
  std::vector<std::string> items(list.begin(), list.end());
  std::sort(items.begin(), items.end());
  std::string out;
  // Quotes each item, so the empty name that a comparison of two files yields shows as "" and
  // differs from an empty list.
  for (const std::string& item : items) out += (out.empty() ? "\"" : ", \"") + item + "\"";
  return out;
}

// The four lists (sorted: their order is the hash tables'), then what the walks missed.
std::string describe(const CompareResult& r) {
  return "same: " + join_sorted(r.identical) + " | only a: " + join_sorted(r.only_in_a) +
         " | only b: " + join_sorted(r.only_in_b) + " | modified: " + join_sorted(r.modified) +
         " | unseen " + std::to_string(r.unseen_entries);
}

std::string compare(const std::string& a, const std::string& b, const CompareConfig& config = {}) {
  Result<CompareResult> r = compare_trees(config, a, b);
  // A failure becomes text such as "error Cancelled", so a table can hold good and failed outcomes
  // in the same column.
  if (!r) return std::string("error ") + std::string(error_name(r.error()));
  return describe(*r);
}


TEST(CompareTrees, SortsEveryFileIntoItsList) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::function<void(CompareConfig&)> configure;
    std::string expected;
    // The sides compared unless a row names others, as the rows for one folder against itself and
    // for two plain files do.
    const char* a = "a";
    const char* b = "b";
  };
  const auto none = [](CompareConfig&) {};
  const Case cases[] = {
      {"same files",
       [](const TempDir& t) {
         for (const char* side : {"a", "b"}) {
           write_file(t / side + "/x.txt", "1");
           write_file(t / side + "/sub/deep/y.txt", "22");
           write_file(t / side + "/empty", "");
         }
       },
       none, "same: \"empty\", \"sub/deep/y.txt\", \"x.txt\" | only a:  | only b:  | modified:  | unseen 0"},
      {"a folder with itself",
       [](const TempDir& t) { write_file(t / "a/x.txt", "1"); }, none,
       "same: \"x.txt\" | only a:  | only b:  | modified:  | unseen 0", "a", "a"},
      {"names differ in case only",
       [](const TempDir& t) {
         // Names are paired with their case, so two files with equal bytes still land in the two
         // "only" lists.
         write_file(t / "a/Docs/a.txt", "1");
         write_file(t / "b/docs/a.txt", "1");
       },
       none, "same:  | only a: \"Docs/a.txt\" | only b: \"docs/a.txt\" | modified:  | unseen 0"},
      {"sizes and bytes differ",
       [](const TempDir& t) {
         // `grown` differs in size already, 0 against 1 byte. `flipped` has 3 bytes on both sides,
         // so only its content can tell.
         write_file(t / "a/grown", "");
         write_file(t / "b/grown", "1");
         write_file(t / "a/flipped", "abc");
         write_file(t / "b/flipped", "abd");
       },
       none, "same:  | only a:  | only b:  | modified: \"flipped\", \"grown\" | unseen 0"},
      {"hard links are names of their own",
       [](const TempDir& t) {
         // f and g share one inode in A but are two separate files in B; both names must be
         // listed, not one per inode.
         write_file(t / "a/f", "data");
         ASSERT_EQ(::link((t / "a/f").c_str(), (t / "a/g").c_str()), 0);
         write_file(t / "b/f", "data");
         write_file(t / "b/g", "data");
       },
       none, "same: \"f\", \"g\" | only a:  | only b:  | modified:  | unseen 0"},
      {"links not followed and special files are unseen",
       [](const TempDir& t) {
         // The link and the FIFO in A make the unseen count 2. B's regular file `lnk` finds no
         // partner, since a link that is not followed is not a file in the index.
         write_file(t / "a/real", "r");
         make_link("real", t / "a/lnk");
         make_fifo(t / "a/fifo");
         write_file(t / "b/real", "r");
         write_file(t / "b/lnk", "r");
       },
       none, "same: \"real\" | only a:  | only b: \"lnk\" | modified:  | unseen 2"},
      {"links followed",
       [](const TempDir& t) {
         write_file(t / "a/real", "r");
         make_link("real", t / "a/lnk");
         write_file(t / "b/real", "r");
         write_file(t / "b/lnk", "r");
       },
       [](CompareConfig& c) { c.follow_symlinks = true; },
       "same: \"lnk\", \"real\" | only a:  | only b:  | modified:  | unseen 0"},
      {"hidden entries left out are unseen",
       [](const TempDir& t) {
         // The hidden folder counts once as unseen; the file inside it is not reached and adds
         // nothing.
         write_file(t / "a/x", "1");
         write_file(t / "a/.git/config", "c");
         write_file(t / "b/x", "1");
       },
       [](CompareConfig& c) { c.include_hidden = false; },
       "same: \"x\" | only a:  | only b:  | modified:  | unseen 1"},
      {"size bounds leave files out",
       [](const TempDir& t) {
         // With bounds of 2 and 4, the files of 1 and 5 bytes drop out on both sides without
         // counting as unseen, and the 3 bytes of `mid` stay in.
         for (const char* side : {"a", "b"}) {
           write_file(t / side + "/small", "1");
           write_file(t / side + "/big", "12345");
         }
         write_file(t / "a/mid", "123");
       },
       [](CompareConfig& c) {
         c.min_size = 2;
         c.max_size = 4;
       },
       "same:  | only a: \"mid\" | only b:  | modified:  | unseen 0"},
      {"two files",
       [](const TempDir& t) {
         // Given two files instead of folders, the pair has an empty relative name.
         write_file(t / "f1", "same");
         write_file(t / "f2", "same");
       },
       none, "same: \"\" | only a:  | only b:  | modified:  | unseen 0", "f1", "f2"},
  };
  for (const Case& c : cases) {
    TempDir t;
    c.make(t);
    CompareConfig config;
    config.threads = 3;
    c.configure(config);
    EXPECT_EQ(compare(t / c.a, t / c.b, config), c.expected) << c.name;
  }
}

TEST(CompareTrees, ResultNamesTheCanonicalFolders) {
  TempDir t;
  write_file(t / "real/x", "1");
  make_link(t / "real", t / "via");
  // A trailing slash, a link and a ".." all lead to the same folder, so the result must name the
  // resolved path on both sides.
  Result<CompareResult> r = compare_trees({}, t / "via/", t / "real/../real");
  ASSERT_TRUE(r) << error_name(r.error());
  EXPECT_EQ(r->folder_a, t / "real");
  EXPECT_EQ(r->folder_b, t / "real");
  EXPECT_EQ(describe(*r), "same: \"x\" | only a:  | only b:  | modified:  | unseen 0");
}

TEST(CompareTrees, BadFoldersAndCancelFailTheComparison) {
  TempDir t;
  write_file(t / "a/x", "1");
  make_fifo(t / "fifo");
  const std::string a = t / "a";
  // The long path comes to 8191 bytes whatever the length of the temporary folder. The one with a
  // NUL would be cut to the existing folder `a` if it reached the system as a C string, so an
  // error proves that it was not.
  struct Case {
    std::string a, b;
    bool cancel;
    const char* expected;
  } cases[] = {
      {t / "missing", a, false, "error StatFailed"},
      {a, t / "missing", false, "error StatFailed"},
      {a + "/" + std::string(8190 - a.size(), 'x'), a, false, "error PathTooLong"},
      {t / "fifo", a, false, "error NotADirectory"},
      {a + std::string("\0/x", 3), a, false, "error StatFailed"},  // never a shorter path
      {a, a, true, "error Cancelled"},
  };
  for (const Case& c : cases) {
    ProgressBlock progress;
    // Cancelled before the start, so even a comparison of two good folders has to fail.
    progress.cancel.store(c.cancel);
    CompareConfig config;
    config.progress = &progress;
    EXPECT_EQ(compare(c.a, c.b, config), c.expected) << c.a.substr(0, 80) << " " << c.b;
  }
}

// Pairs of 10000 bytes in chunks of 4096: one equal, one differing in its first byte (its
// later chunks are skipped, uncounted), one in its last byte (every chunk read).
TEST(CompareTrees, ChunksPairsAndCountsTheBytesItRead) {
  TempDir t;
  const std::string content(10000, 'x');
  for (const char* name : {"equal", "first", "last"}) write_file(t / "a" + "/" + name, content);
  write_file(t / "b/equal", content);
  std::string first = content, last = content;
  first.front() = 'y';
  last.back() = 'y';
  write_file(t / "b/first", first);
  write_file(t / "b/last", last);
  write_file(t / "a/empty", "");
  write_file(t / "b/empty", "");

  for (const bool threads_start : {true, false}) {
#ifdef MORVAST_TEST_HOOKS
    // 0 lets every thread start; 1000 makes the starts fail, and the comparison must still finish
    // with the same lists and counts.
    test_fail_next_thread_starts(threads_start ? 0 : 1000);
#else
    if (!threads_start) continue;
#endif
    ProgressBlock progress;
    CompareConfig config;
    config.progress = &progress;
    // A single worker keeps the byte count exact: with more, a later chunk of `first` could be in
    // hand before its difference is found.
    config.threads = 1;
    config.chunk_size = 4096;
    Result<CompareResult> r = compare_trees(config, t / "a", t / "b");
    ASSERT_TRUE(r) << error_name(r.error());
    EXPECT_EQ(describe(*r),
              "same: \"empty\", \"equal\" | only a:  | only b:  | modified: \"first\", \"last\" | "
              "unseen 0")
        << threads_start;
    EXPECT_EQ(progress.phase.load(), static_cast<uint32_t>(ScanPhase::FullHash));
    EXPECT_EQ(progress.total.load(), 4u);
    EXPECT_EQ(progress.done.load(), 4u);
    // Three pairs of 2 * 10000 bytes; the empty pair adds nothing here but is one of the 4 in
    // `total`.
    EXPECT_EQ(progress.bytes_total.load(), 60000u);
    // `equal` and `last` are read to the end, 20000 bytes each for both sides, while `first` stops
    // after one chunk per side, 8192 bytes: 48192 in all.
    EXPECT_EQ(progress.bytes_done.load(), 20000u + 2 * 4096 + 20000u);
    EXPECT_EQ(progress.files_found.load(), 8u);
    // A start time left above 0 would show a worker as still busy after the run.
    for (uint32_t i = 0; i < kProgressSlots; ++i) EXPECT_EQ(progress.start_times[i].load(), 0u);
  }
#ifdef MORVAST_TEST_HOOKS
  // The setting is global, so it is cleared for the tests that follow.
  test_fail_next_thread_starts(0);
#endif
}

TEST(CompareTrees, LargeSparseFilesDifferingInTheLastByte) {
  TempDir t;
  constexpr uint64_t kSize = 200ull << 20;  // four chunks
  for (const char* side : {"a", "b"}) {
    // Sparse files read as zeros without filling the disk, so 200 MiB per file stays cheap.
    test::make_sparse_file(t / side + "/same.img", kSize);
    test::make_sparse_file(t / side + "/tail.img", kSize);
  }
  // Changes the byte at offset 209715199, so a difference is found only if the last chunk is
  // compared to its very end.
  test::write_at(t / "b/tail.img", kSize - 1, "!");
  EXPECT_EQ(compare(t / "a", t / "b"),
            "same: \"same.img\" | only a:  | only b:  | modified: \"tail.img\" | unseen 0");
}

#ifdef MORVAST_TEST_HOOKS
std::function<void()> g_between;  // what happens to the files between indexing and reading

TEST(CompareTrees, FileChangedAfterIndexingIsModified) {
  // Every row but the first changes a/f after its size and identity were recorded. Writing at
  // offset 11 adds one byte to "hello world"; the last two rows keep the bytes equal, so content
  // alone cannot decide them.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    const char* expected;
  } cases[] = {
      {"untouched", [](const TempDir&) {}, "same: \"f\""},
      {"grown", [](const TempDir& t) { test::write_at(t / "a/f", 11, "!"); }, "modified: \"f\""},
      {"removed", [](const TempDir& t) { ::unlink((t / "a/f").c_str()); }, "modified: \"f\""},
      {"swapped for a link to the indexed file",
       [](const TempDir& t) {
         ::rename((t / "a/f").c_str(), (t / "moved").c_str());
         // The link leads to the very file that was indexed. Opening a/f must not follow it, or
         // the pair would pass as the same.
         make_link(t / "moved", t / "a/f");
       },
       "modified: \"f\""},
      {"replaced by another file with equal bytes",
       [](const TempDir& t) {
         write_file(t / "a/f.new", "hello world");
         ::rename((t / "a/f.new").c_str(), (t / "a/f").c_str());
       },
       "modified: \"f\""},
  };
  // The lambda captures nothing and reads the global g_between instead, so the hook is set once
  // while each row supplies its own change.
  test_set_compare_after_index([] { g_between(); });
  const size_t fds = test::open_fd_count();
  for (const Case& c : cases) {
    TempDir t;
    write_file(t / "a/f", "hello world");
    write_file(t / "b/f", "hello world");
    // Captures the row and the temporary folder by reference; both live until compare() below has
    // returned.
    g_between = [&] { c.change(t); };
    const std::string out = compare(t / "a", t / "b");
    EXPECT_NE(out.find(c.expected), std::string::npos) << c.name << ": " << out;
    // Each way out, whether the file is missing, replaced or equal, must close what it opened.
    EXPECT_EQ(test::open_fd_count(), fds) << c.name;
  }
  test_set_compare_after_index(nullptr);
}

TEST(CompareTrees, CancelAfterIndexingFails) {
  TempDir t;
  write_file(t / "a/f", "1");
  ProgressBlock progress;
  // A static pointer carries the local block into a lambda that captures nothing; the hook is
  // taken away before the block goes out of scope.
  static ProgressBlock* s_progress;
  s_progress = &progress;
  test_set_compare_after_index([] { s_progress->cancel.store(1); });
  CompareConfig config;
  config.progress = &progress;
  EXPECT_EQ(compare(t / "a", t / "a", config), "error Cancelled");
  test_set_compare_after_index(nullptr);
}
#endif  // MORVAST_TEST_HOOKS

TEST(CompareTrees, CancelWhileComparingStopsTheWorkers) {
  TempDir t;
  constexpr uint64_t kSize = 1ull << 30;
  test::make_sparse_file(t / "a/big", kSize);
  test::make_sparse_file(t / "b/big", kSize);
  ProgressBlock progress;
  CompareConfig config;
  config.progress = &progress;
  config.threads = 1;
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    // Waits until the first chunk has been counted, so the cancel arrives during reading and not
    // during the walk. `finished` ends the wait as well; without it the join would hang if the
    // comparison stopped without reading a byte.
    while (!finished.load() && progress.bytes_done.load() == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    progress.cancel.store(1);
  });
  Result<CompareResult> r = compare_trees(config, t / "a", t / "b");
  // Set before the join, or a canceller that is still waiting would never leave its loop.
  finished.store(true);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Cancelled);
  // Chunks taken up are counted whole; the rest were never started.
  EXPECT_EQ(progress.bytes_done.load() % (2 * kCompareChunkBytes), 0u);
  EXPECT_LT(progress.bytes_done.load(), progress.bytes_total.load());
  // The worker's slot must be cleared on the way out of a cancelled run too.
  EXPECT_EQ(progress.start_times[0].load(), 0u);
}

TEST(CompareTrees, RunsOutOfMemoryCleanlyAtEveryAllocation) {
  TempDir t;
  write_file(t / "a/x", "1");
  write_file(t / "a/sub/y", "22");
  write_file(t / "a/only", "3");
  write_file(t / "b/x", "1");
  write_file(t / "b/sub/y", "2!");
  write_file(t / "b/other", "4");
  size_t fail_from = 0;
  for (;; ++fail_from) {
    // Allows fail_from blocks and refuses the rest. Each round gets one block further, until a
    // comparison needs no more than it is given; every failing allocation point is visited on the
    // way.
    test::CountingResource memory(fail_from);
    CompareConfig config;
    config.allocator = &memory;
    config.threads = 2;
    Result<CompareResult> r = compare_trees(config, t / "a", t / "b");
    if (r) {
      EXPECT_EQ(describe(*r),
                "same: \"x\" | only a: \"only\" | only b: \"other\" | modified: \"sub/y\" | "
                "unseen 0");
      break;
    }
    // An assertion that ends the test, since the loop stops only on success and another error
    // could repeat without end.
    ASSERT_EQ(r.error(), Error::OutOfMemory) << fail_from;
  }
  // Guards the test itself: a success after a handful of rounds would mean that the comparison
  // hardly used this allocator.
  EXPECT_GT(fail_from, 10u);
}

TEST(CompareTrees, UnreadableEntriesForAnUnprivilegedUser) {
  TempDir t;
  for (const char* side : {"a", "b"}) {
    write_file(t / side + "/locked", "abc");
    write_file(t / side + "/empty", "");
    write_file(t / side + "/closed/x", "x");
  }
  // Taken away on side A only, so B can still be read and the outcome shows how one unreadable
  // side is treated.
  for (const char* path : {"a/locked", "a/empty", "a/closed"}) ::chmod((t / path).c_str(), 0);
  // Runs the comparison as an unprivileged user, because root reads files whatever their mode bits
  // say. The folder's mode is restored afterwards so that its content can be removed again.
  const std::string out = test::as_nobody(t.path(), [&]() -> std::string {
    return compare(t / "a", t / "b");
  });
  ::chmod((t / "a/closed").c_str(), 0755);
  MV_SKIP_IF_ASKED(out);
  // The empty file is decided without being opened; the closed folder is not known to hold
  // less than B's, so B's file there is in no list of its own.
  EXPECT_EQ(out, "same: \"empty\" | only a:  | only b:  | modified: \"closed\", \"locked\" | unseen 1");
}

TEST(CompareTrees, FilesBeyondOneCallsPathAreCompared) {
  // Paths past the 4096 bytes one call takes: the walk reaches them relative to each folder,
  // and the comparison opens each file relative to its folder.
  TempDir t;
  // Cuts off the root and keeps the leading slash. The roots "a" and "b" are equally long, so the
  // same tail fits both sides.
  const std::string tail = test::make_deep_folder(t / "a/deep", 4300).substr((t / "a").size());
  test::make_deep_folder(t / "b/deep", 4300);
  // A folder the kernel still takes in one call, holding a file whose whole path it does not.
  const std::string near = test::make_deep_folder(t / "a/near", 3950).substr((t / "a").size());
  test::make_deep_folder(t / "b/near", 3950);
  // A folder path of about 3950 bytes, a slash and these 200 bytes come to more than 4096,
  // although folder and name each fit on their own.
  const std::string long_name(200, 'f');
  const struct {
    const char* name;
    std::string a, b;
    const char* list;
  } cases[] = {
      {"different below the deep folder", "one", "two", "modified"},
      {"equal below the deep folder", "one", "one", "same"},
  };
  // The second round writes over the files of the first, so the same paths go from modified to
  // same.
  for (const auto& c : cases) {
    for (const auto& [side, content] : {std::pair{"a", c.a}, std::pair{"b", c.b}}) {
      test::write_deep_file(t / side + tail + "/f.txt", content);
      test::write_deep_file(t / side + near + "/" + long_name, content);
    }
    // Builds the expected list in sorted order, "deep" before "near", as join_sorted gives it;
    // substr(1) drops the slash that a relative name does not have.
    std::string files = "\"";
    files += tail.substr(1);
    files += "/f.txt\", \"";
    files += near.substr(1);
    files += "/" + long_name + "\"";
    const std::string same = std::string(c.list) == "same" ? files : "";
    const std::string modified = std::string(c.list) == "modified" ? files : "";
    EXPECT_EQ(compare(t / "a", t / "b"), "same: " + same + " | only a:  | only b:  | modified: " +
                                             modified + " | unseen 0")
        << c.name;
  }
}

#ifdef MORVAST_TEST_HOOKS
// A folder named "broken" cannot be opened under a/ (under b/ it reads well); one named "cut"
// gives its first batch of entries, then fails.
std::string fd_path(int fd) {
  // Asks the kernel for the path behind a descriptor, since the calls below get just a descriptor
  // or a bare name.
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
}
int failing_openat(int dir_fd, const char* name, int flags) {
  // AT_FDCWD is ruled out first because it is no real descriptor and has no entry under
  // /proc/self/fd. The "/a" ending limits the failure to one side.
  if (std::strcmp(name, "broken") == 0 && dir_fd != AT_FDCWD && fd_path(dir_fd).ends_with("/a")) {
    errno = EIO;
    return -1;
  }
  return ::openat(dir_fd, name, flags);
}
// Walk threads may list folders at the same time, so the set of folders already served is guarded.
std::mutex g_cut_mutex;
std::set<std::string> g_cut_served;
ssize_t failing_getdents(int fd, void* buffer, size_t size) {
  const std::string path = fd_path(fd);
  if (path.ends_with("/cut")) {
    std::lock_guard lock(g_cut_mutex);
    // insert() reports false when the path is there already: the first listing call for a "cut"
    // folder goes through, the next one fails. That next call is the one that would have reported
    // the end.
    if (!g_cut_served.insert(path).second) {
      errno = EIO;
      return -1;
    }
  }
  return ::getdents64(fd, buffer, size);
}

TEST(CompareTrees, WhatAWalkCouldNotReadIsModified) {
  // Where one side cannot be read the trees are never identical: what the other side holds
  // there is not only on that side, and files listed before a listing failed are not the same.
  TempDir t;
  for (const char* side : {"a", "b"}) {
    write_file(t / side + "/same.txt", "s");
    // The content is the side's own name, so broken/x would differ if it were compared; it must
    // not appear on its own either way.
    write_file(t / side + "/broken/x", side);
    write_file(t / side + "/cut/y", "s");
  }
  write_file(t / "b/broken/only-b", "b");
  // The set outlives a test run, and a path left in it would fail at its first call.
  g_cut_served.clear();
  // Starts from the calls in use and replaces two of them. The struct is local, so the hook must
  // be reset before it goes away.
  WalkSyscalls calls = walk_syscalls();
  calls.openat = failing_openat;
  calls.getdents = failing_getdents;
  test_set_walk_syscalls(&calls);
  const std::string out = compare(t / "a", t / "b");
  test_set_walk_syscalls(nullptr);
  // The 3 unseen are a/broken, a/cut and b/cut. The folders themselves stand as modified, in place
  // of the files below them.
  EXPECT_EQ(out, "same: \"same.txt\" | only a:  | only b:  | modified: \"broken\", \"cut\" | unseen 3");
}
#endif

TEST(CompareTrees, SubfolderOnAnotherDeviceIsUnseen) {
  TempDir t;
  write_file(t / "a/same.txt", "s");
  write_file(t / "b/same.txt", "s");
  ::mkdir((t / "a/mnt").c_str(), 0755);
  const std::vector<std::array<std::string, 3>> mounts = {{"tmpfs", t / "a/mnt", "tmpfs"}};
  const std::string out = test::run_with_mounts(mounts, [&]() -> std::string {
    // Written once the tmpfs is mounted, so the file lies on the other device and not in the
    // folder underneath.
    write_file(t / "a/mnt/elsewhere.txt", "e");
    std::string text;
    // With same_volume the mount point is one unseen entry; without it the walk goes in and finds
    // a file that B does not have.
    for (const bool same_volume : {true, false}) {
      CompareConfig config;
      config.same_volume = same_volume;
      text += compare(t / "a", t / "b", config) + "\n";
    }
    return text;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out,
            "same: \"same.txt\" | only a:  | only b:  | modified:  | unseen 1\n"
            "same: \"same.txt\" | only a: \"mnt/elsewhere.txt\" | only b:  | modified:  | "
            "unseen 0\n");
}

// --- the report ---------------------------------------------------------------------------

void fill(StringList& list, std::initializer_list<std::string_view> paths) {
  // The copies come from the list's own memory resource, so they belong to the same allocator as
  // the list that holds them.
  for (std::string_view p : paths) list.push_back(*copy_bytes(list.get_allocator().resource(), p));
}

std::string report(const CompareResult& result) {
  ByteBuffer out;
  EXPECT_EQ(compare_report_json(out, result), Error::None);
  return std::string(out.view());
}

TEST(CompareReport, ExactLayout) {
  CompareResult r;
  r.folder_a = *copy_bytes(r.allocator, "/data/a \"q\"");
  r.folder_b = *copy_bytes(r.allocator, "/data/b\\");
  fill(r.identical, {"x.txt", "tab\there"});
  fill(r.only_in_b, {"bad\xC3\x28", std::string_view("c\x01", 2)});
  // The lists keep the order they were filled in, "x.txt" before the tab name: the report does not
  // sort.
  EXPECT_EQ(report(r),
            "{\n"
            "  \"folder_a\": \"/data/a \\\"q\\\"\",\n"
            "  \"folder_b\": \"/data/b\\\\\",\n"
            "  \"is_identical\": false,\n"
            "  \"summary\": {\n"
            "    \"identical_count\": 2,\n"
            "    \"only_in_a_count\": 0,\n"
            "    \"only_in_b_count\": 2,\n"
            "    \"modified_count\": 0\n"
            "  },\n"
            "  \"identical\": [\n"
            "    \"x.txt\",\n"
            "    \"tab\\there\"\n"
            "  ],\n"
            "  \"only_in_a\": [],\n"
            "  \"only_in_b\": [\n"
            "    \"bad\xC3\x28\",\n"
            "    \"c\\u0001\"\n"
            "  ],\n"
            "  \"modified\": []\n"
            "}\n");
}

TEST(CompareReport, IdenticalOnlyWithoutDifferences) {
  struct Case {
    const char* list;
    bool identical;
  } cases[] = {{"", true}, {"only_in_a", false}, {"only_in_b", false}, {"modified", false}};
  // A file in any one of the three other lists makes the trees differ, however many are the same;
  // the same file is present in every row.
  for (const Case& c : cases) {
    CompareResult r;
    fill(r.identical, {"same"});
    const std::string_view list = c.list;
    if (list == "only_in_a") fill(r.only_in_a, {"x"});
    if (list == "only_in_b") fill(r.only_in_b, {"x"});
    if (list == "modified") fill(r.modified, {"x"});
    const std::string text = report(r);
    EXPECT_NE(text.find(c.identical ? "\"is_identical\": true," : "\"is_identical\": false,"),
              std::string::npos)
        << c.list << "\n"
        << text;
  }
}

TEST(CompareReport, OfARealComparison) {
  TempDir t;
  write_file(t / "a/x", "1");
  write_file(t / "b/x", "1");
  Result<CompareResult> r = compare_trees({}, t / "a", t / "b");
  ASSERT_TRUE(r);
  EXPECT_EQ(report(*r), "{\n  \"folder_a\": \"" + t / "a" + "\",\n  \"folder_b\": \"" + t / "b" +
                            "\",\n  \"is_identical\": true,\n  \"summary\": {\n"
                            "    \"identical_count\": 1,\n    \"only_in_a_count\": 0,\n"
                            "    \"only_in_b_count\": 0,\n    \"modified_count\": 0\n  },\n"
                            "  \"identical\": [\n    \"x\"\n  ],\n  \"only_in_a\": [],\n"
                            "  \"only_in_b\": [],\n  \"modified\": []\n}\n");
}

TEST(CompareReport, RunOfAContextComparesItsFirstTwoRoots) {
  TempDir t;
  for (const char* side : {"a", "b"}) {
    write_file(t / side + "/x", "1");
    write_file(t / side + "/empty", "");  // below the context's minimum size of 1
  }
  struct Case {
    std::vector<std::string> roots;
    // The first row succeeds although its third root does not exist, so just the first two are
    // used. The second row has the missing folder among those two.
    Error error;
  } cases[] = {{{t / "a", t / "b", t / "missing"}, Error::None},
               {{t / "a", t / "missing", t / "b"}, Error::StatFailed}};
  for (const Case& c : cases) {
    ScanContext context;
    context.roots = c.roots;
    // Names the very file that the report must list as identical: these exclusions do not apply to
    // a comparison.
    context.never_scan_names = {"x"};
    context.use_default_excludes = true;
    context.settings.threads = 2;
    ByteBuffer out;
    EXPECT_EQ(run_compare_report(context, out), c.error);
    const ProgressBlock& p = context.progress_block;
    // One file per side: x counts, while `empty` falls below the minimum size. In the failing row
    // side A was already walked when the missing root was found.
    EXPECT_EQ(p.files_found.load(), c.error == Error::None ? 2u : 1u);
    if (c.error != Error::None) {
      // A failed run leaves no partial report behind, and the phase stays where the failure
      // happened.
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(p.phase.load(), static_cast<uint32_t>(ScanPhase::Walking));
      continue;
    }
    EXPECT_NE(out.view().find("\"identical\": [\n    \"x\"\n  ],\n"), std::string_view::npos)
        << out.view();
    EXPECT_EQ(p.phase.load(), static_cast<uint32_t>(ScanPhase::Done));
    // The counters are unsigned, so a sum of 0 means that each of the four was set back when the
    // run ended.
    EXPECT_EQ(p.done.load() + p.total.load() + p.bytes_done.load() + p.bytes_total.load(), 0u);
  }
}

}  // namespace
}  // namespace mv
