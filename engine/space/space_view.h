// The way into every disk-space query: the gate that refuses stores without a disk-space scan
// and brings the removal overlay up to date, the bundle a query works with, the checked readers
// of the mapped section, and the entry frame each mv_space_* entry is a thin wrapper around.
//
// The open check of a section leaves name ranges, each file's folder and the counters to the
// readers, so everything here reads through the checked readers below: a crafted section can
// make a query fail with OutOfRange ("scan results file is corrupted"), never read outside it.
#pragma once

#include <cstdint>
#include <string_view>

#include "mv.h"
#include "query/protected_locations.h"
#include "query/query_frame.h"
#include "space/removal_overlay.h"
#include "space/space_section.h"
#include "store/store_handle.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace mv {

inline constexpr std::string_view kNotSpaceScanMessage = "these results are not a disk-space scan";
inline constexpr std::string_view kNotInResultsMessage =
    "that folder is not in these results (or was removed)";

// Disk-space requests take integers also as 20.0, 2e1 or "20", and named values also as their
// number in table order.
inline constexpr json::ReadOptions kSpaceReadOptions{.lenient_integers = true,
                                                     .enum_numbers = true};

// What a query reads, valid until the next call on the handle.
struct SpaceQueryContext {
  const SpaceView& view;
  const RemovalOverlay& overlay;
  ProtectContext protect;  // with the handle's folder-kind cache, emptied at every call
  Allocator* arena;        // the call's scratch area

  uint64_t folder_count() const { return view.header.nodes_count; }
  uint64_t file_count() const { return view.header.files_count; }
};

// The gate: "these results are not a disk-space scan" for a store without a section, else the
// overlay rebuilt when the removed-path set changed (its failure gives the code's text). Sets
// the last-error text on failure. Call it after begin_handle_call.
Result<SpaceQueryContext> space_view(StoreHandle& handle);

// "that folder is not in these results (or was removed)" for NotFound, otherwise the text of
// set_error_from_code.
void set_space_query_error(StoreHandle& handle, Error code);

// The query's work: writes the answer to call.json or returns an error code.
using SpaceWork = json::FunctionRef<Error(const SpaceQueryContext& space, QueryCall& call)>;

// An entry with a request: null at once for a null handle or request; the scratch areas reset;
// the request read leniently (kSpaceReadOptions) by `read`, any failure giving
// `unreadable_message`; the gate; the work, its error codes through set_space_query_error; the
// answer NUL-terminated in the call arena.
const char* answer_space_query(MvStoreHandle* store, const char* request,
                               std::string_view unreadable_message, RequestReader read,
                               SpaceWork work);
// An entry that takes no request.
const char* answer_space_query(MvStoreHandle* store, SpaceWork work);

// Checked readers. A folder or file index outside its table, a file whose folder is outside
// the folder table, and a name outside the blob are OutOfRange.
Result<SpaceNode> space_node_at(const SpaceView& view, uint64_t folder);
Result<SpaceFile> space_file_at(const SpaceView& view, uint64_t file);
Result<std::string_view> space_blob_bytes(const SpaceView& view, uint64_t offset, uint64_t length);
inline Result<std::string_view> space_name(const SpaceView& view, const SpaceNode& node) {
  return space_blob_bytes(view, node.name_offset, node.name_length);
}
inline Result<std::string_view> space_name(const SpaceView& view, const SpaceFile& file) {
  return space_blob_bytes(view, file.name_offset, file.name_length);
}

// The first file index past the subtree of a folder whose subtree ends at `subtree_end`.
Result<uint64_t> space_file_end(const SpaceView& view, uint64_t subtree_end);

}  // namespace mv
