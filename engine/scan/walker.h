// The parallel folder walker: enumerates one root folder (or accepts one root file) with up to
// 64 engine threads into a WalkConfig shared by all roots of a scan. It decides which folders
// and entries are skipped and why, and never blocks its caller forever on a hung mount.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "scan/progress_block.h"
#include "scan/scan_records.h"
#include "util/arena.h"
#include "util/engine_thread.h"
#include "util/error_codes.h"

namespace mv {

inline constexpr size_t kMaxRootPathBytes = 8190;  // a root of 8191 bytes or more is refused
inline constexpr size_t kMaxWalkPathBytes = 8190;  // longest folder + "/" + name walked
inline constexpr uint32_t kMaxWalkWorkers = kMaxPoolWorkers;

// A file system object as the kernel names it; two paths with one DevIno are one object.
struct DevIno {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DevIno&) const = default;
};

inline uint64_t dev_ino_hash(uint64_t device, uint64_t inode) {
  uint64_t h = (inode ^ (device * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

struct DevInoHash {
  size_t operator()(const DevIno& k) const { return dev_ino_hash(k.device, k.inode); }
};

// Built by the caller with empty lists and zero counters, shared by every walk_root call of one
// scan, then completed by dedupe_hard_links. The lists use `allocator`; every path view in them
// points into an arena of `worker_arenas`.
struct WalkConfig {
  explicit WalkConfig(Allocator* alloc = heap());
  WalkConfig(const WalkConfig&) = delete;
  WalkConfig& operator=(const WalkConfig&) = delete;

  ProgressBlock* progress = nullptr;  // null: no progress and no cancel
  uint64_t max_size = 0;              // 0 = no maximum
  std::mutex visited_lock;
  // Every folder opened so far, on every walk: a second arrival at one folder (a link, a bind
  // mount, the same file system mounted twice) is skipped, so no object is listed twice.
  std::pmr::unordered_set<DevIno, DevInoHash> visited_folders;
  std::pmr::vector<uint64_t> root_devices;
  std::span<const std::string_view> exclude_names;     // viewed, owned by the caller
  std::span<const std::string_view> never_scan_paths;  // viewed, owned by the caller
  // Folders below a root skipped as never-scan paths are, by identity: a bind mount or a
  // second mount gives them another path (viewed, owned by the caller; a few at most).
  std::span<const DevIno> never_scan_folders;
  std::pmr::vector<SkipRecord> skips;
  std::pmr::vector<std::string_view> roots;
  std::pmr::vector<IncompleteDirRecord> incomplete;
  uint64_t files_counted = 0;
  uint64_t bytes_counted = 0;
  uint64_t walk_errors = 0;
  uint64_t excluded_entries = 0;
  std::pmr::vector<LinkRecord> links;
  std::pmr::vector<FolderTally> folder_tallies;
  uint64_t min_size = 0;
  Allocator* allocator;
  std::pmr::vector<std::unique_ptr<Arena>> worker_arenas;
  std::pmr::vector<FileRecord> files;
  uint32_t threads = 0;  // 0 = number of processors
  bool record_details = false;
  bool skip_steam_libraries = false;
  bool skip_cachedir_folders = false;
  bool arenas_taken = false;
  bool post_pass_done = false;
  bool skip_media_libraries = false;
  bool same_volume = false;
  bool collapse_hard_links = false;
  bool follow_symlinks = false;
  bool include_hidden = false;
  // With record_details: a folder whose listing failed part-way also gets a skip record of its
  // own (unread), beside the error in its tally.
  bool record_cut_listings = false;
  // Copies the workers' file entries into `files`, and collapses hard links, on several
  // threads: faster, for more memory at the peak (every entry and every record held at once,
  // then 12 bytes more per record), where one thread frees the entries as it goes.
  bool parallel_post_walk = false;
};

// Walks one root into `config`; results accumulate across calls. Returns None, or PathTooLong,
// StatFailed, NotADirectory, CannotOpenDirectory, Cancelled or OutOfMemory. Unreadable folders
// and entries are not errors: they are counted and recorded.
Error walk_root(WalkConfig& config, std::string_view root);

// Frees every list, the visited set and, unless arenas_taken, the worker arenas.
void walk_deinit(WalkConfig& config);

// Moves the path arenas out to a consumer that keeps records past the walk.
std::pmr::vector<std::unique_ptr<Arena>> take_worker_arenas(WalkConfig& config);

// Workers a walk starts for `threads` (0 = processors): 1..64.
uint32_t walk_worker_count(uint32_t threads);

// True when the open folder holds a regular file "CACHEDIR.TAG" that starts with the cache
// directory tag signature.
bool has_cachedir_tag(int dir_fd);

// True when the folder path ends like a Steam library.
bool is_steam_library(std::string_view path);

// True on byte-exact equality with one entry.
bool path_in_list(std::span<const std::string_view> list, std::string_view path);
bool path_in_list(std::span<const std::string_view> list, const SplitPath& path);

}  // namespace mv
