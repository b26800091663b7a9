#include "commands/results_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_answers.h"
#include "commands/delete_commands.h"
#include "commands/duplicate_records.h"
#include "commands/open_store_query.h"
#include "shell/command_state.h"
#include "shell/engine_bridge.h"

namespace mv::commands {
namespace {

using shell::CommandAnswer;
using shell::CommandEnv;
using shell::JsonText;
using shell::ResultsState;
using shell::ScanState;
using shell::StoreSlot;
using webview::TextResult;
using webview::failure;

// A query whose record goes to the engine as its request text, written before the lock.
template <class Query>
CommandAnswer bridge_query(const CommandEnv& env, shell::EngineQuery entry, const Query& query) {
  return bridge_request(env.get<ScanState>(), entry, shell::to_json_text(query));
}

// The plan the review shows, computed with every protection a delete job then refuses: the
// page's list and the settings file's, so that the review never counts what the job keeps.
CommandAnswer bulk_plan(const CommandEnv& env, const PlanQuery& query) {
  ScanState& scan = env.get<ScanState>();
  const std::string request = shell::to_json_text(query);
  TextResult<StoreSlot::Guard> open = shell::use_open_results(scan);
  if (!open) return failure(open.error());
  return answer_of(with_every_protection(scan, ***open, [&](MvStoreHandle* store) {
    return shell::engine_query_json(store, mv_bulk_plan, request);
  }));
}

CommandAnswer get_set_members(const CommandEnv& env, uint64_t index) {
  // The engine checks the index against its sets and names an out-of-range one itself.
  return answer_of(ask_open_store(env.get<ScanState>(), [&](MvStoreHandle* store) {
    return shell::engine_text_result(store, mv_get_set_members(store, index));
  }));
}

CommandAnswer removed_status(const CommandEnv& env) {
  TextResult<std::string> status =
      ask_open_store(env.get<ScanState>(), [](MvStoreHandle* store) {
        return shell::engine_text_result(store, mv_removed_status(store));
      });
  // No results, broken results and an engine failure all read as nothing removed: the page
  // polls this to decide whether to show a rescan hint, never to report an error.
  if (!status) return JsonText{std::string(kNothingRemovedAnswer)};
  return JsonText{std::move(status).value()};
}

CommandAnswer protected_locations(const CommandEnv& env) {
  TextResult<std::string> locations =
      ask_open_store(env.get<ScanState>(), [](MvStoreHandle* store) {
        return shell::engine_text_result(store, mv_protected_locations(store));
      });
  // Without readable results there is no store whose locations could be listed, and the
  // settings view shows nothing for a failed listing; the reason is not the user's to fix.
  if (!locations) return JsonText{"null"};
  return JsonText{std::move(locations).value()};
}

// Keeps the protected list of `generation` in `state` unless it holds a newer one, then applies
// the newest list kept there to the store open there, if any. Answers the open results, still
// held. Nothing else is held while the open results are waited for, which a delete may hold for
// minutes.
TextResult<StoreSlot::Guard> store_and_apply(ResultsState& state,
                                             const std::vector<std::string>& paths,
                                             uint64_t generation) {
  if (TextResult<void> kept = shell::keep_protected_list(state, paths, generation); !kept) {
    return failure(kept.error());
  }
  TextResult<StoreSlot::Guard> open =
      state.open_results.lock_or(std::string(shell::kResultsBrokenText));
  if (!open) return open;
  if (**open) {
    TextResult<void> applied = shell::apply_newer_protected_locations(state, ***open);
    if (!applied) return failure(applied.error());
  }
  return open;
}

CommandAnswer set_protected_locations(const CommandEnv& env, std::vector<std::string> paths) {
  ScanState& scan = env.get<ScanState>();
  shell::SpaceState& space = env.get<shell::SpaceState>();
  // A refused list is never kept, so the one in force before stays so everywhere.
  if (TextResult<void> checked = shell::check_protected_list(paths); !checked) {
    return failure(checked.error());
  }
  // Overlapping calls meet in each slot and store by their generation, so the list of the
  // last call to start stays in force everywhere, whichever call gets where first.
  const uint64_t generation = shell::next_protected_generation();

  // Disk space first. A failure stops here and keeps what was replaced before it.
  if (TextResult<StoreSlot::Guard> open = store_and_apply(space, paths, generation); !open) {
    return failure(open.error());
  }

  TextResult<StoreSlot::Guard> open = store_and_apply(scan, paths, generation);
  if (!open) return failure(open.error());
  if (!**open) return JsonText{"null"};
  MvStoreHandle* store = (**open)->get();
  return answer_of(shell::engine_text_result(store, mv_protected_locations(store)));
}

}  // namespace

void register_results_commands(shell::CommandDispatcher& dispatcher) {
  dispatcher.add_task("get_groups", [](const CommandEnv& env, GroupQuery query) {
    return bridge_query(env, mv_get_groups, query);
  });
  dispatcher.add_task("get_identical_sets", [](const CommandEnv& env, FolderQuery query) {
    return bridge_query(env, mv_get_identical_sets, query);
  });
  dispatcher.add_task("get_overlaps", [](const CommandEnv& env, FolderQuery query) {
    return bridge_query(env, mv_get_overlaps, query);
  });
  dispatcher.add_task("get_facets", [](const CommandEnv& env, FacetQuery query) {
    return bridge_query(env, mv_get_facets, query);
  });
  dispatcher.add_task("bulk_plan",
                      [](const CommandEnv& env, PlanQuery query) { return bulk_plan(env, query); });
  dispatcher.add_task("bulk_summary", [](const CommandEnv& env, Filters filters) {
    return bridge_query(env, mv_bulk_summary, filters);
  });
  dispatcher.add_task("get_set_members", [](const CommandEnv& env, uint64_t index) {
    return get_set_members(env, index);
  });
  dispatcher.add_task("removed_status", [](const CommandEnv& env) { return removed_status(env); });
  dispatcher.add_task("protected_locations",
                      [](const CommandEnv& env) { return protected_locations(env); });
  dispatcher.add_task("set_protected_locations",
                      [](const CommandEnv& env, std::vector<std::string> paths) {
                        return set_protected_locations(env, std::move(paths));
                      });
}

}  // namespace mv::commands
