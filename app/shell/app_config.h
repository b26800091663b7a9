// The application's configuration, fixed at build time: identity, package information, the
// window "main", the content security policy, the plug-ins' sections, the window icon and the
// permission table. No configuration file is read at run time.
#pragma once

#include <string_view>

#include "webview/app_context.h"

namespace mv::shell {

inline constexpr std::string_view kProductName = "morvast";
inline constexpr std::string_view kIdentifier = "com.larchfieldworks.morvast";
inline constexpr std::string_view kUpdaterPlugin = "lw-updater";

// Builds the whole context around the embedded files. Throws std::runtime_error when a fixed
// value does not parse (the version, the development server's address) or the permission
// table does not resolve; the caller runs it on its own thread and reports the message.
webview::AppContext build_app_context(const webview::EmbeddedAssets& assets);

}  // namespace mv::shell
