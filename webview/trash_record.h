// The record (the ".trashinfo" file) that lets an item in the Trash be put back. GIO writes it
// through a temporary name 16 bytes longer than the record's own and drops a failure to do so,
// which leaves an empty record for a long name (or on a full volume): the item could no longer
// be restored.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "webview/text_result.h"

namespace mv::webview {

// After the Trash moved the item that was at the absolute path `path` (`before`: its status
// taken there without following a link, just before the move): finds it in the Trash by its
// identity and, when its record is empty or missing, writes the record (original path and time
// of deletion) through a short temporary name. When that cannot be done the item is moved back
// to `path` and the failure names why; should that fail too, it says where the item is. An item
// that cannot be found in the Trash is left as the Trash put it.
TextResult<void> keep_way_back(const std::string& path, const struct stat& before);

#ifdef MORVAST_TEST_HOOKS
// Acts as a file system that cannot rename without replacing would.
void test_set_no_rename_noreplace(bool none);
#endif

// A path as the Trash's failure texts show it: between backquotes.
std::string quoted(std::string_view path);

}  // namespace mv::webview
