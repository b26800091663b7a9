// The deletes of what the user chose in the open duplicates results: duplicate copies picked
// by a rule and by hand, and whole folders that have identical copies left. The commands only
// write the engine's request; the engine re-checks every item against the scan before it
// removes it or hands it to the Trash, and its report goes to the page unchanged.
//
// The delete runs on a blocking worker holding ScanState's open results for the whole engine
// call, so queries, restores, a newly completed scan's install and a second delete wait for it.
// The job is registered in DeleteState meanwhile, where the progress and cancel commands find
// it, and a disk-space trash job is refused as busy.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mv.h"
#include "shell/command_state.h"
#include "shell/dispatcher.h"

namespace mv::commands {

// A worker that ended without a result; the runtime's description follows.
inline constexpr std::string_view kDeleteStoppedText =
    "The delete stopped after an internal error: ";

// What a delete or trash is refused with while another copy of the program, as another window
// is, runs its job on the same results; this window's own job gets kDeleteBusyText.
inline constexpr std::string_view kOtherWindowDeleteBusyText =
    "A delete is already running in another window. Wait for it to finish.";

// One engine delete or trash entry called on the job's store with the request text; answers
// the engine's report, or null with the store's last error.
using DeleteCall = std::function<const char*(MvStoreHandle* store, const char* request)>;

// Runs `call` with `request` as the one delete job of the process, on a blocking worker: the
// open results of `state` held for the whole run and the store registered in DeleteState
// meanwhile. Besides the protected list in force, the job refuses what the "protectedFolders"
// of the settings file cover as it starts, so that a folder another window protected is kept
// before this window's page has heard of it. Answers the report, or kNoResultsText,
// kDeleteBusyText, kOtherWindowDeleteBusyText, a slot's broken text, the settings file's
// read failure, the engine's failure, or kDeleteStoppedText with the worker's failure.
shell::CommandAnswer run_delete(const shell::CommandEnv& env, shell::ResultsState& state,
                                const DeleteCall& call, const std::string& request);

// Calls `ask` with the store of `store`, whose open results in `state` the caller holds, and
// with the protected folders of the settings file that the list kept in `state` lacks added to
// the store's list meanwhile, as a delete job refuses them: a window may protect a folder while
// this one's page has not heard of it yet. Answers what `ask` answered (a copy, made before the
// kept list goes back), or, without calling it, the settings file's read failure.
webview::TextResult<std::string> with_every_protection(
    shell::ResultsState& state, shell::OwnedStore& store,
    const std::function<webview::TextResult<std::string>(MvStoreHandle*)>& ask);

// delete_duplicates, delete_folders_permanently and trash_folders.
void register_delete_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
