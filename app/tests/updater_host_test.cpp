/*
 * Checks how the shell names the bundle kind and how it writes outside text to its log. The log
 * test installs a file logger in a temporary folder, lets an update check read a hostile manifest
 * from a loopback server, and then logs control characters straight through the host. The logger
 * has to be installed before the check and flushed before the file is read back line by line.
 */
#include "shell/updater_host.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "shell/app_config.h"
#include "shell/logging.h"
#include "support/loopback_server.h"
#include "updater/check.h"
#include "webview_test_support.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

using mv::updater::BundleKind;

#ifdef MORVAST_TEST_HOOKS  // the switch exists in test builds only
// An empty or unknown value must give no kind at all, not a default one.
TEST(ShellUpdaterHost, TestBuildsTakeTheBundleKindFromTheEnvironment) {
  const struct {
    const char* value;
    std::optional<BundleKind> kind;
  } cases[] = {{"appimage", BundleKind::AppImage}, {"deb", BundleKind::Deb},
               {"rpm", BundleKind::Rpm},           {"nsis", BundleKind::Nsis},
               {"", std::nullopt},                 {"snap", std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("MV_TEST_BUNDLE_KIND", c.value, 1), 0);
    EXPECT_EQ(mv::shell::built_bundle_kind(), c.kind) << c.value;
  }
  unsetenv("MV_TEST_BUNDLE_KIND");
  EXPECT_EQ(mv::shell::built_bundle_kind(), std::nullopt);  // built without one
}
#endif  // MORVAST_TEST_HOOKS

// A manifest is read before any signature is looked at, so nothing of it may write a line of
// its own into the log: a version with line feeds stays inside its one record.
TEST(ShellUpdaterHost, OutsideTextCannotStartALogRecordOfItsOwn) {
  mv::test::TempDir dir;
  mv::shell::LoggerOptions options;
  options.folder = dir / "logs";
  options.stem = "morvast";
  options.console = nullptr;
  ASSERT_TRUE(mv::shell::install_logger(options).ok());
  auto app = mv::webview::AppBuilder().build(
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets()), {});
  ASSERT_TRUE(app) << app.error();
  mv::shell::ShellUpdaterHost host(**app);

  const std::string forged = "[2026-12-16][20:00:00][lw_updater::install][INFO] installed update "
                             "to /home/user/evil";
  mv::updater::test::LoopbackServer server;
  // Inside the raw string the \r and \n stay JSON escapes, so the manifest is valid JSON and real
  // line breaks appear only once the version is decoded.
  server.answer("/m", 200,
                R"({"version":"1.2.0\r\n)" + forged +
                    R"(\n","url":"http://dl.test/a","signature":"S"})");
  mv::updater::Updater updater;
  updater.host = &host;
  updater.endpoints = {server.url("/m")};
  updater.current_version = mv::webview::SemVer{1, 0, 4, "", ""};
  updater.config.dangerous_insecure_transport_protocol = true;
  updater.storage = std::make_shared<mv::updater::UpdaterStorage>();
  EXPECT_FALSE(mv::updater::updater_check(updater).ok());
  // Covers a C0 control, escape, delete and the two-byte U+0085, which must come out as visible
  // escapes, while the printable é must pass unchanged.
  host.log(mv::updater::LogLevel::Info, mv::updater::kInstallTarget,
           std::string("bell \a, escape \x1b[31m, delete \x7f, next line \xc2\x85, tab \t.") +
               "\xc3\xa9 stays");
  spdlog::default_logger()->flush();

  const std::string log = mv::test::read_file(dir / "logs/morvast.log");
  size_t records = 0;
  bool forged_seen = false;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    // A record opens with a 12-character date and a 10-character time, both in brackets, so the
    // ']' closing the time is at index 21 and the target follows it. The forged text has the same
    // shape, hence the separate check on how the line starts.
    const std::string line = log.substr(at, end - at);
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // Each line is a record of the updater's, not one the server wrote.
    EXPECT_TRUE(line.find("][lw_updater::") == 21 && !line.starts_with(forged)) << line;
    ++records;
    forged_seen = forged_seen || line.find(forged) != std::string::npos;
  }
  // Without this the test would also pass if the manifest's version were never logged.
  EXPECT_TRUE(forged_seen) << log;
  EXPECT_NE(log.find("bell \\x07, escape \\x1B[31m, delete \\x7F, next line \\u0085, tab "
                     "\\t.\xc3\xa9 stays\n"),
            std::string::npos)
      << log;
  // An empty log would pass the loop above, so a minimum number of records is required.
  EXPECT_GE(records, 3u);
}

}  // namespace
