// What the file browser's copies and moves must never do, on real sandbox folders: remove what
// a cross-device move did not copy or what is still being written, act on "." or ".." or a
// whole mounted volume, copy without end, run out of descriptors or stack in a deep tree, hand
// out set-user-ID programs, open a private folder to others, or write out a file's holes.
// Moves between file systems use a tmpfs mounted in a child's own mount namespace, and are
// skipped where mounting is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/file_transfers.h"
#include "engine_command_support.h"
#include "file_command_support.h"
#include "util/unique_fd.h"

namespace {

using mv::UniqueFd;
using mv::commands::TransferPair;
using mv::commands::TransferResult;
using mv::test::changed_outside;
using mv::test::failures;
using mv::test::lexists;
using mv::test::make_link;
using mv::test::Manifest;
using mv::test::read_file;
using mv::test::take_manifest;
using mv::test::TempDir;
using mv::test::write_file;
namespace commands = mv::commands;

TransferResult copy(const std::string& source, const std::string& destination) {
  return commands::batch_copy(std::vector<TransferPair>{{source, destination}});
}

TransferResult move(const std::string& source, const std::string& destination) {
  return commands::batch_move(std::vector<TransferPair>{{source, destination}});
}

std::string with_tmpfs(const std::string& mount_point, const std::function<std::string()>& body) {
  return mv::test::run_with_mounts({{"none", mount_point, "tmpfs"}}, body);
}

#ifdef MORVAST_TEST_HOOKS  // the writer runs in the transfer hook of test builds
void append(const std::string& path, const std::string& text) {
  write_file(path, read_file(path) + text);
}

// A second writer works on the source between the copy and the removal: whatever it added or
// changed stays, every byte of it, and the pair says the source changed and how much of it went.
TEST(CrossDeviceMove, RemovesOnlyWhatItCopiedUnchanged) {
  TempDir t;
  static std::string base;
  base = t.path();
  write_file(t / "grown/a", "aaa");
  write_file(t / "grown/b", "bbb");
  write_file(t / "grown/sub/c", "ccc");
  write_file(t / "grown/sub/d", "ddd");
  write_file(t / "replaced/r", "rrr");
  write_file(t / "appended", "fff");
  write_file(t / "linked/h1", "hhh");
  ASSERT_EQ(link((t / "linked/h1").c_str(), (t / "linked/h2").c_str()), 0);
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);

  commands::test_set_transfer_hooks({.removal_error = [](const std::string& source) {
    if (source == base + "/grown") {
      write_file(base + "/grown/new", "new");
      write_file(base + "/grown/sub/new2", "new2");
      append(base + "/grown/a", "+more");
    } else if (source == base + "/replaced") {
      EXPECT_EQ(rename(source.c_str(), (base + "/replaced-old").c_str()), 0);
      write_file(base + "/replaced/x", "xxx");
    } else if (source == base + "/appended") {
      append(source, "+more");
    }
    return 0;
  }});
  const std::string out = with_tmpfs(t / "mnt", [&] {
    const TransferResult moved = commands::batch_move(std::vector<TransferPair>{
        {t / "grown", t / "mnt/grown"},
        {t / "replaced", t / "mnt/replaced"},
        {t / "appended", t / "mnt/appended"},
        {t / "linked", t / "mnt/linked"}});
    std::string copies;
    for (const char* copied : {"grown/a", "grown/b", "grown/sub/c", "grown/sub/d", "replaced/r",
                               "appended", "linked/h1", "linked/h2"}) {
      copies += read_file(t / "mnt/" + copied) + " ";
    }
    return failures(moved) + copies;
  });
  commands::test_set_transfer_hooks({});
  MV_SKIP_IF_ASKED(out);
  const std::string prefix = "Copied, but could not remove the original: ";
  EXPECT_EQ(out, t / "grown: " + prefix +
                     "the source changed during the move; 3 of the 6 items copied were removed "
                     "from the original\n" +
                     t / "replaced: " + prefix + "the source changed during the move\n" +
                     t / "appended: " + prefix + "the source changed during the move\n" +
                     "aaa bbb ccc ddd rrr fff hhh hhh ");
  // What the writer wrote, and what it changed, stays in the source.
  EXPECT_EQ(read_file(t / "grown/a"), "aaa+more");
  EXPECT_EQ(read_file(t / "grown/new"), "new");
  EXPECT_EQ(read_file(t / "grown/sub/new2"), "new2");
  EXPECT_FALSE(lexists(t / "grown/b") || lexists(t / "grown/sub/c") || lexists(t / "grown/sub/d"));
  EXPECT_EQ(read_file(t / "replaced-old/r"), "rrr");
  EXPECT_EQ(read_file(t / "replaced/x"), "xxx");
  EXPECT_EQ(read_file(t / "appended"), "fff+more");
  // Two names of one file both go: removing the first is no change to the second.
  EXPECT_FALSE(lexists(t / "linked"));
}
#endif  // MORVAST_TEST_HOOKS

// Sets or clears the immutable flag of `path`; false where the file system has no such flag.
bool set_immutable(const std::string& path, bool on) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The system refuses the last step: the text says so, and that the rest of the original went.
TEST(CrossDeviceMove, SaysHowMuchOfTheOriginalWentWhenTheSystemStopsIt) {
  TempDir t;
  write_file(t / "holder/stuck/a", "a");
  write_file(t / "holder/stuck/b", "b");
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  // Nothing can leave a folder that cannot change.
  if (!set_immutable(t / "holder", true)) GTEST_SKIP() << "needs root and a file system with the immutable flag";
  const std::string out = with_tmpfs(t / "mnt", [&] {
    const std::string failed = failures(move(t / "holder/stuck", t / "mnt/stuck"));
    return failed + read_file(t / "mnt/stuck/a") + read_file(t / "mnt/stuck/b");
  });
  ASSERT_TRUE(set_immutable(t / "holder", false));
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "holder/stuck: Copied, but could not remove the original: Operation not "
                     "permitted (os error 1); 2 of the 3 items copied were removed from the "
                     "original\nab");
  EXPECT_TRUE(lexists(t / "holder/stuck"));
  EXPECT_FALSE(lexists(t / "holder/stuck/a") || lexists(t / "holder/stuck/b"));
}

// A program writing through a shared mapping changes none of the file's times, so no stamp
// tells that it is still at work: a file open for writing stays where it is, every value its
// writer put there with it, and the rest of the source goes.
TEST(CrossDeviceMove, LeavesAFileThatIsStillBeingWritten) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  // The source on a tmpfs too: there no write through a mapping ever touches the times.
  const std::string out = mv::test::run_with_mounts(
      {{"none", t / "src", "tmpfs"}, {"none", t / "mnt", "tmpfs"}}, [&]() -> std::string {
        write_file(t / "src/logs/done", "done");
        write_file(t / "src/single", "single");
        constexpr size_t kSlots = 1 << 16;
        constexpr size_t kBytes = kSlots * sizeof(uint64_t);
        volatile uint64_t* slots = nullptr;
        {
          UniqueFd fd(open((t / "src/logs/counter").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
          if (!fd.valid() || ftruncate(fd.get(), kBytes) != 0) return "cannot make the counter";
          void* map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
          if (map == MAP_FAILED) return "cannot map the counter";
          slots = static_cast<volatile uint64_t*>(map);
        }  // the mapping alone keeps the file open for writing
        UniqueFd held(open((t / "src/single").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        std::atomic<bool> moved{false};
        std::atomic<uint64_t> last{0};
        std::thread writer([&] {
          int after = 0;
          for (uint64_t i = 1; i < kSlots && after < 20; ++i) {
            slots[i] = i;
            last = i;
            if (moved) ++after;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        });
        while (last < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const TransferResult result = commands::batch_move(std::vector<TransferPair>{
            {t / "src/logs", t / "mnt/logs"}, {t / "src/single", t / "mnt/single"}});
        moved = true;
        writer.join();
        if (write(held.get(), "+more", 5) != 5) return "cannot append";
        munmap(const_cast<uint64_t*>(slots), kBytes);
        auto holds_every_value = [&](const std::string& path) {
          const std::string data = read_file(path);
          if (data.size() != kBytes) return false;
          for (uint64_t i = 1; i <= last; ++i) {
            uint64_t value;
            memcpy(&value, data.data() + i * sizeof value, sizeof value);
            if (value != i) return false;
          }
          return true;
        };
        const bool kept = holds_every_value(t / "src/logs/counter") ||
                          holds_every_value(t / "mnt/logs/counter");
        return failures(result) + (kept ? "every value kept " : "values lost ") +
               read_file(t / "src/single") + " " + std::to_string(lexists(t / "src/logs/done")) +
               " " + read_file(t / "mnt/logs/done");
      });
  MV_SKIP_IF_ASKED(out);
  const std::string prefix = "Copied, but could not remove the original: ";
  EXPECT_EQ(out, t / "src/logs: " + prefix + t / "src/logs/counter" +
                     " is open for writing by another program; 1 of the 3 items copied was "
                     "removed from the original\n" +
                     t / "src/single: " + prefix + t / "src/single" +
                     " is open for writing by another program\n" +
                     "every value kept single+more 0 done");
}

// Only a file's owner may lease it: another owner's file stays, with the system's reason,
// though the folder would let it be unlinked.
TEST(CrossDeviceMove, LeavesAFileItCannotLease) {
  TempDir t;
  write_file(t / "theirs/root-file", "root's");
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  if (geteuid() != 0 || chown((t / "theirs").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "needs root to give a folder to user 65534";
  }
  mv::test::let_nobody_reach(t / "theirs");
  const std::string out = with_tmpfs(t / "mnt", [&]() -> std::string {
    if (!mv::test::drop_privileges_to_nobody()) return "SKIP: cannot drop privileges";
    const std::string failed = failures(move(t / "theirs", t / "mnt/theirs"));
    return failed + read_file(t / "mnt/theirs/root-file");
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "theirs: Copied, but could not remove the original: Permission denied (os "
                     "error 13)\nroot's");
  EXPECT_EQ(read_file(t / "theirs/root-file"), "root's");
}

#ifdef MORVAST_TEST_HOOKS  // the opener runs in the transfer hook of test builds
// What the openers in the hooks saw; they run in the child, which reports it.
std::string g_opener_saw;

// Opens `path` for writing as another program would, without waiting for a lease to go.
void open_for_writing(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const int error = errno;
  g_opener_saw += path.substr(path.rfind('/') + 1) + ": " +
                  (fd < 0 && error == EWOULDBLOCK ? "lease broken" : "opened") + "\n";
  if (fd >= 0) close(fd);
}

// A program opening the file for writing while the removal holds its lease breaks the lease:
// that sends the holder a signal, which must not end it. Before the last check the file stays;
// just before the unlink it goes, but the pair does not say the move went well.
TEST(CrossDeviceMove, AWriteOpenDuringTheRemovalKeepsTheFileAndTheProgram) {
  TempDir t;
  write_file(t / "opened", "opened");
  write_file(t / "opened-late", "late");
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  commands::test_set_transfer_hooks(
      {.lease_held = [](const std::string& path) {
         if (path.ends_with("/opened")) open_for_writing(path);
       },
       .before_unlink = [](const std::string& path) {
         if (path.ends_with("/opened-late")) open_for_writing(path);
       }});
  const std::string out = with_tmpfs(t / "mnt", [&] {
    g_opener_saw.clear();
    const std::string failed = failures(commands::batch_move(std::vector<TransferPair>{
        {t / "opened", t / "mnt/opened"}, {t / "opened-late", t / "mnt/opened-late"}}));
    // The signal has been handled by the time the process runs on.
    return failed + g_opener_saw + read_file(t / "opened") + " " + read_file(t / "mnt/opened-late");
  });
  commands::test_set_transfer_hooks({});
  MV_SKIP_IF_ASKED(out);
  const std::string prefix = "Copied, but could not remove the original: ";
  EXPECT_EQ(out, t / "opened: " + prefix + t / "opened" + " is open for writing by another program\n" +
                     t / "opened-late: " + prefix + t / "opened-late" +
                     " is open for writing by another program; 1 of the 1 items copied was "
                     "removed from the original\n"
                     "opened: lease broken\nopened-late: lease broken\nopened late");
}

// A program that mapped the file for writing before the copy, wrote to it and went before the
// removal changed none of its times: the copy saw it open for writing, so the file stays, its
// last writes with it.
TEST(CrossDeviceMove, LeavesAFileWhoseWriterWentBeforeTheRemoval) {
  TempDir t;
  ASSERT_EQ(mkdir((t / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  static char* mapped = nullptr;
  commands::test_set_transfer_hooks({.removal_error = [](const std::string&) {
    memcpy(mapped, "last", 4);
    munmap(mapped, 4096);
    return 0;
  }});
  const std::string out = mv::test::run_with_mounts(
      {{"none", t / "src", "tmpfs"}, {"none", t / "mnt", "tmpfs"}}, [&]() -> std::string {
        {
          UniqueFd fd(open((t / "src/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
          if (!fd.valid() || ftruncate(fd.get(), 4096) != 0) return "cannot make the log";
          void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
          if (map == MAP_FAILED) return "cannot map the log";
          mapped = static_cast<char*>(map);
          memcpy(mapped, "frst", 4);
        }
        const std::string failed = failures(move(t / "src/log", t / "mnt/log"));
        return failed + read_file(t / "src/log").substr(0, 4) + " " +
               read_file(t / "mnt/log").substr(0, 4);
      });
  commands::test_set_transfer_hooks({});
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "src/log: Copied, but could not remove the original: " + t / "src/log" +
                     " is open for writing by another program\nlast frst");
}
#endif  // MORVAST_TEST_HOOKS

TEST(Transfers, RefuseDotNamesAndMovingAMountRoot) {
  TempDir t;
  write_file(t / "d/sub/f", "f");
  write_file(t / "d/g", "g");
  make_link(t / "d", t / "dirlink");
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "to").c_str(), 0755), 0);
  const Manifest before = take_manifest(t.path());
  const std::string dots = "A path ending in \".\" or \"..\" cannot be copied or moved.";
  for (const std::string& source : {t / "d/.", t / "d/sub/..", t.path() + "/d/./", t / "d/sub/../."}) {
    EXPECT_EQ(failures(copy(source, t / "to/c")), source + ": " + dots + "\n");
    EXPECT_EQ(failures(move(source, t / "to/m")), source + ": " + dots + "\n");
  }
  EXPECT_EQ(changed_outside(before, t.path(), {}), "");

  const std::string out = with_tmpfs(t / "mnt", [&] {
    write_file(t / "mnt/inside/v", "volume");
    make_link(t / "mnt", t / "mnt-link");
    const TransferResult moved = commands::batch_move(std::vector<TransferPair>{
        {t / "mnt", t / "to/volume"},
        {t.path() + "/mnt/", t / "to/volume"},
        {t / "mnt/inside/..", t / "to/volume"},
        {t / "mnt-link", t / "to/mnt-link"},
        {t / "dirlink/g", t / "mnt/g"}});
    struct stat st {};
    const bool still_link = lstat((t / "to/mnt-link").c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    return failures(moved) + read_file(t / "mnt/inside/v") + " " + read_file(t / "mnt/g") +
           (still_link ? " link" : " not a link");
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "mnt: " + t / "mnt is the root of a mounted file system and cannot be moved.\n" +
                     t.path() + "/mnt/: " + t.path() +
                     "/mnt/ is the root of a mounted file system and cannot be moved.\n" +
                     t / "mnt/inside/..: " + dots + "\n" + "volume g link");
  EXPECT_FALSE(lexists(t / "d/g")) << "an item of a folder reached through a link moves";
  EXPECT_FALSE(lexists(t / "to/volume"));
}

TEST(BatchCopy, EndsAtPseudoFilesAndAtLinksThatMultiplyTheCopy) {
  TempDir t;
  write_file(t / "p/ok", "ok");
  make_link("/proc/self/stat", t / "p/stat");
  // Each folder's links a and b lead to the next: followed every time, the copy doubles at
  // every level.
  constexpr int kLevels = 13;
  ASSERT_EQ(mkdir((t / "chain").c_str(), 0755), 0);
  for (int i = 0; i <= kLevels; ++i) {
    ASSERT_EQ(mkdir((t / "chain/d" + std::to_string(i)).c_str(), 0755), 0);
  }
  for (int i = 0; i < kLevels; ++i) {
    const std::string next = t / "chain/d" + std::to_string(i + 1);
    make_link(next, t / "chain/d" + std::to_string(i) + "/a");
    make_link(next, t / "chain/d" + std::to_string(i) + "/b");
  }
  write_file(t / "chain/d" + std::to_string(kLevels) + "/f", "f");
  constexpr size_t kDistinct = 2 * kLevels + 1;
  // Links to folders of the same tree, as releases with Python environments have, copy.
  for (const char* release : {"v1", "v2"}) {
    write_file(t / "app/" + release + "/venv/lib/site.py", release);
    make_link("lib", t / "app/" + release + "/venv/lib64");
  }
  make_link("v2", t / "app/current");
  // Many packages linking one shared folder copy too, whichever name the listing gives first.
  constexpr int kShared = 100;
  for (int i = 0; i < kShared; ++i) write_file(t / "mono/shared/f" + std::to_string(i), "s");
  ASSERT_EQ(mkdir((t / "mono/packages").c_str(), 0755), 0);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(mkdir((t / "mono/packages/p" + std::to_string(i)).c_str(), 0755), 0);
    make_link("../../shared", t / "mono/packages/p" + std::to_string(i) + "/shared");
  }
  ASSERT_EQ(mkdir((t / "lattice").c_str(), 0755), 0);
  const Manifest before = take_manifest(t.path());

  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{
      {t / "p", t / "p-copy"}, {"/proc/self/status", t / "status"}, {t / "app", t / "app-copy"},
      {t / "mono", t / "mono-copy"}});
  EXPECT_EQ(failures(copied),
            t / "p: " + t / "p/stat is a file of the proc pseudo file system and cannot be copied.\n" +
                "/proc/self/status: /proc/self/status is a file of the proc pseudo file system and "
                "cannot be copied.\n");
  EXPECT_FALSE(lexists(t / "status"));
  EXPECT_EQ(read_file(t / "app-copy/v1/venv/lib64/site.py") +
                read_file(t / "app-copy/current/venv/lib64/site.py"),
            "v1v2");
  EXPECT_EQ(read_file(t / "mono-copy/packages/p20/shared/f" + std::to_string(kShared - 1)), "s");

  // The lattice stops within a bounded multiple of its distinct entries, wherever it does; on a
  // tmpfs where it can, as its thousands of folders would take long to go on a busy disk.
  auto copy_lattice = [&] {
    const std::string failed = failures(copy(t / "chain/d0", t / "lattice/c"));
    size_t written = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(t / "lattice/c");
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      ++written;
    }
    return failed + std::to_string(written);
  };
  std::string lattice = with_tmpfs(t / "lattice", copy_lattice);
  if (lattice.starts_with("SKIP:")) {
    lattice = copy_lattice();
    mv::test::run_command("rm -rf " + mv::test::shell_quoted(t / "lattice/c"));
  }
  const std::string ending = " leads to a folder this copy has already entered.\n";
  const size_t cut = lattice.find(ending);
  ASSERT_NE(cut, std::string::npos) << lattice;
  EXPECT_TRUE(lattice.starts_with(t / "chain/d0: " + t / "chain/d0/")) << lattice;
  EXPECT_LE(std::stoul(lattice.substr(cut + ending.size())), 8 * kDistinct + 10'000 + 100);
  EXPECT_EQ(changed_outside(before, t.path(), {t / "p-copy", t / "app-copy", t / "mono-copy"}), "");
}

// A chain of `depth` folders named "d" below the new folder `top`, a file "leaf" at its end;
// made and read a level at a time, the paths being longer than the system takes.
void make_chain(const std::string& top, int depth) {
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  UniqueFd folder(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(folder.get(), "d", 0755), 0);
    folder = UniqueFd(openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
  }
  UniqueFd leaf(openat(folder.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_EQ(write(leaf.get(), "deep", 4), 4);
}

// "{depth} {leaf's content}" of a chain, or what is missing.
std::string read_chain(const std::string& top) {
  UniqueFd folder(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return "no chain";
  int depth = 0;
  while (true) {
    UniqueFd next(openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) break;
    folder = std::move(next);
    ++depth;
  }
  UniqueFd leaf(openat(folder.get(), "leaf", O_RDONLY | O_CLOEXEC));
  char buf[16] = {};
  const ssize_t n = leaf.valid() ? read(leaf.get(), buf, sizeof buf) : -1;
  return std::to_string(depth) + " " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "no leaf");
}

// Paths far longer than the system takes, with far fewer descriptors than levels.
TEST(Transfers, CopyAndMoveDeepTreesWithFewDescriptors) {
  TempDir t;
  constexpr int kDepth = 2500;
  // The removal guard of test builds names folders by path, which stops at PATH_MAX: a moved
  // tree stays within it, at two descriptors a level still far beyond the limit set here.
  constexpr int kMoveDepth = 200;
  make_chain(t / "deep", kDepth);
  make_chain(t / "shallower", kMoveDepth);
  // Folders reached through links have no way back through "..": each is opened again by name.
  constexpr int kLinked = 40;
  for (int i = 0; i <= kLinked; ++i) write_file(t / "linked/c" + std::to_string(i) + "/f", std::to_string(i));
  for (int i = 0; i < kLinked; ++i) {
    make_link(t / "linked/c" + std::to_string(i + 1), t / "linked/c" + std::to_string(i) + "/next");
  }
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  auto with_few_descriptors = [](const std::function<std::string()>& body) {
    const struct rlimit few = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("setrlimit failed");
    return body();
  };
  const std::string copied = mv::test::run_in_child([&] {
    return with_few_descriptors([&] {
      std::string out = failures(commands::batch_copy(std::vector<TransferPair>{
          {t / "deep", t / "deep-copy"}, {t / "linked/c0", t / "linked-copy"}}));
      out += read_chain(t / "deep-copy");
      std::string level = t / "linked-copy";
      for (int i = 0; i <= kLinked; ++i, level += "/next") {
        out += ' ';
        out += read_file(level + "/f");
      }
      return out;
    });
  });
  std::string linked_levels;
  for (int i = 0; i <= kLinked; ++i) {
    linked_levels += ' ';
    linked_levels += std::to_string(i);
  }
  EXPECT_EQ(copied, std::to_string(kDepth) + " deep" + linked_levels);
  const std::string moved = with_tmpfs(t / "mnt", [&] {
    return with_few_descriptors([&] {
      const std::string failed = failures(move(t / "shallower", t / "mnt/deep"));
      return failed + read_chain(t / "mnt/deep") + " " + std::to_string(lexists(t / "shallower"));
    });
  });
  // Paths this long are beyond the clean-up of the fixture.
  mv::test::run_command("rm -rf " + mv::test::shell_quoted(t / "deep") + " " +
                        mv::test::shell_quoted(t / "deep-copy"));
  MV_SKIP_IF_ASKED(moved);
  EXPECT_EQ(moved, std::to_string(kMoveDepth) + " deep 0");
}

// The owner of a copy is whoever makes it: set-user-ID and set-group-ID go unless the copy has
// the source's owner and group. Run as root, the one user who can give files away.
TEST(Transfers, DropSetIdBitsWhenTheOwnerIsNotKept) {
  TempDir t;
  const uid_t me = geteuid();
  const gid_t my_group = getegid();
  auto set_id_file = [&](const std::string& path, uid_t uid, gid_t gid) {
    write_file(path, "#!/bin/sh\n");
    return chown(path.c_str(), uid, gid) == 0 && chmod(path.c_str(), 06755) == 0;
  };
  if (!set_id_file(t / "theirs", 65534, 65534) || !set_id_file(t / "moved", 65534, 65534) ||
      !set_id_file(t / "renamed", 65534, 65534) || !set_id_file(t / "group", me, 65534) ||
      !set_id_file(t / "mine", me, my_group)) {
    GTEST_SKIP() << "needs root to give files to user 65534";
  }
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) + ":" +
                                               std::to_string(st.st_uid)
                                         : std::string("missing");
  };
  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{
      {t / "theirs", t / "theirs-copy"}, {t / "group", t / "group-copy"}, {t / "mine", t / "mine-copy"}});
  EXPECT_EQ(failures(copied), "");
  const std::string me_text = std::to_string(me);
  EXPECT_EQ(mode_of(t / "theirs-copy"), std::to_string(0755) + ":" + me_text);
  EXPECT_EQ(mode_of(t / "group-copy"), std::to_string(04755) + ":" + me_text);
  EXPECT_EQ(mode_of(t / "mine-copy"), std::to_string(06755) + ":" + me_text);
  // Within one file system the item itself moves, owner and bits and all.
  EXPECT_EQ(failures(move(t / "renamed", t / "renamed-to")), "");
  EXPECT_EQ(mode_of(t / "renamed-to"), std::to_string(06755) + ":65534");

  const std::string out = with_tmpfs(t / "mnt", [&] {
    const std::string failed = failures(move(t / "moved", t / "mnt/moved"));
    return failed + mode_of(t / "mnt/moved");
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, std::to_string(0755) + ":" + me_text);
}

// A copied folder is private while it is filled, then has its source's bits less the set-id
// bits, within the umask: a private folder stays private, and a read-only one still copies for
// a user whom no permission lets past.
TEST(BatchCopy, GivesEachFolderItsSourcesBitsOnceFilled) {
  TempDir t;
  const struct {
    const char* name;
    mode_t source, copy;
  } cases[] = {
      {"open", 0755, 0750},     {"private", 0700, 0700}, {"read-only", 0555, 0550},
      {"set-gid", 02775, 0750}, {"set-uid", 04750, 0750}, {"sticky", 01777, 01750},
  };
  ASSERT_EQ(mkdir((t / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "out").c_str(), 0755), 0);
  for (const auto& c : cases) write_file(t / "src/" + c.name + "/inner/f", c.name);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the fixture to user 65534";
  mv::test::run_command("chown -R 65534:65534 " + mv::test::shell_quoted(t / "src") + " " +
                        mv::test::shell_quoted(t / "out"));
  // Inner folders are private too: the whole tree must be copied before any gets its bits.
  for (const auto& c : cases) {
    ASSERT_EQ(chmod((t / "src/" + c.name + "/inner").c_str(), 0700), 0);
    ASSERT_EQ(chmod((t / "src/" + c.name).c_str(), c.source), 0);
  }
  // A folder made in a set-group-ID folder takes its group and the bit with it, as any new
  // folder there would.
  ASSERT_EQ(mkdir((t / "shared").c_str(), 0755), 0);
  ASSERT_EQ(chown((t / "shared").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((t / "shared").c_str(), 02775), 0);
  const std::string out = mv::test::as_nobody(t.path(), [&] {
    umask(027);
    std::vector<TransferPair> pairs;
    for (const auto& c : cases) pairs.push_back({t / "src/" + c.name, t / "out/" + c.name});
    pairs.push_back({t / "src/open", t / "shared/open"});
    std::string report = failures(commands::batch_copy(pairs));
    struct stat in_shared {};
    lstat((t / "shared/open").c_str(), &in_shared);
    report += "in shared " + std::to_string(in_shared.st_mode & 07777) + "\n";
    for (const auto& c : cases) {
      struct stat top {}, inner {};
      lstat((t / "out/" + c.name).c_str(), &top);
      lstat((t / "out/" + c.name + "/inner").c_str(), &inner);
      char line[128];
      snprintf(line, sizeof line, "%s %o %o %s\n", c.name, top.st_mode & 07777,
               inner.st_mode & 07777, read_file(t / "out/" + c.name + "/inner/f").c_str());
      report += line;
    }
    return report;
  });
  MV_SKIP_IF_ASKED(out);
  std::string expected = "in shared " + std::to_string(02750) + "\n";
  for (const auto& c : cases) {
    char line[128];
    snprintf(line, sizeof line, "%s %o 700 %s\n", c.name, c.copy, c.name);
    expected += line;
  }
  EXPECT_EQ(out, expected);
}

// A pair that fails part way leaves what it copied private: no folder got its bits.
TEST(BatchCopy, LeavesAPartialCopyPrivate) {
  TempDir t;
  write_file(t / "partial/sub/a", "a");
  make_link(t / "missing", t / "partial/sub/dangling");
  ASSERT_EQ(chmod((t / "partial").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "partial/sub").c_str(), 0755), 0);
  const std::string failed = failures(copy(t / "partial", t / "copy"));
  auto bits = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777) : "missing";
  };
  EXPECT_EQ(failed + bits(t / "copy") + " " + bits(t / "copy/sub"),
            t / "partial: No such file or directory (os error 2)\n" + std::to_string(0700) + " " +
                std::to_string(0700));
}

// "{size} {whether below 1 MiB is allocated} {the 4 bytes at each of `offsets`, nothing for a
// hole}" of a file.
std::string sparse_report(const std::string& path, const std::vector<off_t>& offsets) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return "missing";
  std::string out = std::to_string(st.st_size);
  out += st.st_blocks * 512 < (1 << 20) ? " small" : " full";
  for (off_t offset : offsets) {
    char buf[4] = {};
    const ssize_t n = pread(fd.get(), buf, sizeof buf, offset);
    out += ' ';
    if (n > 0 && buf[0] != '\0') out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A sparse file of 1 GiB fits a 64 MiB volume: only its data is written, its holes stay holes,
// at the end of the file too, however little data there is.
TEST(Transfers, CopyOnlyTheDataOfASparseFile) {
  TempDir t;
  constexpr off_t kSize = off_t{1} << 30;
  const struct {
    const char* name;
    bool move;
    std::vector<off_t> data;
  } cases[] = {
      {"copied", false, {0, kSize / 2, kSize - 4}},
      {"moved", true, {0, kSize / 2, kSize - 4}},
      {"copied-hole-at-end", false, {0, kSize / 2}},
      {"moved-nothing-allocated", true, {}},
  };
  const std::vector<off_t> offsets = {0, kSize / 2, kSize - 4};
  for (const auto& c : cases) {
    UniqueFd fd(open((t / c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ftruncate(fd.get(), kSize), 0);
    for (off_t offset : c.data) ASSERT_EQ(pwrite(fd.get(), "data", 4, offset), 4);
  }
  ASSERT_EQ(mkdir((t / "small").c_str(), 0755), 0);
  const std::string out = mv::test::run_with_mounts({}, [&]() -> std::string {
    if (mount("none", (t / "small").c_str(), "tmpfs", 0, "size=64m") != 0) {
      return "SKIP: mount refused: " + std::string(strerror(errno));
    }
    std::string report;
    for (const auto& c : cases) {
      const std::string to = t / "small/" + c.name;
      report += failures(c.move ? move(t / c.name, to) : copy(t / c.name, to));
      report += sparse_report(to, offsets) + " " + std::to_string(lexists(t / c.name)) + "\n";
    }
    return report;
  });
  MV_SKIP_IF_ASKED(out);
  std::string expected;
  for (const auto& c : cases) {
    expected += std::to_string(kSize) + " small";
    for (off_t offset : offsets) {
      expected += std::find(c.data.begin(), c.data.end(), offset) != c.data.end() ? " data" : " ";
    }
    expected += c.move ? " 0\n" : " 1\n";
  }
  EXPECT_EQ(out, expected);
}

#ifdef MORVAST_TEST_HOOKS  // the short kernel copy is the transfer hook of test builds
// Some file systems end a kernel copy early, inside the file's data: the rest is copied by
// hand, never left as zeros for a move to take for the file and remove the source.
TEST(Transfers, FinishACopyTheKernelEndsEarly) {
  TempDir t;
  const std::string data = std::string(4096, 'a') + std::string(4096, 'b') + "end";
  write_file(t / "copied", data);
  write_file(t / "moved", data);
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  // The first call of each copy copies one block, the next one says the file ends there.
  static bool first = true;
  commands::test_set_transfer_hooks(
      {.copy_range = [](int in, off_t* in_at, int out, off_t* out_at, size_t length) -> ssize_t {
        if (!std::exchange(first, false)) return 0;
        char block[4096];
        const ssize_t n = pread(in, block, std::min(length, sizeof block), *in_at);
        if (n <= 0 || pwrite(out, block, static_cast<size_t>(n), *out_at) != n) return -1;
        *in_at += n;
        *out_at += n;
        return n;
      }});
  const std::string out = with_tmpfs(t / "mnt", [&] {
    first = true;
    std::string failed = failures(copy(t / "copied", t / "mnt/copied"));
    first = true;
    failed += failures(move(t / "moved", t / "mnt/moved"));
    return failed + std::to_string(read_file(t / "mnt/copied") == data) +
           std::to_string(read_file(t / "mnt/moved") == data) +
           std::to_string(lexists(t / "moved"));
  });
  commands::test_set_transfer_hooks({});
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "110");
}
#endif  // MORVAST_TEST_HOOKS

// A move keeps two names of one file, both within what it moves, as one file; a copy makes two.
// A name reached through a link is a file of its own either way.
TEST(Transfers, AMoveKeepsHardLinksAndACopyMakesSeparateFiles) {
  TempDir t;
  for (const char* top : {"moved", "copied"}) {
    write_file(t / top + "/h1", "shared");
    ASSERT_EQ(mkdir((t / top + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(link((t / top + "/h1").c_str(), (t / top + "/sub/h2").c_str()), 0);
    make_link("h1", t / top + "/l");
  }
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  auto names_of_one_file = [](const std::string& top) {
    struct stat h1 {}, h2 {}, l {};
    if (lstat((top + "/h1").c_str(), &h1) != 0 || lstat((top + "/sub/h2").c_str(), &h2) != 0 ||
        lstat((top + "/l").c_str(), &l) != 0) {
      return std::string("missing");
    }
    return std::string(h1.st_ino == h2.st_ino ? "h1=h2" : "h1!=h2") +
           (l.st_ino == h1.st_ino || !S_ISREG(l.st_mode) ? " l=h1" : " l!=h1") + " " +
           std::to_string(h1.st_nlink);
  };
  const std::string out = with_tmpfs(t / "mnt", [&] {
    const std::string failed = failures(move(t / "moved", t / "mnt/moved")) +
                               failures(copy(t / "copied", t / "mnt/copied"));
    return failed + names_of_one_file(t / "mnt/moved") + ", " +
           names_of_one_file(t / "mnt/copied") + ", " + read_file(t / "mnt/moved/sub/h2") + " " +
           std::to_string(lexists(t / "moved"));
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "h1=h2 l!=h1 2, h1!=h2 l!=h1 1, shared 0");
}

#ifdef MORVAST_TEST_HOOKS  // the writer runs in the transfer hook of test builds
// A file written to after one of its names was copied is no longer what that copy holds: its
// other name is copied anew, not made a name of the old copy, and the source stays.
TEST(CrossDeviceMove, CopiesAnotherNameOfAFileWrittenMeanwhileAnew) {
  TempDir t;
  static std::string written;
  written = t / "moved/h1";
  write_file(written, "old");
  ASSERT_EQ(mkdir((t / "moved/sub").c_str(), 0755), 0);
  ASSERT_EQ(link(written.c_str(), (t / "moved/sub/h2").c_str()), 0);
  ASSERT_EQ(mkdir((t / "mnt").c_str(), 0755), 0);
  // Copies the first name's data as the kernel would, then writes to the file.
  commands::test_set_transfer_hooks(
      {.copy_range = [](int in, off_t* in_at, int out, off_t* out_at, size_t length) -> ssize_t {
        char buf[64];
        const ssize_t n = pread(in, buf, std::min(length, sizeof buf), *in_at);
        if (n <= 0 || pwrite(out, buf, static_cast<size_t>(n), *out_at) != n) return n;
        *in_at += n;
        *out_at += n;
        // Shorter, so that it changes the size: times may not move within a clock tick.
        if (read_file(written) == "old") write_file(written, "ne");
        return n;
      }});
  const std::string out = with_tmpfs(t / "mnt", [&] {
    const std::string failed = failures(move(t / "moved", t / "mnt/moved"));
    std::vector<std::string> copies = {read_file(t / "mnt/moved/h1"), read_file(t / "mnt/moved/sub/h2")};
    std::sort(copies.begin(), copies.end());
    return failed + copies[0] + " " + copies[1];
  });
  commands::test_set_transfer_hooks({});
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, t / "moved: Copied, but could not remove the original: the source changed during the "
                     "move\nne old");
  EXPECT_EQ(read_file(t / "moved/sub/h2"), "ne");
}
#endif  // MORVAST_TEST_HOOKS

// The removal guard of test builds lets an empty path through to the call, which refuses it.
TEST(BatchMove, AnEmptyDestinationFailsAsTheSystemSays) {
  TempDir t;
  write_file(t / "f", "f");
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working folder lies outside the sandbox, as a guard that took "" for it would see.
  ASSERT_EQ(chdir("/"), 0);
  const TransferResult moved = move(t / "f", "");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(failures(moved), t / "f: No such file or directory (os error 2)\n");
  EXPECT_EQ(read_file(t / "f"), "f");
}

}  // namespace
