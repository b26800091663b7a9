// The desktop Trash: items moved into the user's Trash folder (or the top-level Trash of another
// file system) with the information file that lets a file manager put them back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webview/text_result.h"

namespace mv::webview {

// Moves every path, in order, to the Trash; a folder goes with everything inside it and a
// symbolic link goes as the link. Every path is made absolute first (a trailing '/' dropped, a
// relative path taken from the working folder, the parent resolved, the last name kept as it
// is); a path that cannot be, or whose last name is "." or "..", fails the call before anything
// moves. Otherwise the first item the Trash cannot take stops the call, with the items before
// it already moved; a folder that is, or holds, a mount point is refused right before its move.
// Each item moved keeps its record in the Trash (keep_way_back), or comes back and stops the
// call. One that can do neither stops the call too and stays in the Trash with no record, as
// the failure says. A caller that then tries each path of a failed call alone (as the engine
// does with a batch) finds that path empty, or holding what took its place since, and the
// failure text is all that tells of it. Nothing is ever deleted in place of a move. The
// failure text names what failed and why. Blocking; any thread may call it.
TextResult<void> trash_paths(std::span<const std::string> paths);

// The absolute path that trash_paths gives the Trash for `path`, or why it refuses the path.
TextResult<std::string> absolute_trash_path(const std::string& path);

// The entry that trash_paths would move for `path`: the path without its trailing '/' ("/"
// stays "/"). None when its last name is "." or "..", which trash_paths refuses.
std::optional<std::string_view> trash_entry(std::string_view path);

}  // namespace mv::webview
