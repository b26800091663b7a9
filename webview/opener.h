// The opener plug-in: opens URLs allowed by its scope with the desktop's default handler and
// shows items selected in the desktop's file manager.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webview/plugin_host.h"

namespace mv::webview {

inline constexpr std::string_view kOpenerPlugin = "opener";

// Registers "opener.open_url" and "opener.reveal_items". A failed reveal answers the reason
// alone: the page that asked says what failed.
TextResult<void> set_up_opener(PluginEnv& env);

// The "file://" URIs that the file manager's ShowItems call takes for local paths.
std::vector<std::string> file_uris(const std::vector<std::string_view>& paths);

}  // namespace mv::webview
