// Plug-ins set up in order, each with its configuration section; the first failure stops.
#include "webview/plugin_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/logging.h"
#include "webview_test_support.h"

namespace {

using mv::webview::failure;
using mv::webview::PluginEnv;
using mv::webview::PluginHost;
using mv::webview::TextResult;

// Checks that plug-ins are set up in the order they were added, that each reader gets its own
// configuration section, and that the first failure ends start-up. The fixture's plug-ins write
// each step to one shared list, so comparing that list proves the order as well as what was not
// reached. The last test puts the real logging plug-in through the same host, with the data folder
// chosen by an environment variable.
struct Section {
  std::string text;
};

struct Fixture {
  mv::webview::StateRegistry state;
  mv::webview::AppContext context;
  // Steps in the order they happened. The plug-ins hold a pointer to this fixture, so it must stay
  // in place and outlive the host's use of them.
  std::vector<std::string> calls;

  // A plug-in that reads its section, refusing "null" as a missing section's reader does.
  void add_reading(PluginHost& host, const std::string& name) {
    // Added in two halves: the first turns the section's text into a Section or an error, the
    // second runs only with a Section that was read.
    host.add<Section>(
        name,
        [this, name](std::string_view section) -> TextResult<Section> {
          // Noted before the refusal, so a failed read still leaves its trace.
          calls.push_back("read " + name + " " + std::string(section));
          if (section == "null") return failure("invalid type: null, expected a map");
          return Section{std::string(section)};
        },
        [this, name](PluginEnv& env, Section s) -> TextResult<void> {
          calls.push_back("set up " + name + " with " + s.text);
          env.state.manage(std::make_shared<Section>(s));
          return {};
        });
  }
  void add_plain(PluginHost& host, const std::string& name, bool fails = false) {
    host.add(name, [this, name, fails](PluginEnv&) -> TextResult<void> {
      calls.push_back("set up " + name);
      if (fails) return failure("the folder is not writable");
      return {};
    });
  }
};

TEST(PluginHost, SetsUpInOrderWithEachSection) {
  Fixture f;
  f.context.plugins["lw-updater"] = R"({"channel":"stable"})";
  PluginHost host;
  f.add_plain(host, "log");
  f.add_plain(host, "opener");
  f.add_reading(host, "lw-updater");
  PluginEnv env{f.state, f.context};
  ASSERT_TRUE(host.set_up_all(env).ok());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"set up log", "set up opener",
                                               R"(read lw-updater {"channel":"stable"})",
                                               R"(set up lw-updater with {"channel":"stable"})"}));
  // The plug-in stored this through env.state, which refers to the fixture's registry, so it can
  // be found here by its type.
  ASSERT_NE(f.state.get<Section>(), nullptr);
}

TEST(PluginHost, TheFirstFailureStopsStartUp) {
  const struct {
    bool log_fails;
    bool section_present;
    const char* error;
    std::vector<std::string> calls;
  } cases[] = {
      {true, true, "plugin `log` could not be set up: the folder is not writable", {"set up log"}},
      {false,
       false,
       "plugin `lw-updater` could not be set up: its configuration section `lw-updater` is not "
       "valid: invalid type: null, expected a map",
       {"set up log", "read lw-updater null"}},
  };
  // In the first case "log" fails, so the updater's section is not even read. In the second "log"
  // succeeds, the absent section reaches the reader as "null", and its refusal comes back behind
  // the plug-in's and the section's names. "after" appears in neither list.
  for (const auto& c : cases) {
    Fixture f;
    if (c.section_present) f.context.plugins["lw-updater"] = "{}";
    PluginHost host;
    f.add_plain(host, "log", c.log_fails);
    f.add_reading(host, "lw-updater");
    f.add_plain(host, "after");
    PluginEnv env{f.state, f.context};
    auto r = host.set_up_all(env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.calls, c.calls);
  }
}

TEST(LoggingPlugin, OpensTheLogInTheDataFolderOrStopsStartUp) {
  mv::test::TempDir tmp;
  Fixture f;
  // The identifier names the folder under the data home, and the product name the log file inside
  // it.
  f.context.identifier = "com.larchfieldworks.morvast";
  f.context.product_name = "morvast";
  PluginHost host;
  host.add("log", mv::shell::set_up_logging);
  PluginEnv env{f.state, f.context};

  // A regular file where a parent folder is needed, so the log folder cannot be made.
  mv::test::write_file(tmp / "file", "not a folder");
  {
    mv::test::ScopedEnv data("XDG_DATA_HOME", (tmp / "file/data").c_str());
    auto r = host.set_up_all(env);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(
        r.error().starts_with("plugin `log` could not be set up: cannot create the log folder " +
                              tmp / "file/data/com.larchfieldworks.morvast/logs"))
        << r.error();
  }
  mv::test::ScopedEnv data("XDG_DATA_HOME", (tmp / "data").c_str());
  // The same host runs again after its failure. It succeeds because the variable is read during
  // set-up, not when the plug-in was added.
  ASSERT_TRUE(host.set_up_all(env).ok());
  EXPECT_TRUE(std::filesystem::exists(tmp / "data/com.larchfieldworks.morvast/logs/morvast.log"));
}

}  // namespace
