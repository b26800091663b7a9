// Tells whether a folder holds only output that a tool can rebuild (dependency folders, build
// output, compiler and tool caches), from its name, its children and, for project output, its
// parent. Every look-up is made without following links, so a link named like a marker never
// counts and a link to a folder is not a folder.
//
// is_regenerable_folder_name, classify_folder, classify_folder_path, stat_child and
// marker_name_bit keep no state and may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "util/arena.h"

namespace mv {

// Paths longer than this are never examined: they would not fit the 4096-byte path buffers.
inline constexpr size_t kMaxExaminedPathBytes = 4095;

// Which rule recognised a folder.
enum class RegenKind : uint8_t {
  named_folder = 0,      // its name is one of the dependency or cache folder names
  project_output = 1,    // "target" or ".build" beside its project file
  cache_tag = 2,         // holds a valid cache-directory tag and is no virtual environment
  compiler_cache = 3,    // holds the folders h, o, tmp and z
  ide_derived_data = 4,  // holds Build/, Logs/, info.plist and an index or module cache
};

struct FolderClass {
  RegenKind kind = RegenKind::named_folder;  // 0 whenever rebuildable is false
  bool rebuildable = false;

  bool operator==(const FolderClass&) const = default;
};
static_assert(sizeof(FolderClass) == 2);

enum class FolderKind : uint8_t {
  missing = 0,      // absent, not a folder, a link, or not examinable
  folder = 1,       // a real folder, not found rebuildable or not classified
  rebuildable = 2,  // a real folder that classify_folder accepted
};

// The name equals, byte for byte, one of the dependency and cache folder names such as
// "node_modules" or "__pycache__".
bool is_regenerable_folder_name(std::string_view name);

// Classifies a path the caller already found to be a real folder. `path_z` is the same bytes
// NUL-terminated. The name is what follows the last '/', so a path ending in '/' has an empty
// name and only the rules about the folder's children apply.
FolderClass classify_folder(std::string_view path, const char* path_z);

// Examines the path itself first: longer than kMaxExaminedPathBytes, absent, a link or not a
// folder gives a class that is not rebuildable; otherwise classify_folder.
FolderClass classify_folder_path(std::string_view path);

// The mode (file type and permissions) of folder + "/" + name, read without following a
// final link and without triggering an automount; none when the joined path is longer than
// kMaxExaminedPathBytes or the look-up fails.
std::optional<mode_t> stat_child(std::string_view folder, std::string_view name);

// The bit of a layout child name ("h" 0x1, "o" 0x2, "tmp" 0x4, "z" 0x8, "Build" 0x10,
// "Logs" 0x20, "info.plist" 0x40, "Index.noindex" 0x80, "ModuleCache.noindex" 0x100), so a
// caller that has listed a folder can test a layout without touching the disk: all of
// kCompilerCacheBits, or all of kIdeRequiredBits and one of kIdeIndexBits (file types are the
// caller's to check).
std::optional<uint32_t> marker_name_bit(std::string_view name);
inline constexpr uint32_t kCompilerCacheBits = 0xF;
inline constexpr uint32_t kIdeRequiredBits = 0x70;
inline constexpr uint32_t kIdeIndexBits = 0x180;

// What one call on a store handle has learnt about folders, so that the temp-area walk of the
// protection test costs one status look-up, and at most one classification, per folder and
// call.
//
// The store handle holds one as a member and calls clear() at the start of every engine entry
// that takes the handle, before anything looks at a path: results are reused within a call
// and never across calls, since the disk may change between them. Only the thread making the
// current call on the handle may use it.
class FolderKindCache {
 public:
  // A disabled cache makes every look-up uncached, as a null one does.
  explicit FolderKindCache(bool enabled = true);
  FolderKindCache(const FolderKindCache&) = delete;
  FolderKindCache& operator=(const FolderKindCache&) = delete;

  // Forgets every entry and gives the arena's memory back. Cheap when nothing was stored.
  void clear();

  bool enabled() const { return enabled_; }
  size_t size() const { return entries_ ? entries_->size() : 0; }

 private:
  friend FolderKind folder_kind_cached(FolderKindCache*, std::string_view, bool);

  struct Entry {
    FolderKind kind;
    bool classified;  // the kind came from a look-up that asked for classification
  };
  using Map = std::pmr::unordered_map<std::string_view, Entry>;

  Arena arena_;  // the copied keys and the map's own storage
  bool enabled_;
  std::optional<Map> entries_;  // remade on clear(), since its storage lives in the arena
};

// The kind of the folder at `path`: missing, folder, or, when `classify` is true and
// classify_folder accepts it, rebuildable. Answers from the cache when it already knows
// enough (a stored missing or classified kind, or any kind when no classification is asked
// for) and stores what it examined; a cache that cannot grow only leaves the look-up
// uncached. `cache` may be null.
FolderKind folder_kind_cached(FolderKindCache* cache, std::string_view path, bool classify);

}  // namespace mv
