#include "commands/action_commands.h"

#include <sys/stat.h>

#include <optional>
#include <span>
#include <utility>

#include "commands/trash_callback.h"
#include "mv.h"
#include "shell/engine_bridge.h"
#include "util/mount_points.h"
#include "webview/trash.h"

namespace mv::commands {
namespace {

using shell::CommandEnv;
using shell::json_answer;
using webview::TextResult;

// A message when the item was not handled.
using Failure = std::optional<std::string>;

void record(ActionResult& result, const std::string& path, Failure failed) {
  if (failed) {
    result.success = false;
    result.failed.push_back({path, std::move(*failed)});
  } else {
    result.deleted.push_back(path);
  }
}

#ifdef MORVAST_TEST_HOOKS
void (*g_after_action_item)(size_t item) = nullptr;
#endif

void after_action_item([[maybe_unused]] size_t item) {
#ifdef MORVAST_TEST_HOOKS
  if (g_after_action_item) g_after_action_item(item);
#endif
}

// A folder that is or holds a mount point: the volume would go to the Trash with it, and
// emptying the Trash would delete the volume's files. A path the Trash would refuse anyway,
// or whose entry cannot be read, is left for the Trash to fail.
bool holds_a_mount(const std::string& path, CurrentMounts& mounts) {
  TextResult<std::string> entry = webview::absolute_trash_path(path);
  if (!entry) return false;
  struct stat st;
  if (::lstat(entry->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return mounts.at_or_below(*entry);
}

Failure trash_one(const std::string& path, CurrentMounts& mounts) {
  // The Trash would act on the path cut at its NUL, another item.
  if (TextResult<void> clean = shell::refuse_nul_bytes(path); !clean) {
    return std::string(kTrashFailureFrame) + clean.error();
  }
  if (holds_a_mount(path, mounts)) {
    return path + " is, or holds, a mounted file system and was not moved to the Trash";
  }
  // One path at a time: a missing path must fail here, and one failure must not stop the rest.
  TextResult<void> moved = webview::trash_paths(std::span<const std::string>(&path, 1));
  if (!moved) return std::string(kTrashFailureFrame) + moved.error();
  return {};
}

Failure delete_one(const std::string& path) {
  if (TextResult<void> clean = shell::refuse_nul_bytes(path); !clean) return clean.error();
  if (mv_unlink_path(path.c_str()) != 0) return "Could not delete " + path + ".";
  return {};
}

Failure move_one(const std::string& source, const std::string& destination) {
  for (const std::string* text : {&source, &destination}) {
    if (TextResult<void> clean = shell::refuse_nul_bytes(*text); !clean) return clean.error();
  }
  if (mv_rename_path(source.c_str(), destination.c_str()) != 0) {
    return "Could not move " + source + " to " + destination + ".";
  }
  return {};
}

}  // namespace

#ifdef MORVAST_TEST_HOOKS
void test_set_after_action_item(void (*hook)(size_t item)) { g_after_action_item = hook; }
#endif

ActionResult delete_files(const std::vector<std::string>& paths, bool use_trash) {
  ActionResult result;
  CurrentMounts mounts;  // read again whenever the mounts change, so a long list sees new ones
  for (size_t i = 0; i < paths.size(); ++i) {
    record(result, paths[i], use_trash ? trash_one(paths[i], mounts) : delete_one(paths[i]));
    after_action_item(i);
  }
  return result;
}

ActionResult move_files(const std::vector<TransferPair>& moves) {
  ActionResult result;
  for (const auto& [source, destination] : moves) record(result, source, move_one(source, destination));
  return result;
}

void register_action_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("move_files",
                      [](const CommandEnv&, std::vector<TransferPair> moves) {
                        return shell::CommandAnswer(json_answer(move_files(moves)));
                      });
  dispatcher.add_task("delete_files",
                      [](const CommandEnv&, std::vector<std::string> paths, bool use_trash) {
                        return shell::CommandAnswer(json_answer(delete_files(paths, use_trash)));
                      });
}

}  // namespace mv::commands
