#include "query/cache_folders.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "util/file_util.h"
#include "util/paths.h"

namespace mv {
namespace {

// Folders whose contents are caches, by name alone or by name inside a parent of that name.
constexpr std::string_view kCacheFolderNames[] = {".cache", ".npm", ".pnpm-store"};
struct CachePair {
  std::string_view name;
  std::string_view parent;
};
constexpr CachePair kCacheFolderPairs[] = {
    {"Caches", "Library"}, {"registry", ".cargo"}, {"caches", ".gradle"}};

// Every cache name, and every parent that a name needs, holds a '.' or an 'L': a folder with
// neither holds no cache, and two vectorised searches tell most folders apart without looking
// at their components, as the keeper choice must for every member of every group.
constexpr bool holds_marker(std::string_view name) {
  return name.find('.') != std::string_view::npos || name.find('L') != std::string_view::npos;
}
constexpr bool every_rule_holds_a_marker() {
  for (std::string_view name : kCacheFolderNames) {
    if (!holds_marker(name)) return false;
  }
  for (const CachePair& pair : kCacheFolderPairs) {
    if (!holds_marker(pair.name) && !holds_marker(pair.parent)) return false;
  }
  return true;
}
static_assert(every_rule_holds_a_marker());

constexpr std::string_view kTempFolder = "/tmp";

// path_is_under for a folder that is neither "/" nor ends in '/', inline: it runs for every
// member of every group.
bool at_or_under(std::string_view path, std::string_view folder) {
  return path.size() >= folder.size() &&
         std::memcmp(path.data(), folder.data(), folder.size()) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Some component of the folder is a cache, judged with the component before it.
bool has_cache_component(std::string_view folder) {
  if (folder.empty() || (std::memchr(folder.data(), '.', folder.size()) == nullptr &&
                          std::memchr(folder.data(), 'L', folder.size()) == nullptr)) {
    return false;
  }
  std::string_view parent;
  size_t at = 0;
  while (at < folder.size()) {
    if (folder[at] == '/') {
      ++at;
      continue;
    }
    const size_t end = std::min(folder.find('/', at), folder.size());
    const std::string_view name = folder.substr(at, end - at);
    if (is_cache_folder(name, parent)) return true;
    parent = name;
    at = end;
  }
  return false;
}

// The absolute path canonical, else with "." and ".." resolved by text; no trailing '/'.
Result<std::string_view> resolved_copy(Allocator* alloc, std::string_view path) {
  MV_TRY_ASSIGN(std::optional<std::string_view> canonical, canonicalize_path(alloc, path));
  if (canonical) return *canonical;
  std::string lexical;
  try {
    lexical.resize(path.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  lexical.resize(resolve_dots_by_text(path, lexical.data()));
  return copy_bytes(alloc, trim_trailing_slashes(lexical));
}

}  // namespace

bool is_cache_folder_name(std::string_view name) {
  return std::find(std::begin(kCacheFolderNames), std::end(kCacheFolderNames), name) !=
         std::end(kCacheFolderNames);
}

bool is_cache_folder(std::string_view name, std::string_view parent_name) {
  if (is_cache_folder_name(name)) return true;
  return std::any_of(std::begin(kCacheFolderPairs), std::end(kCacheFolderPairs),
                     [&](const CachePair& pair) {
                       return name == pair.name && parent_name == pair.parent;
                     });
}

Result<std::optional<std::string_view>> resolve_user_cache_folder(
    Allocator* alloc, std::optional<std::string_view> home, const char* xdg_cache_home) {
  if (xdg_cache_home != nullptr && xdg_cache_home[0] == '/') {
    MV_TRY_ASSIGN(const std::string_view xdg, resolved_copy(alloc, xdg_cache_home));
    // A cache folder holding the home folder would make every copy in it a cache's.
    if (xdg != "/" && !(home && path_is_under(*home, xdg))) return std::optional(xdg);
    free_bytes(alloc, xdg);
  }
  if (!home) return std::optional<std::string_view>();
  std::string fallback;
  try {
    fallback.append(*home).append("/.cache");
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  MV_TRY_ASSIGN(const std::string_view folder, resolved_copy(alloc, fallback));
  return std::optional(folder);
}

uint8_t folder_place_rank(std::string_view folder, std::optional<std::string_view> user_cache) {
  uint8_t rank = 0;
  if (at_or_under(folder, kTempFolder)) rank |= kRankTemp;
  // The user's cache folder is never "/" and has no trailing '/' (resolve_user_cache_folder).
  if ((user_cache && at_or_under(folder, *user_cache)) || has_cache_component(folder)) {
    rank |= kRankCache;
  }
  return rank;
}

uint8_t entry_place_rank(std::string_view path, std::optional<std::string_view> user_cache) {
  if (path.empty()) return 0;
  const void* slash = ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return 0;
  const size_t length = static_cast<size_t>(static_cast<const char*>(slash) - path.data());
  return folder_place_rank(path.substr(0, std::max<size_t>(length, 1)), user_cache);
}

}  // namespace mv
