// Direct actions on paths the page names, with no scan behind them: moving to the desktop Trash
// or deleting, and renaming. Each item is handled alone, in request order; a failure is recorded
// for that item and the next one is tried. Both run their whole loop on the task's own worker.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "commands/file_transfers.h"
#include "shell/dispatcher.h"
#include "webview/record_reader.h"

namespace mv::commands {

struct ActionResult {
  bool success = true;
  std::vector<std::string> deleted;
  std::vector<std::array<std::string, 2>> failed;  // [path, message]
};

// Each path to the Trash when `use_trash`, else its directory entry removed (never a folder).
// A folder that is, or holds, a mount point at the moment it is reached stays where it is.
ActionResult delete_files(const std::vector<std::string>& paths, bool use_trash);

// Each [source, destination] renamed within its file system; an existing destination file is
// replaced, as rename does.
ActionResult move_files(const std::vector<TransferPair>& moves);

// delete_files and move_files.
void register_action_commands(shell::CommandDispatcher& dispatcher);

#ifdef MORVAST_TEST_HOOKS
// Test builds only: `hook` runs after each item of delete_files, with its index. Null clears.
void test_set_after_action_item(void (*hook)(size_t item));
#endif

}  // namespace mv::commands

namespace mv::shell {

template <>
struct Record<commands::ActionResult> {
  using R = commands::ActionResult;
  static constexpr std::string_view name = "ActionResult";
  static constexpr auto fields = std::tuple{
      field("success", &R::success), field("deleted", &R::deleted), field("failed", &R::failed)};
};

}  // namespace mv::shell
