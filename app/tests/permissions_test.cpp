// The window's permission table: what the page of window "main" may call.
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include "webview/acl.h"

namespace {

using mv::webview::Caller;
using mv::webview::ResolvedAcl;

// Pins down what the window's page may call, which URLs it may open, and how the permission table
// is resolved and matched. The first tests share one table, resolved on first use from the
// program's real permissions; should that fail, the failure is recorded and an empty table stands
// in. The resolution test builds small manifests of its own, and the last test covers the pattern
// matcher alone. The counts are exact on purpose, so adding or granting a command means changing
// them here.
const ResolvedAcl& table() {
  static const ResolvedAcl acl = [] {
    auto r = mv::shell::resolve_window_permissions();
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : ResolvedAcl{};
  }();
  return acl;
}

// The first field says that the page comes from the app's own files, the second is the window's
// label. Both have to fit for a gated command to be allowed.
constexpr Caller kMainPage{true, "main"};

TEST(WindowPermissions, GrantsExactlyTheDefaultSetsOfServicesDialogAndOpener) {
  const mv::webview::Manifests manifests = mv::shell::permission_manifests();
  // The loop below visits only the services it lists, so this count is what catches a new one.
  EXPECT_EQ(manifests.size(), 14u);
  // service, commands it has, commands window "main" is granted
  const struct {
    const char* service;
    size_t commands;
    size_t granted;
  } expected[] = {
      {"app", 16, 8},       {"event", 4, 4},     {"image", 5, 5},  {"menu", 22, 22},
      {"path", 8, 8},       {"resources", 1, 1}, {"tray", 12, 12}, {"webview", 18, 4},
      {"window", 79, 28},   {"dialog", 3, 3},    {"opener", 3, 2}, {"log", 1, 0},
      {"lw-updater", 4, 0}, {"core", 0, 0},
  };
  size_t total = 0;
  for (const auto& e : expected) {
    auto m = manifests.find(e.service);
    // ASSERT, because the iterator is dereferenced next.
    ASSERT_NE(m, manifests.end()) << e.service;
    EXPECT_EQ(m->second.commands.size(), e.commands) << e.service;
    size_t granted = 0;
    for (const std::string& command : m->second.commands) {
      // Asks about each command under its full name, such as "window.title", and adds 1 for each
      // one allowed.
      granted += check_command(table(), std::string(e.service) + "." + command, kMainPage).ok();
    }
    EXPECT_EQ(granted, e.granted) << e.service;
    total += granted;
  }
  EXPECT_EQ(total, 97u);
  // The granted commands add up to 97 (8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 3 + 2). The table
  // having the same size shows that it holds no grant beyond the commands the manifests declare.
  EXPECT_EQ(table().allowed.size(), 97u);
  EXPECT_TRUE(table().denied.empty());
}

TEST(WindowPermissions, Lookups) {
  const struct {
    const char* command;
    Caller caller;
    bool allowed;
  } cases[] = {
      {"window.title", kMainPage, true},
      {"window.set_title", kMainPage, false},
      {"window.close", kMainPage, false},
      {"app.version", kMainPage, true},
      {"app.exit", kMainPage, false},
      {"event.listen", kMainPage, true},
      {"dialog.message", kMainPage, true},
      {"dialog.open", kMainPage, true},
      {"opener.reveal_items", kMainPage, true},
      {"opener.open_path", kMainPage, false},
      {"log.log", kMainPage, false},
      {"lw-updater.check", kMainPage, false},
      {"lw-updater.download", kMainPage, false},
      {"lw-updater.install", kMainPage, false},
      {"lw-updater.download_and_install", kMainPage, false},
      {"nothing.here", kMainPage, false},
      {"window.title", Caller{false, "main"}, false},  // a page not from our own files
      {"window.title", Caller{true, "other"}, false},  // another window
      {"window.title", Caller{true, "main2"}, false},
      {"channel.fetch", Caller{false, "other"}, true},  // never gated
  };
  for (const auto& c : cases) {
    // "main2" is refused although it begins with "main": the label has to match as a whole.
    auto r = check_command(table(), c.command, c.caller);
    EXPECT_EQ(r.ok(), c.allowed) << c.command << " from " << c.caller.window_label;
    if (!r.ok()) {
      // An unknown command such as "nothing.here" gets the same words as a known one that is not
      // granted, so the page cannot tell them apart.
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  // The application's own commands are never looked up.
  EXPECT_TRUE(mv::webview::is_own_command("update_check"));
  EXPECT_TRUE(mv::webview::is_own_command("get_version"));
  EXPECT_FALSE(mv::webview::is_own_command("window.title"));
}

TEST(WindowPermissions, OpenerOpensOnlyTheDefaultUrlSchemes) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"mailto:x", true},
      {"tel:+441234", true},
      {"http://example.org/a?b", true},
      {"https://a", true},
      {"ftp://a", false},
      {"file:///a", false},
      {"javascript:alert(1)", false},
      {"HTTPS://a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_open_url(table(), c.url);
    EXPECT_EQ(r.ok(), c.allowed) << c.url;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "Not allowed to open url " + std::string(c.url));
    }
  }
}

TEST(WindowPermissions, ResolutionRefusesBrokenReferences) {
  mv::webview::Manifests m;
  m["a"].commands = {"go"};
  m["a"].permissions["allow-go"].allow = {"go"};
  // Names a command that the manifest does not declare; "go" above is the only one.
  m["a"].permissions["allow-stop"].allow = {"stop"};
  // The two sets contain each other, so following them without noticing the cycle would never end.
  // Members of a set are named without a manifest, which a capability's own reference may not do.
  m["a"].sets["loop"] = {"other-loop"};
  m["a"].sets["other-loop"] = {"loop"};
  const struct {
    const char* reference;
    const char* error_part;
  } cases[] = {
      {"a:missing", "unknown permission `a:missing`"}, {"b:allow-go", "unknown manifest"},
      {"a:allow-stop", "has no command `stop`"},       {"a:loop", "loop"},
      {"allow-go", "must name its manifest"},
  };
  for (const auto& c : cases) {
    mv::webview::Capability capability;
    capability.windows = {"main"};
    // One reference to a capability, so the error can only come from that one.
    capability.permissions = {c.reference};
    auto r = mv::webview::resolve_acl(m, {capability});
    ASSERT_FALSE(r.ok()) << c.reference;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(GlobMatch, Table) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"*", "", true},
      {"a*b", "ab", true},
      {"a*b", "a/x/b", true},
      {"a*b", "a/x/c", false},
      {"a*b*c", "abxbc", true},
      {"?", "", false},
      {"m?in", "main", true},
      {"*b", "bab", true},
      {"*a", "bab", false},
      {"https://*", "http://x", false},
  };
  // "*" takes any run of characters, including none and including "/", while "?" needs exactly
  // one. The pattern must cover the whole text: "*b" on "bab" has to pass over the first "b" and
  // end on the last, and "*a" fails there because a "b" is left over.
  for (const auto& c : cases) {
    EXPECT_EQ(mv::webview::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
