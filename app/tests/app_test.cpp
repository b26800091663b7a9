// The application's exit and restart services outside a running loop, where they end the
// process themselves.
#include "webview/app.h"

#include <gtest/gtest.h>

#include "app_test_support.h"
#include "shell/app_config.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

std::unique_ptr<mv::webview::App> make_app(mv::webview::StartRecord start) {
  auto app = mv::webview::AppBuilder().build(
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets()), std::move(start));
  EXPECT_TRUE(app) << app.error();
  return std::move(app).value();
}

TEST(AppProcess, RestartRunsTheRecordedProgramWithTheStartArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::optional<std::string> appimage;
    std::optional<std::string> executable;
    int status;
  } cases[] = {
      {std::nullopt, "/bin/sh", 7},
      {"/bin/sh", "/nonexistent/program", 7},  // an AppImage goes before the executable
      {std::nullopt, "/nonexistent/program", 1},
      {std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    mv::webview::StartRecord start{
        .args = {"sh", "-c", "exit 7"}, .appimage = c.appimage, .executable = c.executable};
    auto app = make_app(start);
    EXPECT_EXIT(app->restart(), testing::ExitedWithCode(c.status), "");
  }
}

TEST(AppProcess, ExitWithoutALoopLogsAndEndsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = make_app({});
  EXPECT_EXIT(app->exit(3), testing::ExitedWithCode(3),
              "failed to exit: the event loop is not running");
}

TEST(AppProcess, RecordsTheStart) {
  mv::test::ScopedEnv appimage("APPIMAGE", "/opt/morvast.AppImage");
  char a0[] = "morvast", a1[] = "--flag";
  char* argv[] = {a0, a1};
  mv::webview::StartRecord r = mv::webview::record_start(2, argv);
  EXPECT_EQ(r.args, (std::vector<std::string>{"morvast", "--flag"}));
  EXPECT_EQ(r.appimage, "/opt/morvast.AppImage");
  ASSERT_TRUE(r.executable.has_value());
  EXPECT_TRUE(r.executable->ends_with("app_app_test")) << *r.executable;
}

}  // namespace
