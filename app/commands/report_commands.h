// The one-shot duplicate report and the folder comparison: a scan run straight to the
// engine's JSON report, with no results store and no shared state, so it neither refuses
// while a stored scan runs nor can be seen or cancelled by the progress commands. Both answer
// a ReportResponse, {"success","data","error"} in that order, so that a failure reaches the
// page as data; every object inside "data" has its keys in ascending byte order.
#pragma once

#include <cstddef>
#include <vector>

#include "shell/dispatcher.h"
#include "webview/record_reader.h"

namespace mv::commands {

// The most duplicate groups one report carries to the page: those that free the most space.
inline constexpr size_t kMaxReportGroups = 10000;

// Stable sort by each group's "savings", largest first. A group that is not an object, lacks
// "savings" or holds anything but a non-negative whole number there counts as 0.
void sort_groups_by_savings(std::vector<shell::JsonValue>& groups);

// scan_duplicates and compare_folders.
void register_report_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
