// The application's exit and restart services outside a running loop, where they end the
// process themselves.
#include "webview/app.h"

#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "webview_test_support.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one, hence EXPECT here. The error text is only read when the check fails.
std::unique_ptr<mv::webview::App> make_app(mv::webview::StartRecord start) {
  auto app = mv::webview::AppBuilder().build(
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets()), std::move(start));
  EXPECT_TRUE(app) << app.error();
  return std::move(app).value();
}

TEST(AppProcess, RestartRunsTheRecordedProgramWithTheStartArguments) {
  // The threadsafe style starts the test program anew for each EXPECT_EXIT and runs this test
  // again up to that statement, instead of carrying on in a bare fork, where threads of the parent
  // would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 7 can only come from the shell's script, so it proves that the recorded program ran
  // with the recorded arguments; 1 is the end when no program could be started. The second case
  // names a missing executable, so its 7 shows that the AppImage was taken.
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
    // restart does not return, so it runs in a child process. The empty pattern accepts whatever
    // the child writes to stderr.
    EXPECT_EXIT(app->restart(), testing::ExitedWithCode(c.status), "");
  }
}

TEST(AppProcess, ExitWithoutALoopLogsAndEndsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = make_app({});
  // Both have to hold: the code given to exit becomes the process's status, and the message
  // appears on stderr.
  EXPECT_EXIT(app->exit(3), testing::ExitedWithCode(3),
              "failed to exit: the event loop is not running");
}

TEST(AppProcess, RecordsTheStart) {
  char a0[] = "morvast", a1[] = "--flag";
  char* argv[] = {a0, a1};
  mv::webview::StartRecord plain = mv::webview::record_start(2, argv);
  EXPECT_EQ(plain.args, (std::vector<std::string>{"morvast", "--flag"}));
  ASSERT_TRUE(plain.executable.has_value());
  // This is the file name of the test program itself, so renaming its build target means changing
  // it here.
  EXPECT_TRUE(plain.executable->ends_with("app_app_test")) << *plain.executable;

  // APPIMAGE counts only for a program that runs from inside APPDIR, as an AppImage's own
  // program does; one that inherited both from another AppImage has no image to replace.
  const std::string exe = *plain.executable;
  const std::string folder = exe.substr(0, exe.rfind('/'));
  mv::test::TempDir dir;
  const std::string other = dir / "OtherTool.AppImage";
  mv::test::write_file(other, "another program's image");
  const std::string link = dir / "mount-link";
  mv::test::make_link(folder, link);
  // Only APPDIR varies, and APPIMAGE is set in every case. The prefix case guards against plain
  // text comparison: for a program in /b/tests, the folder /b/test begins the same way but does
  // not contain it.
  const struct {
    const char* what;
    std::optional<std::string> appdir;
    bool recorded;
  } cases[] = {
      {"inside APPDIR", folder, true},
      {"APPDIR with a trailing slash", folder + "/", true},
      {"APPDIR through a link", link, true},
      {"APPDIR of another image", dir / "mount", false},
      {"APPDIR a prefix of the folder's name", folder.substr(0, folder.size() - 1), false},
      {"no APPDIR", std::nullopt, false},
      {"APPDIR /", "/", false},
  };
  for (const auto& c : cases) {
    // Both variables are put back at the end of each round, so no case sees the environment of the
    // one before.
    mv::test::ScopedEnv appimage("APPIMAGE", other.c_str());
    mv::test::ScopedEnv appdir("APPDIR", c.appdir ? c.appdir->c_str() : nullptr);
    mv::webview::StartRecord r = mv::webview::record_start(2, argv);
    EXPECT_EQ(r.appimage, c.recorded ? std::optional<std::string>(other) : std::nullopt) << c.what;
    EXPECT_EQ(r.executable, exe) << c.what;
  }
}

}  // namespace
