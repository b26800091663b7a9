// The small commands answered at once on the thread that delivers them: the engine's version,
// its built-in credential names, the home folder, and the progress and cancel commands of the
// duplicate and disk-space scans. They take no arguments, hold at most one slot for a few
// reads or one flag write, never take the open results, and answer a value even when a slot
// is broken (as if nothing were running).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mv.h"
#include "shell/dispatcher.h"

namespace mv::commands {

// One reading of a running scan's progress, the engine's values passed on as they are.
struct ScanProgressSnapshot {
  uint32_t phase = 0;
  uint64_t files_found = 0;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t stalled_ms = 0;
  // The longest-busy worker's path, valid UTF-8, "…" in front when the engine cut it.
  std::optional<std::string> current_path;
};

// The most of a worker's path that one reading copies.
inline constexpr size_t kProgressPathBytes = 1024;

ScanProgressSnapshot read_scan_progress(const MvScanContext* context);
// {"phase":…,"files_found":…,"done":…,"total":…,"bytes_done":…,"bytes_total":…,
//  "stalled_ms":…,"current_path":…} without spaces.
std::string write_scan_progress_json(const ScanProgressSnapshot& snapshot);

void register_progress_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
