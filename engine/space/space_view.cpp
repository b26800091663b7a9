/*
 * Brings a store's disk-space scan to the queries that read it and turns their failures into
 * last-error texts. Both query entries go through the query frame into one shared runner, which
 * passes the gate, calls the work with the resulting context and picks the text for a failure. The
 * functions at the end check every index and byte range against the section header before reading,
 * since those values come from the file.
 */
#include "space/space_view.h"

namespace mv {
namespace {

// The gate without its text: Unsupported for a store that holds no disk-space scan.
Result<SpaceQueryContext> enter_space_view(StoreHandle& handle) {
  if (!handle.is_space_store) return Error::Unsupported;
  // Must succeed before the context is built, because the context hands out this overlay and a
  // stale one would still show removed items.
  MV_TRY(apply_removal_overlay(handle.removal_overlay, handle.space_section_view, handle.removed));
  return SpaceQueryContext{handle.space_section_view, handle.removal_overlay,
                           handle.protect.context(handle.aux_arena), &handle.call_arena};
}

// The query frame sets texts from codes or from a message the work names; these are ours.
Error run_space_work(QueryCall& call, SpaceWork work) {
  Result<SpaceQueryContext> space = enter_space_view(call.handle);
  // Unsupported and NotFound have wordings of their own here; other codes go back to the query
  // frame, which words them.
  if (!space) {
    return space.error() == Error::Unsupported ? call.fail(kNotSpaceScanMessage) : space.error();
  }
  const Error error = work(*space, call);
  return error == Error::NotFound ? call.fail(kNotInResultsMessage) : error;
}

}  // namespace

Result<SpaceQueryContext> space_view(StoreHandle& handle) {
  Result<SpaceQueryContext> space = enter_space_view(handle);
  if (!space) {
    if (space.error() == Error::Unsupported) {
      set_error_text(handle, kNotSpaceScanMessage);
    } else {
      set_error_from_code(handle, space.error());
    }
  }
  return space;
}

void set_space_query_error(StoreHandle& handle, Error code) {
  if (code == Error::NotFound) {
    set_error_text(handle, kNotInResultsMessage);
  } else {
    set_error_from_code(handle, code);
  }
}

const char* answer_space_query(MvStoreHandle* store, const char* request,
                               std::string_view unreadable_message, RequestReader read,
                               SpaceWork work) {
  return answer_query(
      store, request, unreadable_message, read,
      [&](QueryCall& call) { return run_space_work(call, work); }, kSpaceReadOptions);
}

const char* answer_space_query(MvStoreHandle* store, SpaceWork work) {
  return answer_query(store, [&](QueryCall& call) { return run_space_work(call, work); });
}

Result<SpaceNode> space_node_at(const SpaceView& view, uint64_t folder) {
  if (folder >= view.header.nodes_count) return Error::OutOfRange;
  return view.node(folder);
}

Result<SpaceFile> space_file_at(const SpaceView& view, uint64_t file) {
  if (file >= view.header.files_count) return Error::OutOfRange;
  const SpaceFile record = view.file(file);
  // Checked here so that a caller can use the record's folder as an index without a check of its
  // own.
  if (record.folder >= view.header.nodes_count) return Error::OutOfRange;
  return record;
}

Result<std::string_view> space_blob_bytes(const SpaceView& view, uint64_t offset, uint64_t length) {
  uint64_t end = 0;
  // The sum is checked for wrapping first: offset 2^64 - 1 with length 2 would give end 1 and pass
  // the blob limit.
  if (__builtin_add_overflow(offset, length, &end) || end > view.header.blob_length) {
    return Error::OutOfRange;
  }
  const char* blob = reinterpret_cast<const char*>(view.section + view.header.blob_offset);
  return std::string_view(blob + offset, length);
}

// Takes the end from the first file of the folder that follows the subtree. With 5 folders, a
// subtree ending at 5 has no folder after it, so the end is the file count.
Result<uint64_t> space_file_end(const SpaceView& view, uint64_t subtree_end) {
  if (subtree_end >= view.header.nodes_count) return view.header.files_count;
  MV_TRY_ASSIGN(const SpaceNode next, space_node_at(view, subtree_end));
  return next.first_file;
}

}  // namespace mv
