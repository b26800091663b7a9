// The disk-space commands: the scan into "space.mvs" and its restore, the overview and the four
// questions about the open disk-space results, their history, and moving their items to the
// Trash. They work on SpaceState as the duplicates commands work on ScanState, through the same
// routines; the two kinds never share a slot or a file.
//
// Every call on the open disk-space store holds SpaceState's open results, so a trash job,
// which holds them for its whole run, makes queries, the history, a restore and the install of
// a completed scan wait until it ends. A running scan holds nothing but its own slot.
#pragma once

#include "shell/dispatcher.h"

namespace mv::commands {

// start_space_scan, restore_last_space_scan, space_overview, space_children, space_largest,
// space_suggest, space_skipped, space_history and space_trash.
void register_space_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
