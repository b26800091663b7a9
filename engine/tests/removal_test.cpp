/*
 * Checks the wrappers through which files are removed and renamed. Inside the test sandbox they
 * must act like the system calls they are named after, returning 0, or -1 with errno set. In
 * builds with test hooks, a path that leads outside the sandbox must abort the process instead,
 * which is checked with death tests so that the abort happens in a child process.
 */
#include "util/removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace mv {
namespace {

using test::lexists;

TEST(Removal, WorksInsideTheSandbox) {
  test::TempDir dir;
  test::write_file(dir / "a", "1");
  test::write_file(dir / "sub/b", "2");
  test::write_file(dir / "c", "3");
  // A link that points out of the sandbox is itself inside it: removing it removes the link.
  ASSERT_EQ(symlink("/etc", (dir / "out").c_str()), 0);

  EXPECT_EQ(remove_unlink((dir / "a").c_str()), 0);
  EXPECT_EQ(remove_unlink((dir / "out").c_str()), 0);
  // The file goes first, by its name relative to the open folder, because rmdir refuses a folder
  // that is not empty.
  int fd = open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(remove_unlinkat(fd, "b", 0), 0);
  close(fd);
  EXPECT_EQ(remove_rmdir((dir / "sub").c_str()), 0);
  EXPECT_EQ(remove_rename((dir / "c").c_str(), (dir / "d").c_str()), 0);
  EXPECT_FALSE(lexists(dir / "a") || lexists(dir / "out") || lexists(dir / "sub"));
  EXPECT_TRUE(lexists(dir / "d") && lexists("/etc"));

  // errno is cleared first so that a value left by an earlier call cannot pass for this one's.
  errno = 0;
  EXPECT_EQ(remove_unlink((dir / "missing/x").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Removal, RenameWithoutReplacingLeavesAnExistingTarget) {
  test::TempDir dir;
  test::write_file(dir / "a", "1");
  test::write_file(dir / "b", "2");
  errno = 0;
  ASSERT_EQ(remove_rename_noreplace((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  // The target's old content proves that the refused rename changed nothing; the same source then
  // moves to a free name.
  EXPECT_EQ(test::read_file(dir / "b"), "2");
  EXPECT_EQ(remove_rename_noreplace((dir / "a").c_str(), (dir / "c").c_str()), 0);
  EXPECT_EQ(test::read_file(dir / "c"), "1");
  EXPECT_FALSE(lexists(dir / "a"));
}

#ifdef MORVAST_TEST_HOOKS
TEST(RemovalDeathTest, AbortsOutsideTheSandbox) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, which
  // is the dependable choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  // As text this path begins with the sandbox's own, so a plain prefix comparison would let it
  // through; the ".." parts have to be resolved.
  const std::string escape = dir.path() + "/../../../morvast-never-here";
  const std::string inside = dir / "x";
  EXPECT_DEATH(remove_unlink("/morvast-never-here/x"), "outside the test sandbox");
  EXPECT_DEATH(remove_unlink(escape.c_str()), "outside the test sandbox");
  // The sandbox folder itself counts as outside: only what lies below it may be removed.
  EXPECT_DEATH(remove_rmdir(test::sandbox_dir().c_str()), "outside the test sandbox");
  // Relative names are taken from the working folder, which is not the sandbox.
  EXPECT_DEATH(remove_unlink("morvast-never-here"), "outside the test sandbox");
  EXPECT_DEATH(remove_unlinkat(AT_FDCWD, "morvast-never-here", 0), "outside the test sandbox");
  EXPECT_DEATH(
      {
        int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        remove_unlinkat(root, "morvast-never-here", 0);
      },
      "outside the test sandbox");
  // Both ends of a rename are checked, so each of the two functions is tried once with the target
  // outside and once with the source outside.
  EXPECT_DEATH(remove_rename(inside.c_str(), "/morvast-never-here"), "outside the test sandbox");
  EXPECT_DEATH(remove_rename("/morvast-never-here", inside.c_str()), "outside the test sandbox");
  EXPECT_DEATH(remove_rename_noreplace(inside.c_str(), "/morvast-never-here"),
               "outside the test sandbox");
  EXPECT_DEATH(remove_rename_noreplace("/morvast-never-here", inside.c_str()),
               "outside the test sandbox");
}
#endif

}  // namespace
}  // namespace mv
