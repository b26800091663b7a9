// How disk-space queries name folders and files: folder ids are pre-order indices of the
// folder table, file ids indices of the file table. Requests name a folder by id or by
// absolute path; answers rebuild absolute paths from the stored names (a root's name is its
// whole path, every other name one component). Nothing here touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "space/removal_overlay.h"
#include "space/space_section.h"
#include "space/space_view.h"
#include "util/arena.h"
#include "util/file_util.h"
#include "util/result.h"

namespace mv {

// What a query is about: one folder, or (no folder) the whole scan.
struct SpaceTarget {
  std::optional<uint32_t> folder;
};

// A path matched to the scan.
struct SpaceMatch {
  enum class Kind : uint8_t { Nothing, Folder, File };
  Kind kind = Kind::Nothing;
  uint64_t index = 0;
};

// The folder id decides alone when given (NotFound unless it is a live folder); else the path,
// less its trailing '/' unless it is "/", matched exactly and then by the lossy form answers
// show (NotFound for a file, a removed folder or no match); else the one root of a one-root
// scan, or the whole scan. Errors: NotFound, OutOfRange, Invalid, OutOfMemory.
Result<SpaceTarget> resolve_space_target(const SpaceQueryContext& space,
                                         std::optional<uint32_t> folder,
                                         std::optional<std::string_view> path);

// The folder or file whose stored names spell `path` exactly (removed ones too): the first
// root that holds the path, then one child per component, child folders before files, a file
// only as the last component. Errors: OutOfRange.
Result<SpaceMatch> find_space_node(const SpaceView& view, std::string_view path);

// find_space_node of each path, for many paths at once: a folder on the way that is searched
// often is searched through a map of its child names, and the last components of the paths that
// end in one folder are looked up in one pass over its entries. Errors: OutOfRange.
Result<std::vector<SpaceMatch>> find_space_nodes(const SpaceView& view,
                                                 std::span<const std::string_view> paths);

// The absolute path of a folder or a file, from `alloc`. Errors: OutOfRange, Invalid (a parent
// cycle), OutOfMemory.
Result<std::string_view> space_node_path(const SpaceView& view, Allocator* alloc, uint64_t folder);
Result<std::string_view> space_file_path(const SpaceView& view, Allocator* alloc, uint64_t file);

// Appends '/' unless the buffer is empty or ends with one, then the name. Errors: OutOfMemory.
Error path_append_component(ByteBuffer& path, std::string_view name);

// The counters after removals summed over the live roots, each root counted in dirs.
NodeCounters sum_root_counters(const SpaceQueryContext& space);

}  // namespace mv
