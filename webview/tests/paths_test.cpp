// Where the per-user folders are, from the environment.
#include "webview/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "webview_test_support.h"

namespace {

constexpr const char* kId = "com.larchfieldworks.morvast";

TEST(UserFolders, FollowXdgOnlyWhenAbsolute) {
  const std::string home = "/home/someone";
  // The expected folders end in the slash that the id is appended to. A trailing slash in the
  // variable is kept, so "/x/data/" gives "/x/data//" before the id. Relative, empty and "~"
  // values do not start with "/", so the folder under HOME is used instead.
  const struct {
    const char* data_home;  // null: unset
    const char* cache_home;
    const char* data;
    const char* cache;
  } cases[] = {
      {"/x/data", "/x/cache", "/x/data/", "/x/cache/"},
      {"/x/data/", "/x/cache", "/x/data//", "/x/cache/"},
      {"relative/data", "./cache", "/home/someone/.local/share/", "/home/someone/.cache/"},
      {"", "", "/home/someone/.local/share/", "/home/someone/.cache/"},
      {nullptr, nullptr, "/home/someone/.local/share/", "/home/someone/.cache/"},
      {"~/data", "/c", "/home/someone/.local/share/", "/c/"},
  };
  mv::test::ScopedEnv home_env("HOME", home.c_str());
  for (const auto& c : cases) {
    mv::test::ScopedEnv data("XDG_DATA_HOME", c.data_home);
    mv::test::ScopedEnv cache("XDG_CACHE_HOME", c.cache_home);
    auto d = mv::webview::app_data_folder(kId);
    auto k = mv::webview::app_cache_folder(kId);
    auto l = mv::webview::app_log_folder(kId);
    ASSERT_TRUE(d.ok() && k.ok() && l.ok());
    EXPECT_EQ(*d, std::string(c.data) + kId) << (c.data_home ? c.data_home : "(unset)");
    EXPECT_EQ(*k, std::string(c.cache) + kId) << (c.cache_home ? c.cache_home : "(unset)");
    // Logs live below the data folder, so they follow XDG_DATA_HOME and not the cache variable.
    EXPECT_EQ(*l, std::string(c.data) + kId + "/logs");
  }
}

TEST(UserFolders, WithoutHomeTheUsersEntryIsUsed) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a string at once, because getpwuid returns static storage that a later lookup may
  // overwrite.
  const std::string expected = std::string(pw->pw_dir) + "/.cache/" + kId;
  // An empty HOME counts as no HOME. The cast gives both list elements one type, without which the
  // list's type cannot be deduced.
  for (const char* home : {"", static_cast<const char*>(nullptr)}) {
    mv::test::ScopedEnv home_env("HOME", home);
    // Unset, so that the lookup has to go through the home folder.
    mv::test::ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    auto k = mv::webview::app_cache_folder(kId);
    ASSERT_TRUE(k.ok()) << k.error();
    EXPECT_EQ(*k, expected);
  }
}

TEST(UserFolders, FailureSentences) {
  EXPECT_EQ(mv::webview::cache_folder_failure("no home"),
            "Could not find the cache folder: no home");
  EXPECT_EQ(mv::webview::data_folder_failure("no home"), "Could not find the data folder: no home");
}

}  // namespace
