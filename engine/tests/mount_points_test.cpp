#include "util/mount_points.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace mv {
namespace {

TEST(MountPoints, ReadsTheFifthFieldWithItsEscapesDecoded) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /media/my\\040disk rw - vfat /dev/sdb1 rw\n"
      "41 22 0:36 / /a\\011b\\134c\\012d rw - tmpfs tmpfs rw\n"
      "42 22 0:37 / /odd\\04 rw - tmpfs tmpfs rw\n"
      "43 22 0:38\n"
      "\n"
      "44 22 0:39 / /last rw - tmpfs tmpfs rw";
  EXPECT_EQ(parse_mount_points(text),
            (std::vector<std::string>{"/", "/media/my disk", "/a\tb\\c\nd", "/odd\\04", "/last"}));
  EXPECT_TRUE(parse_mount_points("").empty());
}

TEST(MountPoints, TheRootOfThisProcessIsAlwaysListed) {
  CurrentMounts mounts;
  EXPECT_TRUE(mounts.at_or_below("/"));
  EXPECT_FALSE(mounts.at_or_below("/no-such-folder/below"));
}

// A job keeps one list for its whole run; a volume another thread mounts or unmounts meanwhile
// must count from the next question on.
TEST(MountPoints, AMountMadeOrRemovedSinceTheLastReadIsSeen) {
  test::TempDir t;
  const std::string m = t / "in/m";
  std::filesystem::create_directories(m);
  const std::string out = test::run_with_mounts({}, [&]() -> std::string {
    CurrentMounts mounts;
    std::string seen;
    const auto look = [&] { seen += mounts.at_or_below(t / "in") ? "held " : "free "; };
    look();
    look();
    if (std::string refused = test::mount_tmpfs_from_other_thread(m); !refused.empty()) {
      return refused;
    }
    look();
    look();
    std::thread([&] { ::umount2(m.c_str(), MNT_DETACH); }).join();
    look();
    return seen;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "free free held held free ");
}

#ifdef MORVAST_TEST_HOOKS
std::string g_mount_at;
std::string g_mount_refused;
bool g_mounted = false;
void mount_once_after_read() {
  if (g_mounted) return;
  g_mounted = true;
  g_mount_refused = test::mount_tmpfs_from_other_thread(g_mount_at);
}

// A change while the list is read may be missing from what was read: the answer must not be
// one that is already out of date.
TEST(MountPoints, AMountMadeWhileTheListIsReadIsSeenAtOnce) {
  test::TempDir t;
  g_mount_at = t / "in/m";
  std::filesystem::create_directories(g_mount_at);
  const std::string out = test::run_with_mounts({}, [&]() -> std::string {
    CurrentMounts mounts;
    test_set_after_mountinfo_read(mount_once_after_read);
    const bool held = mounts.at_or_below(t / "in");
    test_set_after_mountinfo_read(nullptr);
    if (!g_mount_refused.empty()) return g_mount_refused;
    return held ? "held" : "free";
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "held");
}
#endif

}  // namespace
}  // namespace mv
