// How a command asks the engine about the open results of one kind: with the state's open
// results held from the look at the slot until the answer is copied out, so that no install,
// delete or other call on the handle comes in between.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "commands/command_answers.h"
#include "shell/command_state.h"
#include "shell/dispatcher.h"
#include "shell/engine_bridge.h"

namespace mv::commands {

using webview::TextResult;

// Calls `ask` with the open store of `state` while holding its open results, and answers what
// it answered: a copy, since the next call on the handle reuses the memory the engine's text
// lies in. Fails with kResultsBrokenText or kNoResultsText without calling `ask`.
template <class Ask>
TextResult<std::string> ask_open_store(shell::ResultsState& state, Ask&& ask) {
  TextResult<shell::StoreSlot::Guard> open = shell::use_open_results(state);
  if (!open) return webview::failure(open.error());
  return std::forward<Ask>(ask)((**open)->get());
}

// The engine's answer to `request`, a record written before the lock is taken, sent to
// `entry` on the open store of `state`.
inline shell::CommandAnswer bridge_request(shell::ResultsState& state, shell::EngineQuery entry,
                                           std::string_view request) {
  return answer_of(ask_open_store(state, [&](MvStoreHandle* store) {
    return shell::engine_query_json(store, entry, request);
  }));
}

}  // namespace mv::commands
