/*
 * Checks the index that tells whether a folder is, or has below it, a removed path. The index does
 * not follow the set by itself: paths are recorded in the set, a refresh brings the index up to
 * date, and only then do lookups reflect them.
 */
#include "store/removed_above.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/removed_paths.h"

namespace mv {
namespace {

// The views point into `paths`, which outlives the call.
void record(RemovedPathSet& set, const std::vector<std::string>& paths) {
  std::vector<std::string_view> views(paths.begin(), paths.end());
  record_removed_paths(set, views);
}

TEST(FoldersAboveRemoved, FindsEveryFolderAtOrAboveARemovedPath) {
  RemovedPathSet set;
  FoldersAboveRemoved index;
  ASSERT_EQ(refresh_folders_above_removed(index, set), Error::None);
  EXPECT_FALSE(holds_removed_path(index, "/a"));

  // /a/b/c.txt marks itself, /a/b, /a and the root. Names match whole, so /a/bc stays unmarked, as
  // does anything below a removed path. A trailing slash makes no difference, and the empty path
  // marks nothing.
  record(set, {"/a/b/c.txt", "/x/y/", "rel/p", ""});
  ASSERT_EQ(refresh_folders_above_removed(index, set), Error::None);
  const struct {
    const char* folder;
    bool holds;
  } cases[] = {
      {"/", true},          {"/a", true},       {"/a/", true},      {"/a/b", true},
      {"/a/b/c.txt", true}, {"/a/b/c.txt/", true}, {"/a/bc", false}, {"/a/b/c", false},
      {"/a/b/c.txt/d", false}, {"/x", true},    {"/x/y", true},     {"/x/y/z", false},
      {"rel", true},        {"rel/p", true},    {"/rel", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_removed_path(index, c.folder), c.holds) << c.folder;
}

TEST(FoldersAboveRemoved, FollowsTheSetThroughGrowthAndOverflow) {
  RemovedPathSet set;
  set.capacity = 5000;
  FoldersAboveRemoved index;
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) {
    // The 3000 files lie in 3000 folders of their own under /r/0 to /r/6, so the index must hold
    // far more entries than the set has paths. /r/7 is never made.
    paths.push_back("/r/" + std::to_string(i % 7) + "/" + std::to_string(i) + "/f");
  }
  record(set, paths);
  ASSERT_EQ(refresh_folders_above_removed(index, set), Error::None);
  for (int i = 0; i < 3000; i += 97) {
    EXPECT_TRUE(holds_removed_path(index, "/r/" + std::to_string(i % 7) + "/" + std::to_string(i)));
  }
  EXPECT_FALSE(holds_removed_path(index, "/r/7"));

  // Rebuilt at the next version: the set gave up its paths.
  record(set, {"/s/1", "/s/2", "/s/3"});
  // The set already holds 3003 paths, so one more new path overflows it and empties it.
  set.capacity = 1;
  record(set, {"/t/1"});
  ASSERT_TRUE(set.overflowed);
  ASSERT_EQ(refresh_folders_above_removed(index, set), Error::None);
  EXPECT_FALSE(holds_removed_path(index, "/r"));
  EXPECT_FALSE(holds_removed_path(index, "/"));
}

}  // namespace
}  // namespace mv
