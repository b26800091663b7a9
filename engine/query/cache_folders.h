// Where programs keep what they rebuild or download again when needed: folders named as
// caches, and the user's cache folder. The disk-space suggestions offer what such folders hold,
// so the keeper choice keeps a copy there only where no copy elsewhere can be kept; both read
// the names from here so that they can never disagree.
//
// Paths are bytes, compared exactly; "under" means on a '/' boundary.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/arena.h"
#include "util/result.h"

namespace mv {

// ".cache", ".npm" or ".pnpm-store", whatever folder holds it.
bool is_cache_folder_name(std::string_view name);
// A folder named `name` inside one named `parent_name` is a cache: a name of
// is_cache_folder_name, or "Caches" in "Library", "registry" in ".cargo", "caches" in ".gradle".
bool is_cache_folder(std::string_view name, std::string_view parent_name);

// The user's cache folder: `xdg_cache_home` (the environment's value, null when unset) when it
// is absolute and neither `home`, nor a folder holding it, nor "/"; else `home` + "/.cache";
// none without a home folder to fall back to. `home` is canonical without trailing '/'. The
// result is canonical, or, where it does not resolve, the text with "." and ".." resolved and
// no trailing '/'; a new byte string from `alloc` (free_bytes). Errors: OutOfMemory.
Result<std::optional<std::string_view>> resolve_user_cache_folder(
    Allocator* alloc, std::optional<std::string_view> home, const char* xdg_cache_home);

// How good a place is for the copy that stays, the parts added up: lower is better.
inline constexpr uint8_t kRankAvoided = 1;  // under a folder of the rule set's avoid list
inline constexpr uint8_t kRankCache = 2;    // in a cache folder: a program may empty it
inline constexpr uint8_t kRankTemp = 4;     // under /tmp: emptied at a restart

// kRankTemp when `folder` is /tmp or lies under it, plus kRankCache when it is or lies in a
// cache folder: one of its components is a cache (is_cache_folder with the component before
// it), or it lies at or under `user_cache`. Allocates nothing.
uint8_t folder_place_rank(std::string_view folder, std::optional<std::string_view> user_cache);

// folder_place_rank of the folder holding the entry at `path`: an entry is not in a cache for
// its own name.
uint8_t entry_place_rank(std::string_view path, std::optional<std::string_view> user_cache);

}  // namespace mv
