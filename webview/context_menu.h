// The window's right-click menu: the web view's page menu (Back, Forward, Reload, Inspect
// Element, links opened in new windows) is no part of the program. Only the editing entries of
// a text field or a selection are left; a page's own menus are its own business.
#pragma once

#include <webkit2/webkit2.h>

namespace mv::webview {

// Removes from `menu` every entry that is not an editing one (cut, copy, paste, delete, select
// all, spelling, input methods, emoji). False when nothing is left, so no menu is shown.
bool keep_editing_entries(WebKitContextMenu* menu);

}  // namespace mv::webview
