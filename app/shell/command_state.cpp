#include "shell/command_state.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "shell/app_config.h"
#include "shell/engine_bridge.h"
#include "webview/paths.h"
#include "webview/record_reader.h"

namespace mv::shell {
namespace {

using webview::failure;

std::atomic<uint64_t> g_protected_generation{0};

// The swap itself. The reference the slot held goes here, with the slot still held, so the
// superseded store is closed before anyone can take the slot again.
void swap_in(StoreSlot::Guard& open_results, std::shared_ptr<OwnedStore> owner) {
  std::shared_ptr<OwnedStore> previous = std::exchange(*open_results, std::move(owner));
  previous.reset();
}

enum class Apply : uint8_t { Always, IfNewer };

// The list `state` keeps, copied under its lock, put on `store` with its generation.
TextResult<void> apply_kept_list(ResultsState& state, OwnedStore& store, Apply when) {
  std::vector<std::string> paths;
  uint64_t generation = 0;
  {
    auto list = state.protected_paths.lock_or(kProtectedBrokenText);
    if (!list) return failure(list.error());
    // An older change reaching the store after a newer one must not undo it.
    if (when == Apply::IfNewer && state.protected_generation <= store.list_generation) return {};
    paths = store_list(state, **list);
    generation = state.protected_generation;
  }
  if (TextResult<void> applied = apply_protected_locations(store.get(), paths); !applied) {
    return applied;
  }
  store.list_generation = generation;
  return {};
}

// Steps 1 to 3 of an install: the protected list in force on the owned store, then the swap.
// On failure the owner, the store's only one, closes it on the way out.
TextResult<void> install_owned(ResultsState& state, StoreSlot::Guard& open_results,
                               std::shared_ptr<OwnedStore> owner) {
  if (TextResult<void> applied = apply_kept_protected_locations(state, *owner); !applied) {
    return failure(applied.error());
  }
  swap_in(open_results, std::move(owner));
  return {};
}

}  // namespace

std::vector<std::string> program_folders() {
  std::vector<std::string> folders;
  for (auto folder : {webview::app_cache_folder, webview::app_data_folder,
                      webview::app_config_folder}) {
    TextResult<std::string> path = folder(kIdentifier);
    // The engine refuses a relative entry, which would leave no list in force at all.
    if (path && path->starts_with('/')) folders.push_back(std::move(path).value());
  }
  return folders;
}

std::vector<std::string> store_list(const ResultsState& state, std::vector<std::string> paths) {
  paths.insert(paths.end(), state.always_protected.begin(), state.always_protected.end());
  return paths;
}

uint64_t next_protected_generation() { return g_protected_generation.fetch_add(1) + 1; }

TextResult<void> check_protected_list(const std::vector<std::string>& paths) {
  for (const std::string& entry : paths) {
    if (TextResult<void> clean = refuse_nul_bytes(entry); !clean) return clean;
    if (!entry.starts_with('/')) {
      return failure("protected location \"" + entry + "\" is not an absolute path");
    }
  }
  return {};
}

TextResult<void> keep_protected_list(ResultsState& state, const std::vector<std::string>& paths,
                                     uint64_t generation) {
  auto list = state.protected_paths.lock_or(kProtectedBrokenText);
  if (!list) return failure(list.error());
  if (generation > state.protected_generation) {
    **list = paths;
    state.protected_generation = generation;
  }
  return {};
}

TextResult<void> apply_protected_locations(MvStoreHandle* store,
                                           const std::vector<std::string>& paths) {
  const std::string json = to_json_text(paths);
  if (TextResult<void> clean = refuse_nul_bytes(json); !clean) return clean;
  if (mv_set_protected_locations(store, json.c_str()) != 0) {
    return failure(engine_error_text(store));
  }
  return {};
}

TextResult<void> apply_kept_protected_locations(ResultsState& state, OwnedStore& store) {
  return apply_kept_list(state, store, Apply::Always);
}

TextResult<void> apply_newer_protected_locations(ResultsState& state, OwnedStore& store) {
  return apply_kept_list(state, store, Apply::IfNewer);
}

TextResult<void> install_results(ResultsState& state, MvStoreHandle* store) {
  // Declared first, so that a store refused here is closed after the slot is let go.
  std::shared_ptr<OwnedStore> owner = adopt<OwnedStore>(store);
  TextResult<StoreSlot::Guard> open_results = state.open_results.lock_or(kResultsBrokenText);
  if (!open_results) return failure(open_results.error());
  return install_owned(state, *open_results, std::move(owner));
}

TextResult<void> install_results(ResultsState& state, StoreSlot::Guard& open_results,
                                 MvStoreHandle* store) {
  return install_owned(state, open_results, adopt<OwnedStore>(store));
}

TextResult<void> claim_running_scan(ResultsState& state,
                                    std::shared_ptr<OwnedScanContext> context) {
  auto running = state.running_scan.lock_or(kScannerBrokenText);
  if (!running) return failure(running.error());
  if (**running) return failure(std::string(state.scan_busy_text));
  **running = std::move(context);
  return {};
}

void clear_running_scan(ResultsState& state) {
  // A broken slot stays as it is; its scan is no one's to free.
  if (auto running = state.running_scan.lock()) (*running)->reset();
}

void release_open_result(TextResult<MvStoreHandle*> outcome) {
  // A failure text is dropped on purpose: the caller reports its own failure instead.
  if (outcome) mv_store_close(*outcome);
}

TextResult<StoreSlot::Guard> use_open_results(ResultsState& state) {
  TextResult<StoreSlot::Guard> guard = state.open_results.lock_or(kResultsBrokenText);
  if (guard && !**guard) return failure(std::string(kNoResultsText));
  return guard;
}

TextResult<DeleteJob> delete_job_begin(std::shared_ptr<DeleteState> state,
                                       std::shared_ptr<OwnedStore> owner) {
  auto job = state->current_job.lock_or(kDeletingBrokenText);
  if (!job) return failure(job.error());
  if (**job) return failure(std::string(kDeleteBusyText));
  **job = std::move(owner);
  return DeleteJob(std::move(state));
}

DeleteJob::~DeleteJob() { end(); }

void DeleteJob::end() {
  if (!state_) return;
  // A broken slot stays as it is.
  if (auto job = state_->current_job.lock()) (*job)->reset();
  state_.reset();
}

void delete_job_end(DeleteJob job) { job.end(); }

}  // namespace mv::shell
