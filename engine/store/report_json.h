// The scan entry that answers a report instead of writing a store (mv_run_json), and the
// duplicates report it answers for a duplicate scan. The report has one fixed indented layout;
// paths are copied byte for byte (only '"', '\\' and bytes below 0x20 are escaped), so a path
// that is not UTF-8 leaves the text invalid UTF-8 in that place.
#pragma once

#include <span>
#include <string_view>

#include "scan/directory_analysis.h"
#include "scan/scan_results.h"
#include "util/error_codes.h"
#include "util/json_writer.h"

namespace mv {

// Appends the whole duplicates report of a scan to `out`, an indented writer: `groups` in
// their order, all of them, and the folder analysis when `analysis` is given.
// "generated_at" is the wall clock now. Errors: the writer's (OutOfMemory).
Error duplicates_report_json(JsonWriter& out, std::span<const DuplicateGroup> groups,
                             const ScanCounters& counters, const DirAnalysis* analysis);

// Appends one side of an overlap as the member `key` ("a" or "b"), up to its closing brace.
void write_overlap_side(JsonWriter& out, std::string_view key, const PairSide& side);

}  // namespace mv
