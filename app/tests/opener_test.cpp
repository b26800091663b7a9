// Revealing items: the file manager's ShowItems call on the session bus, against a fake file
// manager on a private bus.
#include "webview/opener.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "webview/app.h"
#include "webview_test_support.h"

namespace mv::webview {
// Drives the opener's reveal command from request to D-Bus call and back, on a private session
// bus. reveal() hands a CommandRequest to the registered service and runs the main loop until the
// responder fires, while FakeFileManager answers ShowItems on the same bus and records the URIs.
// The bus has to be up before the app is built, and whatever uses it has to be released before it
// is taken down.
const EmbeddedAssets& embedded_fixture_assets();
}

namespace {

using mv::webview::CommandRequest;

// GLib checks the arguments of an incoming call against this description before calling the
// handler, so the "(as&s)" unpacking there has to agree with it. No output is declared, hence the
// empty reply.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startupId" direction="in"/>
    </method>
  </interface>
</node>)";

// A file manager that records what it was asked to show.
struct FakeFileManager {
  std::vector<std::vector<std::string>> calls;
  // Both ids are filled in by start(). The destructor does not give them back: the test must do so
  // while the connection is alive, since the callbacks hold a plain pointer to this object.
  guint owner = 0;
  guint object = 0;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  bool owned = false;

  void start(GDBusConnection* bus) {
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          GVariantIter* iter = nullptr;
          const char* startup = nullptr;
          // The iterator is ours to free, but the "&s" strings are borrowed from the message, so
          // each URI is copied.
          g_variant_get(params, "(as&s)", &iter, &startup);
          std::vector<std::string> uris;
          const char* uri = nullptr;
          while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          static_cast<FakeFileManager*>(self)->calls.push_back(uris);
          // Without a reply the caller would wait until its call timed out.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // Exported before the name is requested, so nobody can find the name owned and the object
    // still absent.
    object = g_dbus_connection_register_object(
        bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this, nullptr, nullptr);
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer self) {
          static_cast<FakeFileManager*>(self)->owned = true;
        },
        nullptr, this, nullptr);
    // The name is granted through a callback that needs the main loop to run.
    ASSERT_TRUE(mv::test::run_main_loop_until([&] { return owned; }));
  }
  ~FakeFileManager() { g_dbus_node_info_unref(info); }
};

struct Answer {
  bool ok;
  std::string text;
};

Answer reveal(mv::webview::App& app, const std::string& args) {
  // Filled in by the responder, perhaps only once the loop runs; if it stays empty, the caller
  // gets a failed Answer and not an exception.
  std::optional<Answer> answer;
  CommandRequest r{.name = "opener.reveal_items",
                   .args = args,
                   .window_label = "main",
                   .responder = mv::webview::Responder([&](bool ok, std::string text) {
                     answer = Answer{ok, std::move(text)};
                   }),
                   .app = &app};
  app.services().at(r.name)(r);
  EXPECT_TRUE(mv::test::run_main_loop_until([&] { return answer.has_value(); }));
  return answer.value_or(Answer{false, "no answer"});
}

TEST(Opener, RevealsItemsThroughTheFileManager) {
  // Bringing this bus up points the session bus address at it, so the test does not reach the
  // desktop's real file manager.
  GTestDBus* dbus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(dbus);
  {
    mv::webview::AppBuilder builder;
    builder.plugins().add("opener", mv::webview::set_up_opener);
    auto app =
        builder.build(mv::shell::build_app_context(mv::webview::embedded_fixture_assets()), {});
    ASSERT_TRUE(app) << app.error();

    // Nobody owns the name yet: the call fails with the bus's reason alone, which the page
    // puts after its own words.
    Answer none = reveal(**app, R"({"paths":["/tmp/x"]})");
    EXPECT_FALSE(none.ok);
    EXPECT_NE(none.text.find("org.freedesktop.FileManager1"), std::string::npos) << none.text;
    EXPECT_FALSE(none.text.starts_with("Could not show")) << none.text;

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    FakeFileManager fm;
    fm.start(bus);
    Answer shown = reveal(**app, R"({"paths":["/tmp/a b/c\u00e9.txt","/x#y"]})");
    EXPECT_TRUE(shown.ok) << shown.text;
    EXPECT_EQ(shown.text, "null");
    ASSERT_EQ(fm.calls.size(), 1u);
    EXPECT_EQ(fm.calls[0],
              (std::vector<std::string>{"file:///tmp/a%20b/c%C3%A9.txt", "file:///x%23y"}));

    Answer bad = reveal(**app, R"({"path":"/tmp/x"})");
    EXPECT_EQ(bad.text,
              "invalid args `paths` for command `opener.reveal_items`: command "
              "opener.reveal_items missing required key paths");
    // Still one call: the wrong key was refused before anything reached the bus.
    EXPECT_EQ(fm.calls.size(), 1u);

    g_bus_unown_name(fm.owner);
    g_dbus_connection_unregister_object(bus, fm.object);
    // g_bus_get_sync returned a shared connection, and g_test_dbus_down waits for that connection
    // to go away.
    g_object_unref(bus);
  }
  g_test_dbus_down(dbus);
  g_object_unref(dbus);
}

}  // namespace
