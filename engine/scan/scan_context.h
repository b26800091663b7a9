// The scan context: what the command layer sets up for one scan through the mv_options_*
// entries, and the configuration a duplicates run is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mv.h"
#include "scan/progress_block.h"
#include "scan/walker.h"
#include "util/arena.h"
#include "util/error_codes.h"

namespace mv {

enum class ScanMode : uint32_t {
  Duplicates = 0,
  FolderCompare = 1,  // the first two roots
  DiskSpace = 2,
};

// Names the walker skips when the default excludes are on, and names of credential and
// secret files and folders. Both match an entry name byte for byte.
extern const std::span<const std::string_view> default_exclude_names;  // 20 names
extern const std::span<const std::string_view> credential_names;       // 27 names

// The scan switches that head a context and a run's configuration.
struct ScanSettings {
  uint64_t min_size = 1;  // smaller files are not recorded
  uint64_t max_size = 0;  // larger files are not recorded; 0 = no maximum
  uint64_t quick_hash_min_size = 4096;  // no setter changes it
  // Views filled by build_scan_config; always empty inside a context.
  std::span<const std::string_view> exclude_names;
  std::span<const std::string_view> never_scan_paths;
  std::span<const DevIno> never_scan_folders;  // below a root, by device and inode
  ProgressBlock* progress = nullptr;  // set by build_scan_config
  uint32_t threads = 0;               // 0 = automatic
  bool include_hidden = true;
  bool follow_symlinks = false;
  bool use_sha256 = false;
  bool skip_cachedir_folders = false;  // set by build_scan_config from use_default_excludes
  bool same_volume = true;
  bool skip_app_libraries = true;
  bool analyze_dirs = false;
};

// Whether a file of `size` bytes lies within the bounds of ScanSettings::min_size and
// max_size (0: no maximum).
inline bool size_within_bounds(uint64_t size, uint64_t min_size, uint64_t max_size) {
  return min_size <= size && (max_size == 0 || size <= max_size);
}

// One heap object per scan; its progress block never moves while it exists. Filled by the
// owning thread only; while a run is under way other threads may only cancel and read
// progress.
struct ScanContext {
  ScanContext() = default;
  ScanContext(const ScanContext&) = delete;
  ScanContext& operator=(const ScanContext&) = delete;

  ScanSettings settings;
  std::vector<std::string> roots;                 // in the order added
  std::optional<std::string> last_result_text;    // the last report mv_run_json returned
  std::vector<std::string> never_scan_names;
  std::vector<std::string> never_scan_paths;
  ProgressBlock progress_block;
  ScanMode mode = ScanMode::Duplicates;
  bool use_default_excludes = false;
  bool skip_credentials = false;
};

// What one duplicates run works from. Its lists hold views of the built-in tables and of the
// context's strings, so the run must end before the context is freed.
struct ScanConfig {
  ScanConfig() = default;
  ScanConfig(const ScanConfig&) = delete;
  ScanConfig& operator=(const ScanConfig&) = delete;

  Allocator* allocator = heap();  // every table of the run
  ScanSettings settings;
  std::vector<std::string_view> exclude_name_list;     // behind settings.exclude_names
  std::vector<std::string_view> never_scan_path_list;  // behind settings.never_scan_paths
  std::vector<std::string> trash_folders;              // never scanned as well
  std::vector<DevIno> trash_folder_ids;                // behind settings.never_scan_folders
  // The run's results (ScanRun) belong here, after the settings; they join this record
  // together with the pipeline that fills them.
};

// Fills `out` for a duplicates scan of `context`: exclude names in the order default excludes
// (when on), credential names (when skipped), never-scan names; the context's switches;
// its progress block; CACHEDIR.TAG skipping with the default excludes; the user's Trash
// folders among the never-scan paths, as a copy kept only there would be lost with the next
// emptying of the Trash, and their identities among the never-scan folders, for the same
// Trash reached by another name. OutOfMemory when a list cannot grow.
Error build_scan_config(ScanContext& context, ScanConfig* out);

}  // namespace mv

// The C interface's opaque context is the scan context itself.
struct MvScanContext final : mv::ScanContext {};
