// Canonical paths and the byte-wise path tests shared across the engine. Paths are bytes,
// compared exactly and case-sensitively; a path lies under a folder only on a '/' boundary.
#pragma once

#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/arena.h"
#include "util/result.h"

namespace mv {

// Byte strings from the list's own allocator, each of exactly its length (see free_bytes).
using StringList = std::pmr::vector<std::string_view>;

// The resolved real path without trailing '/' ("/" stays "/"), as a new byte string from
// `alloc`; no value, and no error, when the path is empty, holds a NUL byte or cannot be
// resolved. Errors: OutOfMemory.
Result<std::optional<std::string_view>> canonicalize_path(Allocator* alloc, std::string_view path);

// canonicalize_path, or an unchanged copy of `path` when it has no canonical form (an empty
// path gives an empty result). Errors: OutOfMemory.
Result<std::string_view> canonical_path_copy(Allocator* alloc, std::string_view path);

// canonical_path_copy of every path, in order, in a list from `alloc`. OutOfMemory leaves
// nothing allocated.
Result<StringList> canonicalize_path_list(Allocator* alloc,
                                          std::span<const std::string_view> paths);

// Frees every non-empty string of the list and empties it.
void free_string_list(StringList& list);

// Appends a copy of `text` from the list's own allocator. Errors: OutOfMemory, leaving the
// strings of the list as they were.
Error append_copy(StringList& list, std::string_view text);

// Narrows `common` to the deepest folder that holds `path` as well as every path given
// before; "/" when only the root is shared. Never allocates: `common` views the first path
// given or a static "/", so those texts must outlive its use.
void narrow_common_parent(std::optional<std::string_view>& common, std::string_view path);

// The absolute `path` with "." and ".." resolved by text alone and repeated '/' collapsed
// (".." of the root is the root), written to `out`, which has room for path.size() bytes: the
// result is never longer, and is shorter whenever it differs. Returns its length.
size_t resolve_dots_by_text(std::string_view path, char* out);

// The path without its trailing '/' bytes, keeping a lone leading "/".
std::string_view trim_trailing_slashes(std::string_view path);

// The path with one trailing '/' dropped when it is longer than one byte.
std::string_view drop_one_trailing_slash(std::string_view path);

// The path is the folder itself or lies below it. One trailing '/' of the folder is ignored
// when the folder is longer than one byte; the folder "/" holds every path that begins with '/'.
bool path_is_under(std::string_view path, std::string_view folder);

// path_is_under, without the folder itself.
bool path_is_strictly_under(std::string_view path, std::string_view folder);

// The folder that holds the entry at `path`, to open: the text before its last '/', "/" for
// an entry of the root, "." for a path without a '/'. Throws std::bad_alloc.
std::string folder_to_open(std::string_view path);

// How many characters random_name_tail draws.
inline constexpr size_t kRandomTailBytes = 8;
// kRandomTailBytes letters and digits no other writer is likely to draw, for a name of one
// file's own (which O_EXCL then makes its own). Throws std::bad_alloc.
std::string random_name_tail();

}  // namespace mv
