// The growth and shrink report that a call of the disk-space history answers: the recorded
// scans of the volume with their used space, the previous scan of the same folders, and the
// recorded folders that grew or shrank since then.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "space/removal_overlay.h"
#include "space/space_history.h"
#include "space/space_section.h"
#include "util/json_writer.h"

namespace mv {

inline constexpr size_t kGrowthListed = 30;
inline constexpr size_t kShrinkListed = 15;

struct HistoryReportInput {
  std::string_view mount;  // valid UTF-8
  int64_t current = 0;     // the open scan's generated_at
  std::span<const std::string_view> roots;           // the open scan's, valid UTF-8
  std::span<const HistoryEntry* const> entries;      // as the history now lists them
  std::span<const HistoryFolder> folders;            // the open scan's, bytes descending
  const RemovalOverlay* removed = nullptr;           // what went to the Trash since the scan
};

struct HistoryChange {
  std::string_view path;
  std::optional<uint64_t> before;  // none when the previous scan did not list the folder
  uint64_t now = 0;                // 0 when the open scan does not list it
  int64_t delta = 0;               // now - before, within +-(2^63 - 1)
};

// The previous scan: the last entry, in list order, older than `current` with the same roots.
const HistoryEntry* previous_history_entry(const HistoryReportInput& input);

// {"path","id","before","now","delta"}; "id" is the open scan's folder at that path, or null,
// also when the folder went to the Trash since (as `removed` records), so no one opens it.
Error write_history_change(JsonWriter& json, const SpaceView& view, const RemovalOverlay* removed,
                           const HistoryChange& change);

// {"mount","current","previous","entries","growth","shrink"}; the folder lists are matched in
// `scratch`. Errors: OutOfMemory.
Error write_history_report(JsonWriter& json, Allocator* scratch, const SpaceView& view,
                           const HistoryReportInput& input);

}  // namespace mv
