// The one JSON object by which every disk-space answer shows a folder, a file or the whole
// scan, so that the interface draws, reveals and trashes any of them with one piece of code;
// the count object that closes a partial listing; and the listing of a folder's direct
// contents, largest first, which folder objects also use to nest their children.
//
// Keys, in order: "kind", "id", "name", "path", "bytes", "logical", "files", "dirs", "type",
// "mtime", "incomplete", "dataless", "hard_linked", "protected", "root", then for a nesting
// folder "children" and "children_rest". Everything shows the scan minus what was removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "space/removal_overlay.h"
#include "space/space_section.h"
#include "space/space_view.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace mv {

// A folder's subtree, or the whole scan: folders [folder or 0, subtree_end), files
// [first_file, file_end).
struct FolderScope {
  NodeCounters counters;  // after removals; the root sums for the whole scan
  uint64_t first_file = 0;
  uint64_t file_end = 0;
  std::optional<uint32_t> folder;  // none: the whole scan
  uint32_t subtree_end = 0;
};

// How deep folder objects nest their children. One budget is shared by every folder object of
// an answer; each nesting folder takes its share before its children are written, so the
// budget is spent depth first, in write order.
struct NestSpec {
  uint64_t nested_limit = 0;  // most children under one folder
  uint64_t* budget = nullptr;
  uint8_t depth = 1;  // levels still to write, the folder's own included: 1 nests nothing
};

struct ListingTally {
  uint64_t listed = 0;
  uint64_t listed_bytes = 0;
  uint64_t total = 0;  // live direct sub-folders and files
  uint64_t skipped = 0;
  uint64_t skipped_bytes = 0;
};

// The scope of a live folder (counters after removals), and of the whole scan.
Result<FolderScope> folder_scope(const SpaceQueryContext& space, uint32_t folder,
                                 const SpaceNode& node, const NodeCounters& counters);
FolderScope whole_scan_scope(const SpaceQueryContext& space);

Error write_folder_node_json(const SpaceQueryContext& space, JsonWriter& json, uint64_t folder,
                             const SpaceNode& node, const NodeCounters& counters,
                             const NestSpec* nest = nullptr);
Error write_file_node_json(const SpaceQueryContext& space, JsonWriter& json, uint64_t file,
                           const SpaceFile& record);
Error write_whole_scan_json(const SpaceQueryContext& space, JsonWriter& json,
                            const NodeCounters& counters);
// `key`: {"count": count, "bytes": bytes}, as a member of the open object.
void write_count_bytes_json(JsonWriter& json, std::string_view key, uint64_t count, uint64_t bytes);

// Writes, into an array the caller opened, the live direct entries of the scope in the order
// bytes descending, sub-folders before files on equal bytes, sub-folders by index and files in
// stored order otherwise: `offset` passed over, then at most `limit` written (0 writes and
// passes over nothing). Errors: OutOfRange, OutOfMemory, and those of the objects written.
Result<ListingTally> write_children_json(const SpaceQueryContext& space, JsonWriter& json,
                                         const FolderScope& scope, uint64_t offset, uint64_t limit,
                                         const NestSpec* nest = nullptr);

}  // namespace mv
