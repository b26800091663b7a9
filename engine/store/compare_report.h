// The compare report: the JSON text a folder-compare run answers, in a fixed indented layout.
// Paths are copied byte for byte (only '"', '\\' and bytes below 0x20 are escaped), so a path
// that is not UTF-8 leaves the text invalid UTF-8 in that place.
#pragma once

#include <span>
#include <string_view>

#include "scan/scan_context.h"
#include "store/folder_compare.h"
#include "util/error_codes.h"
#include "util/file_util.h"
#include "util/json_writer.h"

namespace mv {

// Appends the member `"name": [ ... ]` of one list, one path per line; an empty list is
// `"name": []`.
void write_path_list_json(JsonWriter& out, std::string_view name,
                          std::span<const std::string_view> paths);

// Appends the whole report of `result` to `out`. Errors: OutOfMemory.
Error compare_report_json(ByteBuffer& out, const CompareResult& result);

// The folder-compare run of a context that holds at least two roots: compares the first with
// the second (further roots are ignored) with the context's size bounds, thread count and
// switches, publishing in its progress block, and appends the report to `out`. Never-scan
// entries, default excludes and credential skipping play no part. On success the phase is
// done with the counters 0 but files_found; on failure the progress stays as the comparison
// left it. The cancel flag is left for the run entry to clear. Errors: Invalid with fewer
// than two roots, those of compare_trees, OutOfMemory while writing.
Error run_compare_report(ScanContext& context, ByteBuffer& out);

}  // namespace mv
