/*
 * Strips a WebKit context menu down to its editing entries. One pass over the items sorts them by
 * stock action and notes whether any stays; a second removes the rest. A menu of Back, a separator
 * and Copy keeps Copy and gives true, while one of Back and Reload ends up empty and gives false.
 */
#include "webview/context_menu.h"

#include <vector>

namespace mv::webview {
namespace {

bool is_editing(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    // Whatever is not listed above, custom items included, counts as not editing and is removed.
    default:
      return false;
  }
}

}  // namespace

bool keep_editing_entries(WebKitContextMenu* menu) {
  // Removal waits until the walk is over, since taking an item out changes the very list the loop
  // is following.
  std::vector<WebKitContextMenuItem*> dropped;
  bool kept = false;
  // Separators go too: they stood between groups that are gone, and the entries left are few.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!webkit_context_menu_item_is_separator(item) &&
        is_editing(webkit_context_menu_item_get_stock_action(item))) {
      kept = true;
    } else {
      dropped.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  return kept;
}

}  // namespace mv::webview
