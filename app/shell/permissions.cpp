/*
 * Builds the table of permissions that decides which commands the page may call. One helper turns
 * a list of command names into a manifest with an allow and a deny permission per command and a
 * "default" set, and the manifests are stored under their service names. A capability then names
 * sets as "service:set", and the resolver joins the manifests with the capabilities. Defining a
 * command or a default set here therefore grants nothing until a capability reaches it, directly
 * or through the "core" set.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <vector>
#include <string>

namespace mv::shell {
namespace {

using webview::Manifest;

// Only the command's underscores become hyphens; the prefix is joined on unchanged. For example,
// "allow-" with "emit_to" gives "allow-emit-to". The command is taken by value because it is
// edited in place.
std::string permission_id(std::string_view prefix, std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return std::string(prefix) + command;
}

// Every command gets an allow- and a deny- permission; "default" allows `defaults`.
Manifest service(const std::vector<const char*>& commands,
                 const std::vector<const char*>& defaults) {
  Manifest m;
  // The command keeps its underscores in the command list and inside the permissions; only the
  // permission's own name is hyphenated. So "open_url" yields "allow-open-url", whose allow list
  // holds "open_url".
  for (const char* c : commands) {
    m.commands.emplace_back(c);
    m.permissions[permission_id("allow-", c)].allow = {c};
    m.permissions[permission_id("deny-", c)].deny = {c};
  }
  // Looking the set up creates it, so "default" exists even when `defaults` is empty.
  std::vector<std::string>& set = m.sets["default"];
  // The names must match those made in the loop above, so each entry of `defaults` must also be in
  // `commands`. Nothing checks this here: a misspelt default would name a permission that the
  // manifest does not define.
  for (const char* c : defaults) set.push_back(permission_id("allow-", c));
  return m;
}

}  // namespace

// The keys are the part before the colon in references such as "app:default". Renaming one means
// changing the "core" set or the window's capability as well.
webview::Manifests permission_manifests() {
  webview::Manifests all;

  // The first list defines sixteen commands and the second puts eight of them in the default set.
  // The others, such as "exit" and "set_theme", have permissions but stay outside it.
  all["app"] = service({"name", "identifier", "version", "framework_version", "bundle_type",
                        "supports_multiple_windows", "register_listener", "remove_listener", "show",
                        "hide", "set_theme", "set_dock_visibility", "default_window_icon", "exit",
                        "data_store_ids", "remove_data_store"},
                       {"name", "identifier", "version", "framework_version", "bundle_type",
                        "supports_multiple_windows", "register_listener", "remove_listener"});

  all["event"] =
      service({"listen", "unlisten", "emit", "emit_to"}, {"listen", "unlisten", "emit", "emit_to"});

  all["image"] = service({"new", "from_bytes", "from_path", "rgba", "size"},
                         {"new", "from_bytes", "from_path", "rgba", "size"});

  {
    // The braces give an initializer list, which is converted to a separate vector for each
    // parameter. Passing it twice puts every menu command in the default set, so a command added
    // here is also allowed by default.
    auto menu = {"new",
                 "append",
                 "prepend",
                 "insert",
                 "remove",
                 "remove_at",
                 "items",
                 "get",
                 "popup",
                 "create_default",
                 "set_as_app_menu",
                 "set_as_window_menu",
                 "text",
                 "set_text",
                 "is_enabled",
                 "set_enabled",
                 "set_accelerator",
                 "is_checked",
                 "set_checked",
                 "set_icon",
                 "set_as_help_menu",
                 "set_as_windows_menu"};
    all["menu"] = service(menu, menu);
  }

  {
    // One list again serves as both commands and defaults.
    auto path = {"resolve_directory", "resolve", "normalize", "join",
                 "dirname",           "extname", "basename",  "is_absolute"};
    all["path"] = service(path, path);
  }

  all["resources"] = service({"close"}, {"close"});

  {
    // As with the menu, a new entry here joins the default set too. A command that should stay out
    // of it needs a separate, shorter list of defaults.
    auto tray = {"new",
                 "get_by_id",
                 "remove_by_id",
                 "set_icon",
                 "set_menu",
                 "set_tooltip",
                 "set_title",
                 "set_visible",
                 "set_icon_as_template",
                 "set_show_menu_on_left_click",
                 "set_temp_dir_path",
                 "set_attention_icon"};
    all["tray"] = service(tray, tray);
  }

  // Four of the eighteen commands are in the default set; the fourteen that create, close, move or
  // otherwise alter a web view are not.
  all["webview"] =
      service({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
               "create_webview", "create_webview_window", "webview_close", "webview_show",
               "webview_hide", "set_webview_position", "set_webview_size", "set_webview_focus",
               "set_webview_zoom", "reparent", "print", "set_webview_background_color",
               "set_webview_auto_resize", "clear_all_browsing_data"},
              {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});

  // The page may ask about its window but never change it.
  {
    // This list is used twice: it begins the full command list and it is the whole default set.
    // Adding a name here allows it to the page, because "core:default" includes "window:default".
    const std::vector<const char*> asks = {
        "title", "theme", "inner_position", "outer_position", "inner_size", "outer_size",
        "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point",
        "scale_factor", "cursor_position", "activity_id", "scene_id", "get_all_windows",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "internal_toggle_maximize"};
    // A copy, since `asks` must stay as it is to serve as the defaults below.
    std::vector<const char*> window = asks;
    // Names added here get their permissions but stay out of the default set.
    window.insert(window.end(), {
        "center", "close", "create", "destroy", "hide", "show", "maximize", "minimize",
        "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize",
        "request_user_attention", "set_always_on_bottom", "set_always_on_top",
        "set_background_color", "set_badge_count", "set_closable", "set_content_protected",
        "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
        "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_position", "set_progress_bar",
        "set_resizable", "set_shadow", "set_size", "set_size_constraints", "set_skip_taskbar",
        "set_theme", "set_title", "set_visible_on_all_workspaces", "set_opacity", "set_modal",
        "set_type_hint", "set_role", "set_startup_id"});
    all["window"] = service(window, asks);
  }

  // Gathers the built-in services' defaults, in the order the services are registered.
  all["core"].sets["default"] = {"path:default",      "event:default", "window:default",
                                 "webview:default",   "app:default",   "image:default",
                                 "resources:default", "menu:default",  "tray:default"};

  // The message box also serves the question and confirmation boxes.
  all["dialog"] = service({"message", "open", "save"}, {"message", "save", "open"});

  // The default set exists, but no capability below names "log:default", so the page gains nothing
  // from it.
  all["log"] = service({"log"}, {"log"});

  // Opening a path is registered but not granted: the page may open only the URLs of the
  // default scope.
  all["opener"] = service({"open_url", "reveal_items", "open_path"}, {"open_url", "reveal_items"});
  // This permission lists no command, only the URL patterns that limit the opener. It is added
  // after the manifest is stored because the helper builds command permissions only.
  all["opener"].permissions["allow-default-urls"].scope_allow = {
      R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
      R"({"url":"https://*"})"};
  // The default set now holds "allow-open-url", "allow-reveal-items" and "allow-default-urls".
  // Without the last one, the set would allow the command but carry none of the patterns.
  all["opener"].sets["default"].push_back("allow-default-urls");

  // Updates are checked and installed only through the application's own commands.
  all["lw-updater"] = service({"check", "download", "install", "download_and_install"},
                              {"check", "download", "install", "download_and_install"});
  return all;
}

// "core:default" brings in the defaults of the nine built-in services. The dialog and the opener
// are not part of that set, so they are named separately.
std::vector<webview::Capability> window_capabilities() {
  return {webview::Capability{.windows = {"main"},
                              .permissions = {"core:default", "dialog:default", "opener:default"},
                              .local_only = true}};
}

// Both tables are built afresh on each call, and a failure to resolve them is passed on to the
// caller.
webview::TextResult<webview::ResolvedAcl> resolve_window_permissions() {
  return webview::resolve_acl(permission_manifests(), window_capabilities());
}

}  // namespace mv::shell
