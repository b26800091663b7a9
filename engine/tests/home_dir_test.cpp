/*
 * Checks that home_dir() prefers the password database's entry to HOME, falls back to HOME for a
 * user without an entry, and gives no value when both are missing.
 */
#include "util/home_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace mv {
namespace {

TEST(HomeDir, PasswordDatabaseFirstThenHome) {
  const passwd* own = getpwuid(getuid());
  if (own != nullptr && own->pw_dir != nullptr && own->pw_dir[0] != '\0') {
    // HOME points into the test sandbox, yet the database's entry wins.
    ASSERT_NE(std::string(std::getenv("HOME")), own->pw_dir);
    EXPECT_EQ(home_dir(), std::optional<std::string_view>(own->pw_dir));
  }

  constexpr uid_t kUnlisted = 54321;
  if (getuid() != 0) GTEST_SKIP() << "needs root to become a user without a database entry";
  if (getpwuid(kUnlisted) != nullptr) GTEST_SKIP() << "uid " << kUnlisted << " has an entry";
  // The user and HOME change only in a child, so the test process keeps its own; exit codes 2 to 4
  // tell the parent which step failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresuid(kUnlisted, kUnlisted, kUnlisted) != 0) _exit(2);
    setenv("HOME", "/from/env", 1);
    // Asked anew after the user changed: an answer kept from the parent's call above would fail
    // here.
    if (home_dir() != std::optional<std::string_view>("/from/env")) _exit(3);
    unsetenv("HOME");
    _exit(home_dir().has_value() ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mv
