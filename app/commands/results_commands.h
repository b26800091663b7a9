// The queries over the open duplicates results and the protected-location commands. Each
// query reads its record, writes the engine's request before any lock, then asks the engine
// while it holds ScanState's open results, and hands the engine's JSON answer to the page
// unchanged: no paging, sorting or limits are added here.
//
// The user's protected list lives in both states and in every open store. Each change carries
// a generation, and neither a state nor a store takes a list older than the one it holds, so
// the list of the last change to start is the one in force everywhere; no change waits for
// one state's results while holding anything the other state needs. A disk-space store gets
// the program's own folders after the user's list. A list the engine would refuse is refused
// before either state keeps it, so the list in force before stays in force. bulk_plan, the
// review's plan, also counts the settings file's protected folders, as the delete it shows does.
#pragma once

#include <string_view>

#include "shell/dispatcher.h"

namespace mv::commands {

// What removed_status answers whenever it cannot ask the engine.
inline constexpr std::string_view kNothingRemovedAnswer = R"({"count":0,"needs_rescan":false})";

// get_groups, get_identical_sets, get_overlaps, get_facets, bulk_plan, bulk_summary,
// get_set_members, removed_status, protected_locations and set_protected_locations.
void register_results_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
