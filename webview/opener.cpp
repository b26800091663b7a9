/*
 * Hands paths and URLs from the page to the desktop. Revealing items turns the paths into URIs and
 * makes an asynchronous D-Bus call, so its answer comes from the reply callback. Opening a URL
 * checks it against the application's access list, launches the handler and answers before
 * returning.
 */
#include "webview/opener.h"

#include <gio/gio.h>

#include <memory>

#include "webview/app.h"
#include "webview/command_args.h"

namespace mv::webview {
namespace {

void reveal_items(CommandRequest& r) {
  json::Reader reader;
  std::vector<std::string_view> paths;
  TextResult<void> args =
      read_command_args(r, reader, {json::field("paths", paths, json::kRequired)});
  if (!args) return r.responder.fail(args.error());
  // With nothing to show the call succeeds at once, without touching the session bus.
  if (paths.empty()) return r.responder.json("null");

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return r.responder.fail(why);
  }
  std::vector<std::string> uris = file_uris(paths);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const std::string& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  // The reply arrives after this function has returned, so the callback gets its own copy on the
  // heap and deletes it.
  auto* responder = new Responder(r.responder);
  // The signature "(ass)" is an array of strings followed by one string; building the value also
  // uses up `list`. The -1 asks for the default timeout.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
        GError* err = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (reply) {
          g_variant_unref(reply);
          responder->json("null");
        } else {
          responder->fail(err ? err->message : "unknown error");
          g_clear_error(&err);
        }
      },
      responder);
  // Drops only this function's reference; the pending call holds its own on the connection.
  g_object_unref(bus);
}

void open_url(App& app, CommandRequest& r) {
  json::Reader reader;
  std::string_view url;
  TextResult<void> args = read_command_args(r, reader, {json::field("url", url, json::kRequired)});
  if (!args) return r.responder.fail(args.error());
  // Must stay ahead of the launch: a URL that the scope refuses fails here and never reaches the
  // desktop.
  TextResult<void> allowed = check_open_url(app.context().acl, url);
  if (!allowed) return r.responder.fail(allowed.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return r.responder.fail("Could not open " + std::string(url) + ": " + why);
  }
  r.responder.json("null");
}

}  // namespace

std::vector<std::string> file_uris(const std::vector<std::string_view>& paths) {
  std::vector<std::string> out;
  for (std::string_view p : paths) {
    GFile* file = g_file_new_for_path(std::string(p).c_str());
    char* uri = g_file_get_uri(file);
    // Copies the text, since the next line frees GLib's own.
    out.emplace_back(uri);
    g_free(uri);
    g_object_unref(file);
  }
  return out;
}

TextResult<void> set_up_opener(PluginEnv& env) {
  // Lacking either pointer, it registers nothing and reports success.
  if (!env.services || !env.app) return {};
  App& app = *env.app;
  (*env.services)["opener.reveal_items"] = [](CommandRequest& r) { reveal_items(r); };
  (*env.services)["opener.open_url"] = [&app](CommandRequest& r) { open_url(app, r); };
  return {};
}

}  // namespace mv::webview
