// Start-up: the environment rule and the context thread with its failure paths.
#include "shell/start.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>

#include "webview_test_support.h"

namespace {

using mv::shell::kSkiaThreadsVariable;

TEST(StartUp, EnvironmentRuleSetsOnlyAnAbsentVariable) {
  const struct {
    const char* before;  // null: absent
    const char* after;
  } cases[] = {{nullptr, "0"}, {"", ""}, {"4", "4"}};
  for (const auto& c : cases) {
    mv::test::ScopedEnv env(kSkiaThreadsVariable, c.before);
    mv::shell::apply_environment_rule();
    const char* now = std::getenv(kSkiaThreadsVariable);
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, c.after) << (c.before ? c.before : "absent");
  }
}

// GLib would put the Trash below the working folder for a relative value, where the check for
// items already in the Trash does not look.
TEST(StartUp, EnvironmentRuleDropsADataFolderThatIsNotAbsolute) {
  const struct {
    const char* before;  // null: absent
    const char* after;
  } cases[] = {{"rel/data", nullptr}, {"./data", nullptr}, {"", nullptr},
               {"/abs/data", "/abs/data"}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    mv::test::ScopedEnv env("XDG_DATA_HOME", c.before);
    mv::shell::apply_environment_rule();
    EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), c.after) << (c.before ? c.before : "absent");
  }
}

TEST(StartUp, ContextIsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  pthread_t caller = pthread_self();
  size_t stack = 0;
  bool other_thread = false;
  std::optional<mv::webview::AppContext> ctx = mv::shell::build_context_on_thread([&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    mv::webview::AppContext c;
    c.product_name = "built";
    return c;
  });
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->product_name, "built");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, mv::shell::kContextThreadStack);
}

TEST(StartUp, ContextFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failure inside the thread ends the process with its message.
  EXPECT_EXIT(mv::shell::build_context_on_thread(
                  []() -> mv::webview::AppContext { throw std::runtime_error("bad version"); }),
              testing::ExitedWithCode(mv::shell::kStartFailureStatus), "bad version");
  // A thread that ends without a context some other way leaves the report to start-up.
  EXPECT_FALSE(
      mv::shell::build_context_on_thread([]() -> mv::webview::AppContext { throw 7; }).has_value());
}

}  // namespace

namespace {

#ifdef MORVAST_TEST_HOOKS  // names the updater section through a test-build switch
TEST(StartUp, AnUnreadableUpdaterSectionStopsTheProgram) {
  mv::test::TempDir dir;
  mv::test::write_file(dir / "updater.json", R"({"endpoints":["https://u.test/x"]})");
  const auto run = mv::test::run_tool(
      "env -u DISPLAY -u WAYLAND_DISPLAY MV_TEST_UPDATER_CONFIG=" +
      mv::test::shell_quoted(dir / "updater.json") + " " + mv::test::shell_quoted(MV_PROGRAM));
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("error while running the application: plugin `lw-updater` could not be "
                         "set up: its configuration section `lw-updater` is not valid: missing "
                         "field `pubkey`\n"),
            std::string::npos)
      << run.out;
}
#endif  // MORVAST_TEST_HOOKS

}  // namespace
