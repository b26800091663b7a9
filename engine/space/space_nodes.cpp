/*
 * Writes the folders, files and totals of a stored scan as JSON objects, and lists a scope's
 * direct contents by merging its sorted sub-folders with its files. write_children_json and
 * write_folder_node_json call each other: a folder object may list its children, whose objects may
 * list theirs, until the depth or the budget shared through NestSpec runs out. Folder sizes reach
 * the object writers already reduced by removals and are printed as given. The folder scopes built
 * here tell the listing which index ranges to walk.
 */
#include "space/space_nodes.h"

#include <algorithm>
#include <memory_resource>
#include <span>
#include <vector>

#include "space/file_types.h"
#include "space/space_paths.h"
#include "util/format.h"
#include "util/saturating.h"

namespace mv {
namespace {

// Subtracting 5 from 3 gives 0 here, where plain unsigned subtraction would wrap to a huge size.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string_view dominant_type_name(const NodeCounters& counters) {
  return file_type_name(static_cast<uint8_t>(
      dominant_file_type(std::span<const uint64_t, kFileTypeCount>(counters.type_bytes))));
}

// The keys every form shares, from "bytes" to "type".
void write_sizes(JsonWriter& json, const NodeCounters& counters, std::string_view type) {
  // Call this between "path" and "mtime", with the object open, or the documented key order
  // breaks.
  json.key("bytes").u64(counters.bytes).key("logical").u64(counters.logical);
  json.key("files").u64(counters.files).key("dirs").u64(counters.dirs);
  json.key("type").string(type);
}

// The size after removals is kept beside the index, so that sorting need not read the nodes again.
struct SubFolder {
  uint64_t bytes;
  uint32_t folder;
};

}  // namespace

Result<FolderScope> folder_scope(const SpaceQueryContext& space, uint32_t folder,
                                 const SpaceNode& node, const NodeCounters& counters) {
  if (folder >= space.folder_count()) return Error::OutOfRange;
  MV_TRY_ASSIGN(const uint64_t file_end, space_file_end(space.view, node.subtree_end));
  return FolderScope{counters, node.first_file, file_end, folder, node.subtree_end};
}

FolderScope whole_scan_scope(const SpaceQueryContext& space) {
  // Having no folder makes write_children_json start at index 0, so the roots themselves become
  // the children.
  return FolderScope{sum_root_counters(space), 0, space.file_count(), std::nullopt,
                     static_cast<uint32_t>(space.folder_count())};
}

void write_count_bytes_json(JsonWriter& json, std::string_view key, uint64_t count,
                            uint64_t bytes) {
  json.key(key).begin_object().key("count").u64(count).key("bytes").u64(bytes).end_object();
}

Error write_folder_node_json(const SpaceQueryContext& space, JsonWriter& json, uint64_t folder,
                             const SpaceNode& node, const NodeCounters& counters,
                             const NestSpec* nest) {
  MV_TRY_ASSIGN(const std::string_view path, space_node_path(space.view, space.arena, folder));
  MV_TRY_ASSIGN(const std::string_view name, space_name(space.view, node));
  // A folder holding another volume or an application library is never offered for removal,
  // whatever the protected locations say.
  const bool is_protected =
      (node.flags & kNodeHoldsOtherVolume) != 0 || is_or_holds_protected(space.protect, path);
  json.begin_object();
  json.key("kind").string("dir").key("id").u64(folder);
  json.key("name").string(name).key("path").string(path);
  write_sizes(json, counters, dominant_type_name(counters));
  json.key("mtime").u64(0).key("incomplete").boolean((node.flags & kNodeIncomplete) != 0);
  json.key("dataless").u64(counters.dataless).key("hard_linked").boolean(false);
  json.key("protected").boolean(is_protected).key("root").boolean(node.parent == kNoParent);
  // With depth 3 the children and grandchildren are written, with depth 2 only the children. Once
  // the budget is 0, both "children" and "children_rest" are left out, which differs from an empty
  // list.
  if (nest != nullptr && nest->depth >= 2 && *nest->budget != 0) {
    MV_TRY_ASSIGN(const FolderScope scope,
                  folder_scope(space, static_cast<uint32_t>(folder), node, counters));
    // The share is taken whole, however many children there are, so that the answer's size
    // depends only on how many folders nest.
    const uint64_t take = std::min(nest->nested_limit, *nest->budget);
    *nest->budget -= take;
    // The budget pointer is passed on, so deeper folders draw on what is left after this share.
    // With a nested limit of 10 and a budget of 25, the first three nesting folders take 10, 10
    // and 5, and later ones nest nothing.
    const NestSpec inner{nest->nested_limit, nest->budget, static_cast<uint8_t>(nest->depth - 1)};
    json.key("children").begin_array();
    MV_TRY_ASSIGN(const ListingTally tally,
                  write_children_json(space, json, scope, 0, take, &inner));
    json.end_array();
    // The listing began at offset 0, so whatever was not listed is the rest. A folder of 100 bytes
    // with 70 listed leaves 30.
    write_count_bytes_json(json, "children_rest", tally.total - tally.listed,
                           saturating_sub(counters.bytes, tally.listed_bytes));
  }
  json.end_object();
  // Writer failures are collected here once instead of after each key.
  return json.error();
}

Error write_file_node_json(const SpaceQueryContext& space, JsonWriter& json, uint64_t file,
                           const SpaceFile& record) {
  MV_TRY_ASSIGN(const std::string_view path, space_file_path(space.view, space.arena, file));
  MV_TRY_ASSIGN(const std::string_view name, space_name(space.view, record));
  // The type totals stay zero, so the type name below has to come from the record and not from the
  // dominant type.
  NodeCounters sizes;
  sizes.bytes = record.bytes;
  sizes.logical = record.logical;
  sizes.files = 1;
  json.begin_object();
  json.key("kind").string("file").key("id").u64(file);
  json.key("name").string(name).key("path").string(path);
  write_sizes(json, sizes, file_type_name(record.type));
  // Times at or before the epoch are shown as 0, the value that folders carry too.
  json.key("mtime").i64(record.mtime > 0 ? seconds_to_ms(record.mtime) : 0);
  json.key("incomplete").boolean(false);
  json.key("dataless").u64((record.flags & kFileDataless) != 0 ? 1 : 0);
  json.key("hard_linked").boolean((record.flags & kFileHardLinked) != 0);
  json.key("protected").boolean(is_protected(space.protect, path)).key("root").boolean(false);
  json.end_object();
  return json.error();
}

Error write_whole_scan_json(const SpaceQueryContext& space, JsonWriter& json,
                            const NodeCounters& counters) {
  json.begin_object();
  json.key("kind").string("all").key("id").null();
  json.key("name").string("").key("path").string("");
  write_sizes(json, counters, dominant_type_name(counters));
  // Taken from the scan's header, so removing an incomplete folder does not clear it.
  json.key("mtime").u64(0).key("incomplete").boolean(space.view.header.incomplete_dirs != 0);
  json.key("dataless").u64(counters.dataless).key("hard_linked").boolean(false);
  json.key("protected").boolean(true).key("root").boolean(false);
  json.end_object();
  return json.error();
}

Result<ListingTally> write_children_json(const SpaceQueryContext& space, JsonWriter& json,
                                         const FolderScope& scope, uint64_t offset, uint64_t limit,
                                         const NestSpec* nest) {
  // Only the direct sub-folders are sorted; files are already stored largest first.
  std::pmr::vector<SubFolder> subfolders(space.arena);
  // Jumping to subtree_end steps from sibling to sibling. In folder 3 ending at 10, a child 4
  // ending at 7 is followed by 7, and folders 5 and 6 are never read. Each subtree_end must exceed
  // its own index for the walk to advance.
  for (uint64_t c = scope.folder ? uint64_t{*scope.folder} + 1 : 0; c < scope.subtree_end;) {
    MV_TRY_ASSIGN(const SpaceNode child, space_node_at(space.view, c));
    if (!folder_removed(space.overlay, c)) {
      subfolders.push_back(SubFolder{node_counters_after_removals(space.overlay, c, child).bytes,
                                     static_cast<uint32_t>(c)});
    }
    c = child.subtree_end;
  }
  // The index settles equal sizes because std::sort is not stable; otherwise entries could change
  // places between two pages of one listing.
  std::sort(subfolders.begin(), subfolders.end(), [](const SubFolder& a, const SubFolder& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.folder < b.folder;
  });

  uint64_t file = 0, file_end = 0;  // the whole scan has no direct files
  if (scope.folder) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, *scope.folder));
    file = node.first_file;
    file_end = node.first_file + node.direct_file_count;
  }
  ListingTally tally;
  // Counted before offset and limit apply, so a limit of 0 still yields the total.
  tally.total = subfolders.size() + live_files_in(space.overlay, file, file_end);
  if (limit == 0) return tally;

  size_t next_folder = 0;
  std::optional<SpaceFile> next_file;
  while (tally.listed < limit) {
    // A loaded file waits in next_file while larger folders go first, and `file` stays its index
    // until it is consumed. Removed files are stepped over without being read.
    while (!next_file && file < file_end) {
      if (!file_removed(space.overlay, file)) {
        MV_TRY_ASSIGN(next_file, space_file_at(space.view, file));
        break;
      }
      ++file;
    }
    const bool have_folder = next_folder < subfolders.size();
    if (!have_folder && !next_file) break;
    // Folders of 50 and 20 bytes with files of 50 and 30 come out as folder 50, file 50, file 30,
    // folder 20.
    const bool take_folder =
        have_folder && (!next_file || subfolders[next_folder].bytes >= next_file->bytes);
    const uint64_t bytes = take_folder ? subfolders[next_folder].bytes : next_file->bytes;
    // Passed-over entries go through the same merge, so offset 2 resumes exactly where a page of
    // two ended.
    if (tally.skipped < offset) {
      ++tally.skipped;
      tally.skipped_bytes = saturating_add(tally.skipped_bytes, bytes);
    } else {
      if (take_folder) {
        const uint32_t folder = subfolders[next_folder].folder;
        // This index was already read with its error checked while the sub-folders were collected.
        const SpaceNode node = space.view.node(folder);
        MV_TRY(write_folder_node_json(space, json, folder, node,
                                      node_counters_after_removals(space.overlay, folder, node),
                                      nest));
      } else {
        MV_TRY(write_file_node_json(space, json, file, *next_file));
      }
      ++tally.listed;
      tally.listed_bytes = saturating_add(tally.listed_bytes, bytes);
    }
    if (take_folder) {
      ++next_folder;
    } else {
      next_file.reset();
      ++file;
    }
  }
  return tally;
}

}  // namespace mv
