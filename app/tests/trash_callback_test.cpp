// The Trash callback as the engine calls it: C strings in, 0 or -1 and a cut text out.
#include "commands/trash_callback.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "webview_test_support.h"

namespace {

using mv::commands::trash_callback;
using mv::test::TempDir;
using mv::test::lexists;
using mv::test::write_file;

// Failure texts must open with this; what follows depends on the path and the cause.
constexpr char kFrame[] = "Error during a `trash` operation: ";

// The pointers in c point into the strings of paths, so they stay valid for the whole call. Buffer
// and capacity go through untouched, which lets a test pass a null buffer or a capacity that
// differs from the real size.
int call(const std::vector<std::string>& paths, char* buffer, size_t capacity) {
  std::vector<const char*> c;
  for (const auto& p : paths) c.push_back(p.c_str());
  return trash_callback(nullptr, c.data(), c.size(), buffer, capacity);
}

TEST(TrashCallback, FailureTextIsCutToTheBuffer) {
  TempDir t;
  write_file(t / "dir/f", "f");
  // Refused before anything moves, so every case sees the same failure.
  const std::vector<std::string> bad = {t / "dir/f", t / "dir/.."};
  char full[512];
  ASSERT_EQ(call(bad, full, sizeof full), -1);
  const std::string text = full;
  EXPECT_TRUE(text.starts_with(kFrame)) << text;
  EXPECT_NE(text.find(t / "dir/.."), std::string::npos) << text;

  const struct {
    size_t capacity;
    // Capacity counts the terminator: 10 leaves room for the nine characters "Error dur" and a
    // NUL, and the last two bytes keep their 'x'. With 1 or 0 there is no room for text, and not
    // even a terminator is written.
    std::string expect;  // the buffer's first 12 bytes after the call
  } cases[] = {
      {10, std::string("Error dur") + '\0' + "xx"},
      {2, std::string("E") + '\0' + "xxxxxxxxxx"},
      {1, "xxxxxxxxxxxx"},
      {0, "xxxxxxxxxxxx"},
  };
  for (const auto& c : cases) {
    char buffer[12];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(call(bad, buffer, c.capacity), -1) << c.capacity;
    // Built with an explicit length, so the NUL and the bytes behind it are compared too.
    EXPECT_EQ(std::string(buffer, sizeof buffer), c.expect) << c.capacity;
  }
  EXPECT_EQ(call(bad, nullptr, 512), -1);
  EXPECT_TRUE(lexists(t / "dir/f"));
}

TEST(TrashCallback, VanishedPathAloneCountsAsMovedButNotBesideAnother) {
  TempDir t;
  write_file(t / "here", "h");
  char buffer[512];
  // The second path lies below a regular file, so its lookup fails with ENOTDIR instead of ENOENT;
  // both have to count as vanished.
  for (const std::string& gone : {t / "gone", t / "here/below"}) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(call({gone}, buffer, sizeof buffer), 0) << gone;
    EXPECT_EQ(buffer[0], 'x') << "no text for " << gone;
  }

  // The buffer is still full of 'x' without a terminator, so it is emptied before it is read as a
  // C string.
  buffer[0] = '\0';
  EXPECT_EQ(call({t / "gone", t / "here"}, buffer, sizeof buffer), -1);
  const std::string text = buffer;
  EXPECT_TRUE(text.starts_with(kFrame)) << text;
  EXPECT_NE(text.find("gone"), std::string::npos) << text;
}

TEST(TrashCallback, UnreadableStatusIsAFailureNamingThePath) {
  TempDir t;
  write_file(t / "locked/kept.txt", "k");
  ::chmod((t / "locked").c_str(), 0600);  // listable, not searchable: lstat is denied
  const std::string path = t / "locked/kept.txt";

  // The mode bits do not stop root, so the call runs through as_nobody; otherwise lstat would
  // succeed and there would be no failure to see.
  const std::string out = mv::test::as_nobody(t.path(), [&]() -> std::string {
    char buffer[512] = {};
    int answer = call({path}, buffer, sizeof buffer);
    return std::to_string(answer) + " " + buffer;
  });
  MV_SKIP_IF_ASKED(out);
  EXPECT_TRUE(out.starts_with(std::string("-1 ") + kFrame)) << out;
  EXPECT_NE(out.find(path), std::string::npos) << out;
  EXPECT_NE(out.find(g_strerror(EACCES)), std::string::npos) << out;
  ::chmod((t / "locked").c_str(), 0700);
  // Looked up only after the mode is restored, because without search permission this check would
  // fail as well.
  EXPECT_TRUE(lexists(path));
}

// A name the Trash would act on after dropping the trailing '/' is no vanished path: the item is
// still in place, so answering 0 would let it be counted as removed and hidden.
TEST(TrashCallback, TrailingSlashOnAnExistingEntryIsNotCountedAsGone) {
  TempDir t;
  write_file(t / "file.txt", "f");
  // The link itself exists but its target does not. A trailing '/' makes the lookup follow the
  // link, so "dangling/" looks absent while the entry is still there.
  ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);
  for (const std::string& path : {t / "file.txt/", t / "dangling/", t / "file.txt/.."}) {
    char buffer[512] = {};
    const int answer = call({path}, buffer, sizeof buffer);
    // Strips the trailing '/' and '.' characters to name the real entry: "file.txt/.." becomes
    // "file.txt".
    const std::string leaf = path.substr(0, path.find_last_not_of("/.") + 1);
    if (answer == 0) {
      EXPECT_FALSE(lexists(leaf)) << path << " answered 0 while " << leaf << " is still there";
    } else {
      EXPECT_TRUE(std::string(buffer).starts_with(kFrame)) << path << ": " << buffer;
    }
  }
}

TEST(TrashCallback, MovesEveryPathGiven) {
  TempDir t;
  write_file(t / "cb-one.txt", "1");
  write_file(t / "cb-two/inner", "2");
  char buffer[512] = {};
  ASSERT_EQ(call({t / "cb-one.txt", t / "cb-two"}, buffer, sizeof buffer), 0) << buffer;
  EXPECT_FALSE(lexists(t / "cb-one.txt"));
  EXPECT_FALSE(lexists(t / "cb-two"));
  // The items are expected under their own names, so this Trash must not already hold a
  // "cb-one.txt" or "cb-two"; a clash would give the new item another name.
  const std::string files = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files/";
  EXPECT_EQ(mv::test::read_file(files + "cb-one.txt"), "1");
  EXPECT_EQ(mv::test::read_file(files + "cb-two/inner"), "2");
}

}  // namespace
