// The compare report: the JSON text a folder-compare run answers, in a fixed indented layout.
// Paths are copied byte for byte (only '"', '\\' and bytes below 0x20 are escaped), so a path
// that is not UTF-8 leaves the text invalid UTF-8 in that place.
#pragma once

#include <span>
#include <string_view>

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

}  // namespace mv
