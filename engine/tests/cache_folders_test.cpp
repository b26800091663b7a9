/*
 * Checks how a path is ranked by the kind of folder it lies in, and how the user's cache folder is
 * found from XDG_CACHE_HOME and the home folder. The ranking cases need no files on disk, while
 * the search runs on real folders and links, since its answer must be canonical.
 */
#include "query/cache_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "test_support.h"
#include "util/file_util.h"

namespace mv {
namespace {

using test::TempDir;

TEST(FolderPlaceRank, Table) {
  const struct {
    const char* folder;
    const char* user_cache;  // null: none
    // A place under /tmp gives 4 and one in a cache 2, so a package store below /tmp gets 6. Names
    // match as whole path parts: /tmpx and .cachex get 0.
    int rank;
  } cases[] = {
      {"/tmp", nullptr, 4},
      {"/tmp/a/b", nullptr, 4},
      {"/tmpx/a", nullptr, 0},
      {"/var/tmp/a", nullptr, 0},
      {"/home/u/.cache", nullptr, 2},
      {"/home/u/.cache/app/sdk", nullptr, 2},
      {"/tmp/p/.pnpm-store/v3", nullptr, 6},
      {"/home/u/Library/Caches/app", nullptr, 2},
      {"/home/u/Caches/app", nullptr, 0},
      {"/home/u/.cargo/registry", nullptr, 2},
      {"/home/u/registry", nullptr, 0},
      {"/home/u/.gradle/caches/x", nullptr, 2},
      {"/home/u/.cachex/a", nullptr, 0},
      {"/var/cache/u", "/var/cache/u", 2},
      {"/var/cache/u/app", "/var/cache/u", 2},
      {"/var/cache/uv", "/var/cache/u", 0},
      {"/", "/var/cache/u", 0},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> cache;
    // The optional stays empty for a null pointer, since a string_view cannot be built from one.
    if (c.user_cache != nullptr) cache = c.user_cache;
    EXPECT_EQ(folder_place_rank(c.folder, cache), c.rank) << c.folder;
  }
  // An entry is ranked by its folder, not by its own name.
  EXPECT_EQ(entry_place_rank("/home/u/a/.cache", std::nullopt), 0);
  EXPECT_EQ(entry_place_rank("/home/u/.npm/x", std::nullopt), 2);
  // The folder that holds /tmp is /, which ranks 0, while /tmp/f lies in /tmp and gets 4.
  EXPECT_EQ(entry_place_rank("/tmp", std::nullopt), 0);
  EXPECT_EQ(entry_place_rank("/tmp/f", std::nullopt), 4);
}

// Resolves links, so that expected paths match the canonical answers even where the temporary
// folder is itself reached through a link. A path that cannot be resolved comes back unchanged.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

TEST(UserCacheFolder, XdgWhenItHoldsNoHomeElseTheHomesCacheCanonical) {
  TempDir dir;
  const std::string root = real(dir.path());
  const std::string home = root + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/xdg").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root + "/xdg").c_str(), (root + "/link").c_str()), 0);
  // Must not exist while the table runs: the link made in its place afterwards would turn each
  // expected fallback into the xdg folder.
  const std::string fallback = home + "/.cache";

  const struct {
    std::string xdg;  // "unset": none
    std::string expected;
  } cases[] = {
      {"unset", fallback},
      {"", fallback},
      {"relative/cache", fallback},
      {"/", fallback},
      {home, fallback},
      {home + "/", fallback},
      {root, fallback},  // holds the home folder
      {root + "/link/", root + "/xdg"},
      {root + "/xdg/../none/", root + "/none"},
      {home + "/.cache/sub", home + "/.cache/sub"},
  };
  for (const auto& c : cases) {
    Result<std::optional<std::string_view>> folder = resolve_user_cache_folder(
        heap(), std::string_view(home), c.xdg == "unset" ? nullptr : c.xdg.c_str());
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(folder->has_value()) << c.xdg;
    EXPECT_EQ(**folder, c.expected) << c.xdg;
    // The caller owns the returned bytes and gives them back to the allocator it passed in.
    free_bytes(heap(), **folder);
  }

  // A home's .cache that is a link counts where it leads.
  ASSERT_EQ(symlink((root + "/xdg").c_str(), fallback.c_str()), 0);
  Result<std::optional<std::string_view>> linked =
      resolve_user_cache_folder(heap(), std::string_view(home), nullptr);
  ASSERT_TRUE(linked.ok() && linked->has_value());
  EXPECT_EQ(**linked, root + "/xdg");
  free_bytes(heap(), **linked);

  // Without a home folder only an absolute XDG_CACHE_HOME names one.
  Result<std::optional<std::string_view>> none =
      resolve_user_cache_folder(heap(), std::nullopt, nullptr);
  // Finding no cache folder is a success with an empty optional, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Result<std::optional<std::string_view>> xdg_only =
      resolve_user_cache_folder(heap(), std::nullopt, "/srv/cache/");
  ASSERT_TRUE(xdg_only.ok() && xdg_only->has_value());
  EXPECT_EQ(**xdg_only, "/srv/cache");
  free_bytes(heap(), **xdg_only);
}

}  // namespace
}  // namespace mv
