/*
 * Recognises folders that tools can rebuild, by trying rules on the name, the project file beside
 * the folder, the layout of its children and a cache tag, in that order; the first that holds
 * decides. classify_folder expects a real folder, so classify_folder_path and examine_folder check
 * that before they call it. Child look-ups go through stat_child, which builds the path in a fixed
 * stack buffer, and a look-up that fails counts as a child that is not there. folder_kind_cached
 * puts a cache in front of examine_folder and examines a folder again when a stored answer lacks
 * the classification now asked for.
 */
#include "query/folder_classifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>
#include <span>

#include "scan/walker.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

// The extra byte is for the terminating NUL, so a path of exactly 4095 bytes still fits.
constexpr size_t kPathBufferBytes = kMaxExaminedPathBytes + 1;
using PathBuffer = std::array<char, kPathBufferBytes>;

// A name in this list is enough by itself, with no look at the disk. A name that people also give
// to folders of their own work belongs in a rule with markers, as "target" does.
constexpr std::string_view kRegenerableFolderNames[] = {
    "node_modules", "bower_components", ".zig-cache",    "zig-cache",
    "zig-out",      "DerivedData",      "__pycache__",   ".next",
    ".nuxt",        ".svelte-kit",      ".turbo",        ".parcel-cache",
    ".tox",         ".mypy_cache",      ".pytest_cache", ".ruff_cache",
};

// One marker is enough. The spans point into the constexpr arrays below, which last as long as the
// program.
struct ProjectOutputRule {
  std::string_view folder_name;
  std::span<const std::string_view> markers;  // regular files looked for in the parent
};
constexpr std::string_view kTargetMarkers[] = {"Cargo.toml", "pom.xml"};
constexpr std::string_view kSwiftBuildMarkers[] = {"Package.swift"};
constexpr ProjectOutputRule kProjectOutputRules[] = {
    {"target", kTargetMarkers},
    {".build", kSwiftBuildMarkers},
};

// An empty list sets no condition, which is how the compiler cache rule asks for folders alone.
struct MarkerLayoutRule {
  RegenKind kind;
  std::span<const std::string_view> folders;         // all required
  std::span<const std::string_view> files;           // all required, regular files
  std::span<const std::string_view> any_of_folders;  // one required, when not empty
};
constexpr std::string_view kCompilerCacheFolders[] = {"h", "o", "tmp", "z"};
constexpr std::string_view kIdeFolders[] = {"Build", "Logs"};
constexpr std::string_view kIdeFiles[] = {"info.plist"};
constexpr std::string_view kIdeIndexFolders[] = {"Index.noindex", "ModuleCache.noindex"};
constexpr MarkerLayoutRule kMarkerLayoutRules[] = {
    {RegenKind::compiler_cache, kCompilerCacheFolders, {}, {}},
    {RegenKind::ide_derived_data, kIdeFolders, kIdeFiles, kIdeIndexFolders},
};

constexpr std::string_view kCacheTagName = "CACHEDIR.TAG";
// A tagged folder holding this is a virtual environment: the user's installed packages.
constexpr std::string_view kVirtualEnvMarker = "pyvenv.cfg";

struct MarkerBit {
  std::string_view name;
  uint32_t bit;
};
// These names repeat those of the layout rules, and the masks in the header are sums of these
// bits: h, o, tmp and z make 0xF, Build, Logs and info.plist make 0x70, and the two index names
// make 0x180. A change to a layout has to be made in all three places.
constexpr MarkerBit kMarkerBits[] = {
    {"h", 0x1},
    {"o", 0x2},
    {"tmp", 0x4},
    {"z", 0x8},
    {"Build", 0x10},
    {"Logs", 0x20},
    {"info.plist", 0x40},
    {"Index.noindex", 0x80},
    {"ModuleCache.noindex", 0x100},
};

// `pieces` joined into `out` with a terminating NUL; false when they do not fit or hold a NUL,
// which would make the system look up a shorter path than the one asked about.
bool join_terminated(std::initializer_list<std::string_view> pieces, PathBuffer& out) {
  size_t used = 0;
  for (std::string_view piece : pieces) {
    // `used` stays at or below the limit, so the subtraction cannot wrap and the NUL has its
    // place. After a folder of 4090 bytes and the "/", a name of 4 bytes fits and one of 5 does
    // not.
    if (piece.size() > kMaxExaminedPathBytes - used) return false;
    if (piece.find('\0') != std::string_view::npos) return false;
    std::memcpy(out.data() + used, piece.data(), piece.size());
    used += piece.size();
  }
  out[used] = '\0';
  return true;
}

std::optional<mode_t> status_no_follow(const char* path_z) {
  struct statx st;
  // The mask is checked as well as the result, because a file system may leave the type out, and
  // the mode would then not tell a folder from a file.
  if (::statx(AT_FDCWD, path_z, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE,
              &st) != 0 ||
      (st.stx_mask & STATX_TYPE) == 0) {
    return std::nullopt;
  }
  return static_cast<mode_t>(st.stx_mode);
}

// For a link the mode is that of the link itself, so it passes neither this test nor the one for
// regular files.
bool child_is_folder(std::string_view folder, std::string_view name) {
  std::optional<mode_t> mode = stat_child(folder, name);
  return mode && S_ISDIR(*mode);
}

bool child_is_regular_file(std::string_view folder, std::string_view name) {
  std::optional<mode_t> mode = stat_child(folder, name);
  return mode && S_ISREG(*mode);
}

bool layout_matches(const MarkerLayoutRule& rule, std::string_view path) {
  // The first name that is absent ends the test, so a folder without "h" or "Build" costs one
  // look-up per layout rule.
  for (std::string_view name : rule.folders) {
    if (!child_is_folder(path, name)) return false;
  }
  for (std::string_view name : rule.files) {
    if (!child_is_regular_file(path, name)) return false;
  }
  if (rule.any_of_folders.empty()) return true;
  for (std::string_view name : rule.any_of_folders) {
    if (child_is_folder(path, name)) return true;
  }
  return false;
}

bool folder_has_cache_tag(const char* path_z) {
  // A final link is not followed: the tag must be in this folder itself.
  UniqueFd folder(::open(path_z, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder that cannot be opened counts as untagged, and so as not rebuildable.
  return folder.valid() && has_cachedir_tag(folder.get());
}

// Keeps apart what classify_folder_path merges: a path that is no real folder gives missing, while
// a real folder that no rule accepts gives folder.
FolderKind examine_folder(std::string_view path, bool classify) {
  PathBuffer path_z;
  if (!join_terminated({path}, path_z)) return FolderKind::missing;
  std::optional<mode_t> mode = status_no_follow(path_z.data());
  if (!mode || !S_ISDIR(*mode)) return FolderKind::missing;
  if (!classify) return FolderKind::folder;
  return classify_folder(path, path_z.data()).rebuildable ? FolderKind::rebuildable
                                                          : FolderKind::folder;
}

}  // namespace

bool is_regenerable_folder_name(std::string_view name) {
  for (std::string_view known : kRegenerableFolderNames) {
    if (name == known) return true;
  }
  return false;
}

FolderClass classify_folder(std::string_view path, const char* path_z) {
  size_t last_slash = path.rfind('/');
  std::string_view name = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);

  // Comes first because it needs no look-up at all.
  if (is_regenerable_folder_name(name)) return {RegenKind::named_folder, true};

  // A path without a '/' does not name its parent, so the project rules cannot be tried on it.
  if (last_slash != std::string_view::npos) {
    // For "/target" the slash is at 0 and the parent is "/". stat_child then asks for
    // "//Cargo.toml", which names the same file as "/Cargo.toml".
    std::string_view parent = last_slash == 0 ? std::string_view("/") : path.substr(0, last_slash);
    for (const ProjectOutputRule& rule : kProjectOutputRules) {
      if (name != rule.folder_name) continue;
      for (std::string_view marker : rule.markers) {
        // A "target" without its project file may still match a later rule.
        if (child_is_regular_file(parent, marker)) return {RegenKind::project_output, true};
      }
    }
  }

  for (const MarkerLayoutRule& rule : kMarkerLayoutRules) {
    if (layout_matches(rule, path)) return {rule.kind, true};
  }

  // The status look-ups come before the folder is opened, so an untagged folder costs just one.
  // The virtual environment marker counts whatever its type: even a link or a folder of that name
  // keeps the folder from being accepted.
  if (child_is_regular_file(path, kCacheTagName) && !stat_child(path, kVirtualEnvMarker) &&
      folder_has_cache_tag(path_z)) {
    return {RegenKind::cache_tag, true};
  }
  return {};
}

FolderClass classify_folder_path(std::string_view path) {
  PathBuffer path_z;
  if (!join_terminated({path}, path_z)) return {};
  std::optional<mode_t> mode = status_no_follow(path_z.data());
  if (!mode || !S_ISDIR(*mode)) return {};
  return classify_folder(path, path_z.data());
}

std::optional<mode_t> stat_child(std::string_view folder, std::string_view name) {
  PathBuffer joined;
  if (!join_terminated({folder, "/", name}, joined)) return std::nullopt;
  return status_no_follow(joined.data());
}

std::optional<uint32_t> marker_name_bit(std::string_view name) {
  for (const MarkerBit& marker : kMarkerBits) {
    if (name == marker.name) return marker.bit;
  }
  return std::nullopt;
}

FolderKindCache::FolderKindCache(bool enabled) : enabled_(enabled) {
  // The map allocates from arena_, which is declared before it and is therefore destroyed after
  // it. A disabled cache has no map.
  if (enabled_) entries_.emplace(&arena_);
}

void FolderKindCache::clear() {
  if (!enabled_) return;
  // The map's buckets live in the arena: drop the map before the arena frees them.
  entries_.reset();
  arena_.reset();
  entries_.emplace(&arena_);
}

FolderKind folder_kind_cached(FolderKindCache* cache, std::string_view path, bool classify) {
  if (cache == nullptr || !cache->enabled_) return examine_folder(path, classify);
  FolderKindCache::Map& entries = *cache->entries_;

  auto found = entries.find(path);
  if (found != entries.end()) {
    FolderKindCache::Entry& entry = found->second;
    // A stored missing is final, but an unclassified folder is examined again once classification
    // is asked for. The better answer replaces the entry, so a later caller that passes classify
    // as false may be told rebuildable and must take that as a folder too.
    if (!classify || entry.classified || entry.kind == FolderKind::missing) return entry.kind;
    entry = {examine_folder(path, true), true};
    return entry.kind;
  }

  // The answer is complete before anything is stored, so running out of memory below cannot change
  // it.
  FolderKind kind = examine_folder(path, classify);
  try {
    std::string_view key;
    // An empty path keeps the default empty key, which avoids an allocation and a copy of zero
    // bytes.
    if (!path.empty()) {
      // The map holds views, so the key's bytes are copied to last until clear(), whatever the
      // caller does with its own.
      char* copy = static_cast<char*>(cache->arena_.allocate(path.size(), 1));
      std::memcpy(copy, path.data(), path.size());
      key = std::string_view(copy, path.size());
    }
    entries.emplace(key, FolderKindCache::Entry{kind, classify});
  } catch (const std::bad_alloc&) {
    // The map is left as it was (a lone key copy stays in the arena until clear()); the
    // answer is as right uncached.
  }
  return kind;
}

}  // namespace mv
