/*
 * Checks the path helpers against tables of inputs and expected answers: resolving to canonical
 * form, narrowing to a common parent, containment on component boundaries, trimming slashes and
 * copying texts into a list. Helpers that allocate are given a CountingResource; a test frees what
 * it was given and then expects outstanding() to be 0, or passes a number to make an allocation
 * fail. The resolving tests run in a fixture folder dir_, and their expected results are spelled
 * from base_, its resolved form.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "counting_resource.h"
#include "test_support.h"
#include "util/file_util.h"

namespace mv {
namespace {

using test::CountingResource;
using test::TempDir;

using CanonicalPaths = test::CanonicalPathsFixture;

TEST_F(CanonicalPaths, Table) {
  const std::string missing = dir_ / "missing/";
  const struct {
    // A std::string and not a C string, because the last row holds a NUL byte at which a C string
    // would end.
    std::string path;
    std::optional<std::string> canonical;
  } cases[] = {
      {"", std::nullopt},
      {"/", "/"},
      {"//", "/"},
      {dir_.path() + "/", base_},
      {dir_ / "real/../real/./file", base_ + "/real/file"},
      {dir_ / "link", base_ + "/real"},
      {dir_ / "link/", base_ + "/real"},
      {missing, std::nullopt},
      {dir_.path() + std::string("\0/real", 6),
       std::nullopt},  // never resolved as the shorter text
  };
  for (const auto& c : cases) {
    CountingResource alloc;
    Result<std::optional<std::string_view>> canonical = canonicalize_path(&alloc, c.path);
    // A path that does not resolve is no error: the result is ok and holds an empty optional. Only
    // a failure such as running out of memory makes it not ok.
    ASSERT_TRUE(canonical.ok());
    ASSERT_EQ(canonical->has_value(), c.canonical.has_value()) << c.path;
    if (*canonical) {
      EXPECT_EQ(**canonical, *c.canonical) << c.path;
      free_bytes(&alloc, **canonical);
    }

    // The copy falls back to the path exactly as given, trailing '/' included.
    Result<std::string_view> copy = canonical_path_copy(&alloc, c.path);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(*copy, c.canonical.value_or(c.path)) << c.path;
    free_bytes(&alloc, *copy);
  }
}

TEST_F(CanonicalPaths, ListKeepsOrderAndFreesEverythingOnFailure) {
  const std::string missing = dir_ / "missing/";
  const std::string link = dir_ / "link";
  // One entry that resolves, two that stay as given and one that is its own canonical form. Four
  // go in and four come out, so an entry that does not resolve keeps its place instead of being
  // dropped.
  const std::vector<std::string_view> paths = {link, missing, "", "/"};

  CountingResource alloc;
  Result<StringList> list = canonicalize_path_list(&alloc, paths);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], base_ + "/real");
  EXPECT_EQ((*list)[1], missing);
  EXPECT_EQ((*list)[2], "");
  EXPECT_EQ((*list)[3], "/");
  free_string_list(*list);
  EXPECT_EQ(alloc.outstanding(), 0u);

  for (size_t fail_from = 0; fail_from < 3; ++fail_from) {
    CountingResource scarce(fail_from);
    // The caller gets no list on failure and so has nothing to free. Whatever was allocated before
    // the failing step must be released by the call itself.
    EXPECT_EQ(canonicalize_path_list(&scarce, paths).error(), Error::OutOfMemory) << fail_from;
    EXPECT_EQ(scarce.outstanding(), 0u) << fail_from;
  }
}

TEST(NarrowCommonParent, Table) {
  const struct {
    std::vector<std::string> paths;
    std::optional<std::string> common;
  } cases[] = {
      {{"/x/y/z", "/x/y/w"}, "/x/y"},
      {{"/x/y/z", "/x/y/w", "/q"}, "/"},
      {{"/f"}, "/"},
      {{"/a/b/c.txt", "/a/bc/d.txt"}, "/a"},  // /a/b is a prefix of /a/bc but not its folder
      {{"/a/b/c/d", "/a/b/e"}, "/a/b"},
      {{"/a/b/c", "/a/b/c/d/e"}, "/a/b"},
      {{"", "/", "name"}, std::nullopt},  // none of these narrows anything
      {{"/a/b/c", "", "/", "name"}, "/a/b"},
      {{"rel/a/x", "rel/b/y"}, "rel"},
  };
  for (const auto& c : cases) {
    // Carries the answer from one call to the next and starts empty, meaning no path has counted
    // yet. For /x/y/z, /x/y/w, /q it becomes /x/y, stays /x/y, then shrinks to "/".
    std::optional<std::string_view> common;
    for (const std::string& path : c.paths) narrow_common_parent(common, path);
    ASSERT_EQ(common.has_value(), c.common.has_value()) << testing::PrintToString(c.paths);
    if (common) {
      EXPECT_EQ(*common, *c.common) << testing::PrintToString(c.paths);
    }
  }
}

// The two answers differ only where path and folder name the same place, as /home/a in /home/a/. A
// shared prefix is not enough: /home/ab/x begins with /home/a, but the next byte is "b" and not a
// slash.
TEST(PathTests, UnderOnComponentBoundaries) {
  const struct {
    const char* path;
    const char* folder;
    bool under;           // path_is_under
    bool strictly_under;  // path_is_strictly_under
  } cases[] = {
      {"/home/a/x", "/home/a", true, true},
      {"/home/a", "/home/a", true, false},
      {"/home/ab/x", "/home/a", false, false},
      {"/home/a/x", "/home/a/", true, true},  // one trailing '/' of the folder is ignored
      {"/home/a", "/home/a/", true, false},
      {"/home/a/x", "/home/a//", false, false},  // only one
      {"/home", "/home/a", false, false},
      {"/Home/a", "/home", false, false},  // case-sensitive
      {"/anything", "/", true, true},
      {"/", "/", true, false},
      {"relative", "/", false, false},
      {"", "/", false, false},
      {"/x", "", true, true},  // an empty folder holds the absolute paths
      {"x", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_under(c.path, c.folder), c.under) << c.path << " in " << c.folder;
    EXPECT_EQ(path_is_strictly_under(c.path, c.folder), c.strictly_under)
        << c.path << " in " << c.folder;
  }
}

// Trimming removes the whole run of slashes and dropping removes one, so "///" gives "/" and "//".
// Both leave a lone "/" alone, or the root would turn into the empty path.
TEST(PathTests, TrimOrDropTrailingSlashes) {
  const struct {
    const char* path;
    const char* trimmed;  // trim_trailing_slashes
    const char* dropped;  // drop_one_trailing_slash
  } cases[] = {
      {"/a/b//", "/a/b", "/a/b/"}, {"/", "/", "/"},    {"///", "/", "//"}, {"//", "/", "/"},
      {"a/", "a", "a"},            {"", "", ""},       {"/a", "/a", "/a"}, {"/a/", "/a", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_trailing_slashes(c.path), c.trimmed) << c.path;
    EXPECT_EQ(drop_one_trailing_slash(c.path), c.dropped) << c.path;
  }
}

TEST(StringLists, AppendCopyOwnsItsTextsAndKeepsTheListWhenMemoryRunsOut) {
  CountingResource alloc;
  StringList list(&alloc);
  const std::string text = "abc";
  for (int i = 0; i < 20; ++i) ASSERT_EQ(append_copy(list, text), Error::None);  // grows past 16
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[19], text);
  // Equal text at another address shows that the list holds its own copy and not a view of the
  // caller's string.
  EXPECT_NE(list[19].data(), text.data());
  free_string_list(list);
  EXPECT_EQ(alloc.outstanding(), 0u);

  // 0: the room for the entry fails; 1: the copy fails.
  for (size_t fail_from = 0; fail_from < 2; ++fail_from) {
    CountingResource scarce(fail_from);
    StringList short_list(&scarce);
    EXPECT_EQ(append_copy(short_list, text), Error::OutOfMemory) << fail_from;
    EXPECT_TRUE(short_list.empty()) << fail_from;
    // The list is empty but may still hold the room made before the copy failed, so it is freed
    // before the count is read.
    free_string_list(short_list);
    EXPECT_EQ(scarce.outstanding(), 0u) << fail_from;
  }
}

}  // namespace
}  // namespace mv
