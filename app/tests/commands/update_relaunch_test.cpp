// The updated AppImage's environment and working folder.
#include "commands/update_relaunch.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace mv::commands {
namespace {

// Each case holds a single variable, so a result is either one entry or none. List pieces inside
// the mount folder go, and a variable left with no pieces goes with them. Empty pieces vanish only
// when a list is rewritten: the PATH case loses its "::", while "SPLIT=a::b" comes back byte for
// byte.
TEST(RelaunchEnvironment, OnlyValuesReachingIntoTheMountFolderChange) {
  // Matching has to stop at a path component: "/tmp/.mount_ab12x" shares this prefix but is
  // another folder, and "tmp/.mount_ab12/bin" without its leading slash is not inside it either.
  const std::string appdir = "/tmp/.mount_ab12";
  const struct {
    std::string before;
    std::optional<std::string> after;  // none: removed
  } cases[] = {
      {"PATH=/tmp/.mount_ab12/usr/bin:/usr/bin::/bin", "PATH=/usr/bin:/bin"},
      {"LD_LIBRARY_PATH=/tmp/.mount_ab12/usr/lib", std::nullopt},
      {"APPDIR=/tmp/.mount_ab12", std::nullopt},
      {"XDG_DATA_DIRS=/tmp/.mount_ab12//usr/share::/usr/share", "XDG_DATA_DIRS=/usr/share"},
      {"PYTHONPATH=/tmp/.mount_ab12/./lib:/opt", "PYTHONPATH=/opt"},
      {"OTHER=/tmp/.mount_ab12x", "OTHER=/tmp/.mount_ab12x"},
      {"OTHER2=/tmp/.mount_ab12x:/tmp/.mount_ab12", "OTHER2=/tmp/.mount_ab12x"},
      {"DISPLAY=:0", "DISPLAY=:0"},
      {"SPLIT=a::b", "SPLIT=a::b"},
      {"EMPTY=", "EMPTY="},
      {"BYTES=caf\xe9:\xff", "BYTES=caf\xe9:\xff"},
      {"MIXED=\xff:/tmp/.mount_ab12/bin", "MIXED=\xff"},
      {"RELATIVE=tmp/.mount_ab12/bin", "RELATIVE=tmp/.mount_ab12/bin"},
      // ld.so splits LD_PRELOAD at blanks too; other lists keep their blanks.
      {"LD_PRELOAD=/usr/lib/a.so /tmp/.mount_ab12/lib/hook.so", "LD_PRELOAD=/usr/lib/a.so"},
      {"LD_PRELOAD=/tmp/.mount_ab12/a.so\t/tmp/.mount_ab12/b.so", std::nullopt},
      {"LD_PRELOAD=/usr/lib/a.so  /usr/lib/b.so:/tmp/.mount_ab12/c.so",
       "LD_PRELOAD=/usr/lib/a.so:/usr/lib/b.so"},
      {"LD_PRELOAD=/usr/lib/a.so /usr/lib/b.so", "LD_PRELOAD=/usr/lib/a.so /usr/lib/b.so"},
      {"PATH=/opt/my tools/bin:/tmp/.mount_ab12/usr/bin", "PATH=/opt/my tools/bin"},
      // ld.so splits LD_LIBRARY_PATH at ";" too; nothing else does.
      {"LD_LIBRARY_PATH=/usr/lib;/tmp/.mount_ab12/usr/lib", "LD_LIBRARY_PATH=/usr/lib"},
      {"LD_LIBRARY_PATH=/tmp/.mount_ab12/a;/opt/lib", "LD_LIBRARY_PATH=/opt/lib"},
      {"LD_LIBRARY_PATH=/usr/lib;/opt/lib", "LD_LIBRARY_PATH=/usr/lib;/opt/lib"},
      {"PATH=/usr/bin;/tmp/.mount_ab12/usr/bin", "PATH=/usr/bin;/tmp/.mount_ab12/usr/bin"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> after = relaunch_environment({c.before}, appdir);
    if (c.after) {
      EXPECT_EQ(after, std::vector<std::string>{*c.after}) << c.before;
    } else {
      // Removal means the entry is absent from the result, not kept as "NAME=" with an empty
      // value.
      EXPECT_TRUE(after.empty()) << c.before;
    }
  }
  // A trailing slash on APPDIR names the same folder.
  EXPECT_EQ(relaunch_environment({"P=/tmp/.mount_ab12/bin:/bin"}, "/tmp/.mount_ab12/"),
            std::vector<std::string>{"P=/bin"});
}

TEST(RelaunchFolder, OwdWhenItIsAFolderElseTheImagesFolder) {
  mv::test::TempDir dir;
  // The image must exist as a regular file, because one check below passes it as the folder
  // itself.
  mv::test::write_file(dir / "images/morvast.AppImage", "");
  const std::string image = dir / "images/morvast.AppImage";
  EXPECT_EQ(relaunch_folder(dir.path(), image), dir.path());
  // Nothing creates "deleted", so this covers a starting folder that is gone by the time of the
  // relaunch.
  EXPECT_EQ(relaunch_folder(dir / "deleted", image), dir / "images");
  EXPECT_EQ(relaunch_folder(image, image), dir / "images");  // a file is no folder
  EXPECT_EQ(relaunch_folder(std::nullopt, image), dir / "images");
  EXPECT_EQ(relaunch_folder(std::nullopt, "/morvast.AppImage"), "/");
  // A bare file name has no parent part, and the expected answer is then the root rather than an
  // empty path.
  EXPECT_EQ(relaunch_folder(std::nullopt, "morvast.AppImage"), "/");
}

}  // namespace
}  // namespace mv::commands
