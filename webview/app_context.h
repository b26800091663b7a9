// The application context: everything fixed at build time that the layer reads to create the
// application and its window. Built once, before the main loop, and never changed afterwards,
// so every thread reads it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webview/acl.h"
#include "webview/assets.h"
#include "webview/semver.h"

namespace mv::webview {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// One window of the configuration. The defaults are the layer's own.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded files
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool center = false;  // without a position, the window system places the window
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool javascript_disabled = false;
};

// An RGBA image, 8 bits per channel, rows without padding.
struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

// The command channel as the content security policy's "connect-src" names it. The channel is
// in-process: no network listener exists in any build.
inline constexpr std::string_view kCommandChannelSource = "ipc:";

// Plug-in name -> its configuration section as JSON text.
using PluginConfigMap = std::map<std::string, std::string>;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user folders
  PackageInfo package;
  std::vector<WindowConfig> windows;
  CspMap csp;
  // Only a development build serves the interface from a development server; every other
  // build loads nothing but the embedded files.
  std::optional<std::string> dev_url;
  std::vector<std::string> packaging_icons;
  PluginConfigMap plugins;
  EmbeddedAssets assets;
  WindowIcon icon;
  ResolvedAcl acl;
};

}  // namespace mv::webview
