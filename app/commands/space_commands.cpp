/*
 * Turns the page's disk-space requests into engine calls on one shared SpaceState. A scan or a
 * restore fills its results; the overview, the questions, the history and the trash job then work
 * on the store held there, so they need one of those two to have succeeded first. Handlers keep
 * nothing between calls: they fetch the state from the environment, and a failed step returns
 * early as the command's answer.
 */
#include "commands/space_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "commands/command_answers.h"
#include "commands/delete_commands.h"
#include "commands/open_store_query.h"
#include "commands/scan_commands.h"
#include "commands/scan_options.h"
#include "commands/space_records.h"
#include "commands/trash_callback.h"
#include "mv.h"
#include "shell/app_config.h"
#include "shell/command_state.h"
#include "shell/engine_bridge.h"
#include "webview/paths.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::SpaceState;
using webview::failure;

CommandAnswer start_space_scan_blocking(SpaceState& state, const ScanOptions& options,
                                        const std::string& path) {
  return run_scan_into_results(state, ScanKind::DiskSpace, mv_space_overview, path, options);
}

CommandAnswer start_space_scan(const CommandEnv& env, const ScanOptions& options) {
  SpaceState& state = env.get<SpaceState>();
  // Resolved before the job starts, so a missing data folder is answered without starting a scan.
  TextResult<std::string> path = space_scan_path();
  if (!path) return failure(path.error());
  // The job borrows `options` and `path` from this frame by reference, so it must have ended
  // before this function returns.
  return run_blocking_command(env, kScanStoppedText, [&] {
    return start_space_scan_blocking(state, options, *path);
  });
}

CommandAnswer restore_last_space_scan(const CommandEnv& env) {
  // The path function itself is handed over, not its result, so a failure to find the path arises
  // inside the restore.
  return restore_results(env.get<SpaceState>(), mv_space_overview, space_scan_path);
}

CommandAnswer space_overview(const CommandEnv& env) {
  return answer_of(ask_open_store(env.get<SpaceState>(), [](MvStoreHandle* store) {
    return shell::engine_text_result(store, mv_space_overview(store));
  }));
}

// A question about the open disk-space results, written before the lock is taken.
template <class Query>
CommandAnswer space_query(const CommandEnv& env, shell::EngineQuery entry, const Query& query) {
  // The query's type picks the space_request overload. A default SpaceLargestQuery becomes
  // {"node":null,"path":null,"kind":"files","type":null,"limit":100}.
  return bridge_request(env.get<SpaceState>(), entry, space_request(query));
}

CommandAnswer space_history(const CommandEnv& env) {
  SpaceState& state = env.get<SpaceState>();
  TextResult<std::string> data = webview::app_data_folder(shell::kIdentifier);
  if (!data) return failure(webview::data_folder_failure(data.error()));
  // Created before the open results are looked at, so a call without them still leaves it.
  const std::string folder = std::move(data).value() + "/space-history";
  if (TextResult<void> created = create_folders(folder); !created) return failure(created.error());
  // The folder goes to the engine as the path's bytes, which need not be UTF-8.
  return answer_of(ask_open_store(state, [&](MvStoreHandle* store) -> TextResult<std::string> {
    // c_str() ends at the first NUL for the engine, so a folder name holding one would reach it
    // shortened and name another folder.
    if (TextResult<void> clean = shell::refuse_nul_bytes(folder); !clean) {
      return failure(clean.error());
    }
    return shell::engine_text_result(store, mv_space_history(store, folder.c_str()));
  }));
}

CommandAnswer space_trash(const CommandEnv& env, const std::vector<SpaceItem>& items) {
  SpaceState& state = env.get<SpaceState>();
  // A folder with id 7 and a file with id 9 give
  // {"items":[{"kind":"dir","id":7},{"kind":"file","id":9}]}.
  const std::string request = space_trash_request(items);
  return run_delete(
      env, state,
      [](MvStoreHandle* store, const char* text) {
        // The context is null because trash_callback ignores it and reports only through its
        // return value and error buffer.
        return mv_space_trash(store, text, trash_callback, nullptr);
      },
      request);
}

}  // namespace

void register_space_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("start_space_scan", [](const CommandEnv& env, ScanOptions options) {
    return start_space_scan(env, options);
  });
  dispatcher.add_task("restore_last_space_scan",
                      [](const CommandEnv& env) { return restore_last_space_scan(env); });
  dispatcher.add_task("space_overview", [](const CommandEnv& env) { return space_overview(env); });
  // The handler's parameter type decides which record the arguments are read into. Entry and
  // record must be paired by hand here: space_query accepts any combination, so the compiler would
  // not notice a mismatch.
  dispatcher.add_task("space_children", [](const CommandEnv& env, SpaceChildrenQuery query) {
    return space_query(env, mv_space_children, query);
  });
  dispatcher.add_task("space_largest", [](const CommandEnv& env, SpaceLargestQuery query) {
    return space_query(env, mv_space_largest, query);
  });
  dispatcher.add_task("space_suggest", [](const CommandEnv& env, SpaceSuggestQuery query) {
    return space_query(env, mv_space_suggest, query);
  });
  dispatcher.add_task("space_skipped", [](const CommandEnv& env, SpaceSkippedQuery query) {
    return space_query(env, mv_space_skipped, query);
  });
  dispatcher.add_task("space_history", [](const CommandEnv& env) { return space_history(env); });
  dispatcher.add_task("space_trash", [](const CommandEnv& env, std::vector<SpaceItem> items) {
    return space_trash(env, items);
  });
}

}  // namespace mv::commands
