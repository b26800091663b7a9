// Moving items to the desktop Trash, in the sandbox's own Trash folder.
#include "webview/trash.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webview/trash_record.h"
#include "webview_test_support.h"

namespace {

using mv::test::TempDir;
using mv::test::find_trashed;
using mv::test::trash_dir;
using mv::test::lexists;
using mv::test::write_file;
using mv::webview::trash_paths;

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(TrashPaths, FolderGoesWithItsContentAndInformation) {
  TempDir t;
  write_file(t / "album one/a%b.jpg", "a");
  const std::string original = real(t.path()) + "/album one";
  ASSERT_TRUE(trash_paths(std::vector<std::string>{t / "album one/"}).ok());

  EXPECT_FALSE(lexists(original));
  auto trashed = find_trashed(original);
  ASSERT_TRUE(trashed) << "no .trashinfo records " << original;
  EXPECT_TRUE(trashed->info.starts_with("[Trash Info]\n"));
  EXPECT_NE(trashed->info.find("\nDeletionDate="), std::string::npos) << trashed->info;
  EXPECT_EQ(mv::test::read_file(trash_dir() + "/files/" + trashed->name + "/a%b.jpg"), "a");
}

TEST(TrashPaths, RelativePathIsTakenFromTheWorkingFolder) {
  TempDir t;
  write_file(t / "work/notes.txt", "n");
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir((t / "work").c_str()), 0);
  auto moved = trash_paths(std::vector<std::string>{"notes.txt"});
  ASSERT_EQ(chdir(old), 0);

  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_TRUE(find_trashed(real(t / "work") + "/notes.txt"));
}

TEST(TrashPaths, LinkGoesAsTheLinkAndALinkedParentIsResolved) {
  TempDir t;
  write_file(t / "target/kept.txt", "k");
  ASSERT_EQ(symlink("target", (t / "link").c_str()), 0);
  ASSERT_EQ(symlink("target", (t / "via").c_str()), 0);
  write_file(t / "target/inner.txt", "i");
  ASSERT_TRUE(trash_paths(std::vector<std::string>{t / "link", t / "via/inner.txt"}).ok());

  EXPECT_FALSE(lexists(t / "link"));
  EXPECT_EQ(mv::test::read_file(t / "target/kept.txt"), "k");
  auto link = find_trashed(real(t.path()) + "/link");
  ASSERT_TRUE(link);
  struct stat st;
  ASSERT_EQ(lstat((trash_dir() + "/files/" + link->name).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Recorded under the folder it really is in, not the link it was named through.
  EXPECT_TRUE(find_trashed(real(t / "target") + "/inner.txt"));
  EXPECT_FALSE(lexists(t / "target/inner.txt"));
}

TEST(TrashPaths, UnusablePathFailsBeforeAnythingMoves) {
  TempDir t;
  write_file(t / "first.txt", "1");
  write_file(t / "dir/file.txt", "f");
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {t / "dir/.", "\".\" or \"..\""},
      {t / "dir/..", "\".\" or \"..\""},
      {t / "dir/../", "\".\" or \"..\""},
      {".", "\".\" or \"..\""},
      {t / "missing/child", "cannot resolve the folder of"},
      {t / "dir/file.txt/child", "cannot resolve the folder of"},
      {"", "empty"},
      {"/", "root"},
  };
  for (const auto& c : cases) {
    auto moved = trash_paths(std::vector<std::string>{t / "first.txt", c.path});
    ASSERT_FALSE(moved.ok()) << c.path;
    EXPECT_NE(moved.error().find(c.says), std::string::npos) << c.path << ": " << moved.error();
    EXPECT_TRUE(lexists(t / "first.txt")) << c.path;
    EXPECT_TRUE(lexists(t / "dir/file.txt")) << c.path;
  }
}

TEST(TrashPaths, StopsAtTheFirstItemTheTrashRefuses) {
  TempDir t;
  write_file(t / "a.txt", "a");
  write_file(t / "b.txt", "b");
  auto moved = trash_paths(std::vector<std::string>{t / "a.txt", t / "gone.txt", t / "b.txt"});
  ASSERT_FALSE(moved.ok());
  EXPECT_NE(moved.error().find("cannot move `" + real(t.path()) + "/gone.txt` to the Trash: "),
            std::string::npos)
      << moved.error();
  EXPECT_FALSE(lexists(t / "a.txt"));
  EXPECT_TRUE(lexists(t / "b.txt"));
}

// Each caller may have checked its folders long before: the check right before the move is
// what keeps a volume mounted since out of the Trash.
TEST(TrashPaths, RefusesAFolderThatHoldsAMountedVolume) {
  TempDir t;
  write_file(t / "plain/p.txt", "p");
  write_file(t / "vol/m/.keep", "k");
  const std::string out = mv::test::run_with_mounts({{"tmpfs", t / "vol/m", "tmpfs"}}, [&] {
    write_file(t / "vol/m/on-tmpfs.txt", "tmpfs");
    const auto moved = trash_paths(std::vector<std::string>{t / "plain", t / "vol", t / "after"});
    std::string text = moved.ok() ? "moved" : moved.error();
    if (!lexists(t / "vol/m/on-tmpfs.txt")) text += ", lost the volume's file";
    return text;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_EQ(out, "cannot move `" + real(t.path()) +
                     "/vol` to the Trash: it is, or holds, a mounted file system");
  EXPECT_FALSE(lexists(t / "plain"));
  EXPECT_TRUE(lexists(t / "vol/m/.keep"));
}

// The record's Path as the freedesktop Trash format wants it: escaped as in a URL, so it holds
// no space, no raw byte past ASCII and no '%' that starts no escape.
bool percent_encoded(const std::string& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c <= ' ' || c >= 0x7f) return false;
    if (c == '%' && (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(path[i + 2])))) {
      return false;
    }
  }
  return true;
}

// YYYY-MM-DDThh:mm:ss
bool is_local_time(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

std::string record_value(const std::string& info, const std::string& key) {
  const size_t at = info.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return info.substr(from, info.find('\n', from) - from);
}

// The Trash writes an item's record through a temporary name 16 bytes longer than the record's
// own; for a name of 240 bytes that is past the name limit, and the item lost its way back.
// Two hard links of one file are one inode: each must still get its own record.
TEST(TrashPaths, ALongNameKeepsItsRecordEvenBesideAnItemOfTheSameName) {
  const std::string start = "n n%\xc3\xa9";
  const std::string name = start + std::string(240 - start.size(), 'n');
  for (const bool hard_links : {false, true}) {
    TempDir t;
    write_file(t / "one/" + name, "1");
    if (hard_links) {
      std::filesystem::create_directories(t / "two");
      ASSERT_EQ(::link((t / "one/" + name).c_str(), (t / "two/" + name).c_str()), 0);
    } else {
      write_file(t / "two/" + name, "2");
    }
    ASSERT_TRUE(trash_paths(std::vector<std::string>{t / "one/" + name, t / "two/" + name}).ok());

    for (const auto& [folder, content] : {std::pair{"one", "1"}, std::pair{"two", "2"}}) {
      const std::string original = real(t / folder) + "/" + name;
      EXPECT_FALSE(lexists(original));
      const auto trashed = find_trashed(original);
      ASSERT_TRUE(trashed) << "no record of " << folder << (hard_links ? " (hard links)" : "");
      EXPECT_TRUE(trashed->info.starts_with("[Trash Info]\nPath=/")) << trashed->info;
      EXPECT_TRUE(percent_encoded(record_value(trashed->info, "Path"))) << trashed->info;
      EXPECT_TRUE(is_local_time(record_value(trashed->info, "DeletionDate"))) << trashed->info;
      EXPECT_EQ(mv::test::read_file(trash_dir() + "/files/" + trashed->name),
                hard_links ? "1" : content);
    }
    // Nothing but records is left in the information folder.
    for (const auto& entry : std::filesystem::directory_iterator(trash_dir() + "/info")) {
      EXPECT_TRUE(entry.path().string().ends_with(".trashinfo")) << entry.path();
    }
  }
}

// Where the record cannot be written (here: no file may grow), the item comes back rather than
// stay in the Trash with no way back.
TEST(TrashPaths, AnItemWhoseRecordCannotBeWrittenIsPutBack) {
  TempDir t;
  write_file(t / "item", "kept");
  const std::string out = mv::test::run_in_child([&]() -> std::string {
    if (!mv::test::limit_file_size(0)) return "SKIP: cannot limit file sizes";
    const auto moved = trash_paths(std::vector<std::string>{t / "item"});
    return moved.ok() ? "moved" : moved.error();
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_TRUE(out.starts_with("cannot move `" + real(t.path()) + "/item` to the Trash: ")) << out;
  EXPECT_NE(out.find(g_strerror(EFBIG)), std::string::npos) << out;
  EXPECT_NE(out.find("it was put back"), std::string::npos) << out;
  EXPECT_EQ(mv::test::read_file(t / "item"), "kept");
  EXPECT_FALSE(find_trashed(real(t.path()) + "/item"));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(trash_dir() + "/info", ec)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("item")) << entry.path();
  }
}

#ifdef MORVAST_TEST_HOOKS
// Without a rename that refuses to replace, a file comes back under a second name (which cannot
// replace either); a folder cannot, so it stays in the Trash and the failure says where.
TEST(TrashPaths, WithoutARenameThatKeepsTheTargetAFolderStaysInTheTrash) {
  for (const bool folder : {false, true}) {
    TempDir t;
    write_file(folder ? t / "item/inner" : t / "item", "kept");
    const std::string out = mv::test::run_in_child([&]() -> std::string {
      if (!mv::test::limit_file_size(0)) return "SKIP: cannot limit file sizes";
      mv::webview::test_set_no_rename_noreplace(true);
      const auto moved = trash_paths(std::vector<std::string>{t / "item"});
      return moved.ok() ? "moved" : moved.error();
    });
    MV_SKIP_IF_ASKED(out);
    if (folder) {
      EXPECT_NE(out.find(", and it could not be put back ("), std::string::npos) << out;
      const size_t at = out.find("it is in the Trash as `");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string where = out.substr(at + 23, out.size() - at - 24);
      EXPECT_EQ(mv::test::read_file(where + "/inner"), "kept") << out;
      EXPECT_FALSE(lexists(t / "item"));
    } else {
      EXPECT_NE(out.find("it was put back"), std::string::npos) << out;
      EXPECT_EQ(mv::test::read_file(t / "item"), "kept");
    }
  }
}
#endif

TEST(TrashPathsDeathTest, RefusesAnythingOutsideTheSandbox) {
#ifndef MORVAST_TEST_HOOKS
  GTEST_SKIP() << "the sandbox guard exists only in test builds";
#else
  // Names that exist nowhere: should the guard fail, the Trash finds nothing to move.
  const std::string absent = "morvast-trash-guard-" + std::to_string(getpid());
  for (const std::string& path :
       {"/" + absent, mv::test::sandbox_dir() + "/../" + absent}) {
    EXPECT_DEATH((void)trash_paths(std::vector<std::string>{path}),
                 "removal outside the test sandbox")
        << path;
  }
#endif
}

}  // namespace
