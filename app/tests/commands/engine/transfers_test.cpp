// What the file browser's copies and moves must never do, on real sandbox folders: remove what
// a cross-device move did not copy, act on "." or ".." or a whole mounted volume, copy without
// end, run out of descriptors or stack in a deep tree, or hand out set-user-ID programs.
// Moves between file systems use a tmpfs mounted in a child's own mount namespace, and are
// skipped where mounting is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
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

TEST(BatchCopy, EndsAtPseudoFilesAndAtFoldersReachedTwice) {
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
  // One link to a folder of the same tree, as a Python environment has, copies.
  write_file(t / "venv/lib/site.py", "site");
  make_link("lib", t / "venv/lib64");
  const Manifest before = take_manifest(t.path());

  const auto start = mv::test::process_cpu_time();
  const TransferResult copied = commands::batch_copy(std::vector<TransferPair>{
      {t / "p", t / "p-copy"}, {"/proc/self/status", t / "status"}, {t / "chain/d0", t / "c"},
      {t / "venv", t / "venv-copy"}});
  EXPECT_LT(mv::test::process_cpu_time() - start, std::chrono::seconds(2));
  ASSERT_EQ(copied.failed.size(), 3u) << failures(copied);
  EXPECT_EQ(copied.failed[0][1], t / "p/stat is a file of the proc pseudo file system and cannot be copied.");
  EXPECT_EQ(copied.failed[1][1], "/proc/self/status is a file of the proc pseudo file system and cannot be copied.");
  const std::string& twice = copied.failed[2][1];
  EXPECT_TRUE(twice.starts_with(t / "chain/d0/") &&
              twice.ends_with(" leads to a folder this copy has already entered."))
      << twice;
  EXPECT_FALSE(lexists(t / "status"));
  EXPECT_EQ(read_file(t / "venv-copy/lib64/site.py"), "site");
  EXPECT_EQ(changed_outside(before, t.path(), {t / "p-copy", t / "c", t / "venv-copy"}), "");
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
