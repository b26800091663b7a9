// The dialog plug-in: the desktop's file chooser (open and save) and message boxes, shown
// modal to the main window. Each answers when the user closes it.
#pragma once

#include "webview/plugin_host.h"

namespace mv::webview {

inline constexpr std::string_view kDialogPlugin = "dialog";

// Registers "dialog.open", "dialog.save" and "dialog.message".
TextResult<void> set_up_dialog(PluginEnv& env);

}  // namespace mv::webview
