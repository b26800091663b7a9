#include "commands/delete_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_answers.h"
#include "commands/delete_records.h"
#include "commands/trash_callback.h"
#include "mv.h"
#include "shell/command_state.h"
#include "shell/engine_bridge.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::DeleteState;
using shell::ScanState;
using webview::failure;
using webview::TextResult;

// mv_delete_duplicates and mv_delete_folders.
using DeleteEntry = const char* (*)(MvStoreHandle* store, const char* request, int use_trash,
                                    TrashCallback trash, void* context);

// The engine's refusal while another job runs on the store, here or in another copy of the
// program (whose job this window's DeleteState cannot see).
constexpr std::string_view kEngineDeleteRunningText = "A delete is already running";

// On the blocking worker. The open results are held until the job has ended, so the store the
// job works on cannot be superseded or closed under it.
CommandAnswer run_delete_job(shell::ResultsState& state, std::shared_ptr<DeleteState> jobs,
                             const DeleteCall& call, const std::string& request) {
  TextResult<shell::StoreSlot::Guard> open = shell::use_open_results(state);
  if (!open) return failure(open.error());
  const std::shared_ptr<shell::OwnedStore>& owner = **open;
  TextResult<shell::DeleteJob> job = shell::delete_job_begin(std::move(jobs), owner);
  if (!job) return failure(job.error());

  TextResult<std::string> report = [&]() -> TextResult<std::string> {
    if (TextResult<void> checked = shell::refuse_nul_bytes(request); !checked) {
      return failure(checked.error());
    }
    MvStoreHandle* store = owner->get();
    const char* answer = call(store, request.c_str());
    if (answer == nullptr && shell::engine_error_text(store) == kEngineDeleteRunningText) {
      return failure(std::string(shell::kDeleteBusyText));
    }
    return shell::engine_text_result(store, answer);
  }();
  shell::delete_job_end(std::move(job).value());
  return answer_of(std::move(report));
}

// A duplicates delete through `entry`, to the Trash or in place.
CommandAnswer run_duplicates_delete(const CommandEnv& env, DeleteEntry entry,
                                    const std::string& request, bool use_trash) {
  return run_delete(
      env, env.get<ScanState>(),
      [&](MvStoreHandle* store, const char* text) {
        return entry(store, text, use_trash ? 1 : 0, use_trash ? trash_callback : nullptr,
                     nullptr);
      },
      request);
}

CommandAnswer delete_duplicates(const CommandEnv& env, std::optional<BulkSelection> selection,
                                std::vector<std::string> extra, bool use_trash) {
  const std::string request =
      shell::to_json_text(DuplicateDeleteRequest{std::move(selection), std::move(extra)});
  return run_duplicates_delete(env, mv_delete_duplicates, request, use_trash);
}

// The runner both folder commands share; only the Trash flag tells them apart.
CommandAnswer delete_folders_run(const CommandEnv& env, const std::vector<FolderDelete>& items,
                                 bool use_trash) {
  return run_duplicates_delete(env, mv_delete_folders, shell::to_json_text(items), use_trash);
}

}  // namespace

CommandAnswer run_delete(const CommandEnv& env, shell::ResultsState& state, const DeleteCall& call,
                         const std::string& request) {
  // The job's guard keeps a reference of its own. Missing, it fails as get<> fails for any
  // state start-up did not register.
  std::shared_ptr<DeleteState> jobs = env.state ? env.state->get<DeleteState>() : nullptr;
  if (!jobs) env.get<DeleteState>();
  return run_blocking_command(env, kDeleteStoppedText, [&] {
    return run_delete_job(state, std::move(jobs), call, request);
  });
}

void register_delete_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("delete_duplicates",
                      [](const CommandEnv& env, std::optional<BulkSelection> selection,
                         std::vector<std::string> extra, bool use_trash) {
                        return delete_duplicates(env, std::move(selection), std::move(extra),
                                                 use_trash);
                      });
  dispatcher.add_task("delete_folders_permanently",
                      [](const CommandEnv& env, std::vector<FolderDelete> items) {
                        return delete_folders_run(env, items, false);
                      });
  dispatcher.add_task("trash_folders", [](const CommandEnv& env, std::vector<FolderDelete> items) {
    return delete_folders_run(env, items, true);
  });
}

}  // namespace mv::commands
