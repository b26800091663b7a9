#include "commands/delete_commands.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/command_answers.h"
#include "commands/delete_records.h"
#include "commands/settings_record.h"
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

// The engine's refusal while another job runs on the store. This window's own job is refused
// before, by DeleteState, so this one is always another copy's of the program.
constexpr std::string_view kEngineDeleteRunningText = "A delete is already running";

// The protected folders of the settings file that the list kept in `state` lacks: a window
// may protect a folder while this one's page has not heard of it yet. Fails when the file
// could not be read, for then the job cannot know what the other windows protect.
TextResult<std::vector<std::string>> unheard_protections(shell::ResultsState& state) {
  TextResult<std::string> path = settings_file_path();
  // No data folder: no window could have written a record.
  if (!path) return std::vector<std::string>();
  TextResult<std::vector<std::string>> recorded = recorded_protected_folders(*path);
  if (!recorded || recorded->empty()) return recorded;
  auto list = state.protected_paths.lock_or(shell::kProtectedBrokenText);
  if (!list) return failure(list.error());
  std::vector<std::string> unheard;
  for (std::string& entry : *recorded) {
    if (std::find((**list).begin(), (**list).end(), entry) == (**list).end()) {
      unheard.push_back(std::move(entry));
    }
  }
  return unheard;
}

// Puts the list kept in `state` back on the job's store once the job is done with the wider
// one, as the store had it. Left wider when that fails: it only protects more.
class ListInForce {
 public:
  ListInForce(shell::ResultsState& state, shell::OwnedStore& store)
      : state_(state), store_(store) {}
  ListInForce(const ListInForce&) = delete;
  ListInForce& operator=(const ListInForce&) = delete;
  ~ListInForce() {
    if (widened_) (void)shell::apply_kept_protected_locations(state_, store_);
  }

  // The list kept in `state` and `extra` on the store for the job.
  TextResult<void> widen(const std::vector<std::string>& extra) {
    std::vector<std::string> paths;
    {
      auto list = state_.protected_paths.lock_or(shell::kProtectedBrokenText);
      if (!list) return failure(list.error());
      paths = shell::store_list(state_, **list);
    }
    paths.insert(paths.end(), extra.begin(), extra.end());
    widened_ = true;
    return shell::apply_protected_locations(store_.get(), paths);
  }

 private:
  shell::ResultsState& state_;
  shell::OwnedStore& store_;
  bool widened_ = false;
};

// On the blocking worker. The open results are held until the job has ended, so the store the
// job works on cannot be superseded or closed under it, nor its protected list changed.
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
    return with_every_protection(
        state, *owner, [&](MvStoreHandle* store) -> TextResult<std::string> {
          const char* answer = call(store, request.c_str());
          if (answer == nullptr && shell::engine_error_text(store) == kEngineDeleteRunningText) {
            return failure(std::string(kOtherWindowDeleteBusyText));
          }
          return shell::engine_text_result(store, answer);
        });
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

TextResult<std::string> with_every_protection(
    shell::ResultsState& state, shell::OwnedStore& store,
    const std::function<TextResult<std::string>(MvStoreHandle*)>& ask) {
  TextResult<std::vector<std::string>> unheard = unheard_protections(state);
  if (!unheard) return failure(unheard.error());
  ListInForce in_force(state, store);
  if (!unheard->empty()) {
    if (TextResult<void> widened = in_force.widen(*unheard); !widened) {
      return failure(widened.error());
    }
  }
  // Copied before the list in force goes back, which reuses the memory the answer lies in.
  return ask(store.get());
}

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
