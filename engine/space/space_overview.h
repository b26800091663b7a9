// The summary of a disk-space scan: its roots and time, the volume it lives on, the totals
// corrected for what was removed since, the skipped-entry counts and the bytes by file type.
#pragma once

#include <cstdint>
#include <span>

#include "space/file_types.h"
#include "space/space_model.h"
#include "util/json_writer.h"

namespace mv {

// The "types" member: seven objects in FileType order, each "type", "bytes" and, when counts
// are given, "files".
void write_type_breakdown_json(JsonWriter& json, const NodeCounters& counters,
                               const uint64_t* files_by_type = nullptr);

}  // namespace mv
