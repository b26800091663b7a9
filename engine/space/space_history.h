// The disk-space history: per volume, a file of the last 30 disk-space scans made of it (the
// used space, the totals and the largest folders near the roots), from which the growth and
// shrink report is answered. The history is built from the section as scanned: removals since
// the scan change nothing in it.
//
// The file lives in the history folder as "space-history-" + 16 hex digits of the hash of the
// volume's mount path + ".json". It is untrusted input: anything that does not read by the
// strict rules below makes the whole history empty, and the next write replaces it.
#pragma once

#include <array>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "space/file_types.h"
#include "space/removal_overlay.h"
#include "space/space_section.h"
#include "util/arena.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/paths.h"
#include "util/result.h"

namespace mv {

inline constexpr uint64_t kHistoryFileLimit = 64 << 20;  // a file of exactly this size is read
inline constexpr size_t kHistoryEntriesKept = 30;
inline constexpr uint64_t kHistoryFoldersKept = 3000;
inline constexpr uint32_t kHistoryFolderMaxDepth = 3;
inline constexpr uint64_t kHistoryMinFolderBytes = 1048576;
inline constexpr uint64_t kHistoryFolderShare = 2000;  // folders of bytes / 2000 and more

struct HistoryFolder {
  std::string_view path;  // valid UTF-8
  uint64_t bytes = 0;     // of the folder and everything below it
};

// One recorded scan. Its strings view memory of the call (the scratch area, or the reader the
// file was parsed with).
struct HistoryEntry {
  explicit HistoryEntry(Allocator* alloc) : roots(alloc), folders(alloc) {}

  int64_t generated_at = 0;  // milliseconds since the epoch
  StringList roots;          // valid UTF-8
  uint64_t total = 0;        // volume size at scan time
  uint64_t free = 0;         // volume free bytes at scan time
  uint64_t bytes = 0;        // allocated bytes over the roots
  uint64_t files = 0;
  std::array<uint64_t, kFileTypeCount> types{};
  std::pmr::vector<HistoryFolder> folders;
};

using HistoryEntries = std::pmr::vector<HistoryEntry>;

// Reads a history file's text into `entries` (from their allocator; emptied first) by the strict
// rules; any failure is an error and leaves what was read unspecified. The strings view
// `reader`, which must outlive them.
Error parse_history(json::Reader& reader, std::string_view text, HistoryEntries& entries);

// Reads one entry's "folders" array.
Error parse_history_folders(json::Value& value, std::pmr::vector<HistoryFolder>& folders);

// Two root lists name the same scanned folders: as many strings, each of `stored` equal to
// some string of `current`.
bool same_roots(std::span<const std::string_view> stored, std::span<const std::string_view> current);

// "space-history-" + 16 lower-case hex digits of the mount path's hash + ".json", in `folder`
// without its trailing '/' (a folder of exactly "/" stays as it is). NUL-terminated just past
// the view, from `alloc`.
Result<std::string_view> history_file_path(Allocator* alloc, std::string_view folder,
                                           std::string_view mount);

// An entry's "generated_at", "roots", "total" and "free", with which both the file and the
// report begin an entry object.
void write_entry_start(JsonWriter& json, const HistoryEntry& entry);

// {"version":1,"mount":...,"entries":[...]}, minified.
Error write_history_file(JsonWriter& json, std::string_view mount,
                         std::span<const HistoryEntry* const> entries);

struct HistoryRequest {
  std::string_view folder;  // absolute
  std::span<const std::string_view> roots;  // the store's, as bytes
  int64_t generated_at = 0;  // milliseconds
};

// Records the scan of `view` in its volume's history file unless it is there already, then
// writes the growth and shrink report to `json`. `general` holds the file's raw bytes while
// they are read; everything else comes from `scratch`. Errors: OutOfRange (a damaged
// section), Invalid, OutOfMemory; the file's read and write never fail the call. `removed`
// only takes the ids of trashed folders out of the report.
Error update_space_history(Allocator* general, Allocator* scratch, const SpaceView& view,
                           const RemovalOverlay& removed, JsonWriter& json,
                           const HistoryRequest& request);

}  // namespace mv
