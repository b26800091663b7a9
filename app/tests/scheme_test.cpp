// What the app's scheme answers for a path, against the embedded fixture interface.
#include "webview/scheme.h"

#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "webview_test_support.h"

namespace mv::webview {
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

using mv::webview::serve_app_path;

TEST(AppScheme, ServesFilesRoutesAndNotFound) {
  const mv::webview::AppContext ctx =
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets());
  const struct {
    const char* path;
    int status;
    const char* mime;
    const char* body_starts;  // the document, or the file's first bytes
  } cases[] = {
      {"/", 200, "text/html", "<!doctype html>"},
      {"/index.html", 200, "text/html", "<!doctype html>"},
      {"/settings", 200, "text/html", "<!doctype html>"},  // a reload at a route
      {"/duplicates/", 200, "text/html", "<!doctype html>"},
      {"/_app/immutable/entry/start.js", 200, "text/javascript", ""},
      {"/_app/immutable/assets/app%2ecss", 200, "text/css", ""},  // escapes are decoded
      {"/other.html", 200, "text/html", ""},
      {"/missing.js", 404, "text/plain", "Not Found"},
      {"/_app/../index.html", 404, "text/plain", "Not Found"},
      {"/a%00b", 404, "text/plain", "Not Found"},
      {"/bad%zz", 404, "text/plain", "Not Found"},
      {"/bad%2", 404, "text/plain", "Not Found"},
  };
  for (const auto& c : cases) {
    mv::webview::SchemeResponse r = serve_app_path(ctx, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.mime_type, c.mime) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_starts)) << c.path;
    // Every HTML document carries the policy; nothing else does.
    EXPECT_EQ(r.csp.empty(), r.mime_type != "text/html") << c.path;
  }
}

TEST(AppScheme, DocumentPolicyAllowsItsInlineScriptAndOnlyTheChannel) {
  const mv::webview::AppContext ctx =
      mv::shell::build_app_context(mv::webview::embedded_fixture_assets());
  const mv::webview::EmbeddedFile* index = mv::webview::find_file(ctx.assets, "/index.html");
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->inline_script_hashes.size(), 1u);
  std::string csp = serve_app_path(ctx, "/settings").csp;
  EXPECT_NE(csp.find(std::string(index->inline_script_hashes[0])), std::string::npos);
  EXPECT_NE(csp.find("connect-src ipc:;"), std::string::npos) << csp;
  // Another document gets the script files' hashes but not index.html's inline one.
  EXPECT_EQ(
      serve_app_path(ctx, "/other.html").csp.find(std::string(index->inline_script_hashes[0])),
      std::string::npos);
}

TEST(AppScheme, OriginAndPageUrls) {
  EXPECT_EQ(mv::webview::app_url("index.html"), "morvast://localhost/");
  EXPECT_EQ(mv::webview::app_url("other.html"), "morvast://localhost/other.html");
  const struct {
    const char* uri;
    bool ours;
  } cases[] = {
      {"morvast://localhost", true},
      {"morvast://localhost/", true},
      {"morvast://localhost/settings?a", true},
      {"morvast://localhost.evil/", false},
      {"morvast://other/", false},
      {"file:///", false},
      {"http://localhost:1420/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mv::webview::is_app_origin(c.uri), c.ours) << c.uri;
  // The development server's origin counts only in a build that names it.
  EXPECT_TRUE(
      mv::webview::is_app_origin("http://localhost:1420/x", std::string("http://localhost:1420")));
}

}  // namespace
