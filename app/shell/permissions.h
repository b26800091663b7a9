// The permission table of the application's one window, "main": which commands of the
// layer's built-in services and of the plug-ins its page may call. Fixed at build time.
#pragma once

#include <vector>

#include "webview/acl.h"
#include "webview/text_result.h"

namespace mv::shell {

// The fourteen manifests: the nine built-in services, the "core" set that gathers their
// defaults, and the dialog, log, opener and lw-updater plug-ins.
webview::Manifests permission_manifests();

// Window "main", local pages only: the built-in services' defaults, the dialog's and the
// opener's. The log and lw-updater plug-ins get nothing.
std::vector<webview::Capability> window_capabilities();

webview::TextResult<webview::ResolvedAcl> resolve_window_permissions();

}  // namespace mv::shell
