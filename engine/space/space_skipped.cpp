// The entries a disk-space scan did not measure, page by page: the stored table, sorted by
// folder in pre-order, so that a subtree's entries are one range found by two binary searches.
#include <algorithm>
#include <optional>
#include <string_view>

#include "mv.h"
#include "space/space_paths.h"
#include "space/space_view.h"

namespace mv {
namespace {

constexpr std::string_view kSkippedQueryUnreadable = "skipped-entries query is not valid JSON";
constexpr uint64_t kMaxSkippedListed = 500;

constexpr std::string_view kSkipReasonNames[kSkipReasonCount] = {
    "unreadable",   "denied",      "privacy",     "partial",
    "other_volume", "app_library", "credentials", "excluded"};

struct SkippedQuery {
  std::optional<uint32_t> node;
  std::optional<std::string_view> path;
  std::optional<uint32_t> reason;
  uint64_t offset = 0;
  uint64_t limit = 100;
};

Error read_query(json::Value& root, SkippedQuery& q) {
  return json::read_fields(root, {json::field("node", q.node), json::field("path", q.path),
                                  json::field("reason", q.reason, kSkipReasonNames),
                                  json::field("offset", q.offset), json::field("limit", q.limit)});
}

SkippedEntryRecord entry_at(const SpaceView& view, uint64_t i) {
  return load_record<SkippedEntryRecord>(view.section + view.header.skipped_offset +
                                         i * sizeof(SkippedEntryRecord));
}

// The first entry whose folder is `folder` or above.
Result<uint64_t> first_entry_from(const SpaceView& view, uint64_t folder) {
  uint64_t lo = 0, hi = view.header.skipped_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t at = entry_at(view, mid).folder;
    if (at >= view.header.nodes_count) return Error::OutOfRange;
    if (at < folder) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A reason no walker writes reads as unreadable.
uint8_t reason_of(const SkippedEntryRecord& e) {
  return e.reason < kSkipReasonCount ? e.reason : static_cast<uint8_t>(SkipReason::Unreadable);
}

Error write_item(const SpaceQueryContext& space, JsonWriter& json, const SkippedEntryRecord& e) {
  MV_TRY_ASSIGN(const std::string_view name,
                space_blob_bytes(space.view, e.name_offset, e.name_length));
  MV_TRY_ASSIGN(const std::string_view folder, space_node_path(space.view, space.arena, e.folder));
  ByteBuffer path(space.arena);
  path.append(folder);
  if (!name.empty()) MV_TRY(path_append_component(path, name));
  MV_TRY(path.error());
  json.begin_object();
  json.key("reason").string(kSkipReasonNames[reason_of(e)]);
  json.key("path").string(path.view()).key("name").string(name);
  json.key("node").u64(e.folder).key("dir").boolean(e.is_dir != 0);
  json.end_object();
  return json.error();
}

Error write_skipped(const SpaceQueryContext& space, QueryCall& call, const SkippedQuery& q) {
  MV_TRY_ASSIGN(const SpaceTarget target, resolve_space_target(space, q.node, q.path));
  const SpaceView& view = space.view;
  uint64_t first = 0, end = view.header.skipped_count;
  if (target.folder) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(view, *target.folder));
    MV_TRY_ASSIGN(first, first_entry_from(view, *target.folder));
    MV_TRY_ASSIGN(end, first_entry_from(view, node.subtree_end));
  }
  const uint64_t limit = std::min(q.limit, kMaxSkippedListed);
  JsonWriter& json = call.json;
  json.begin_object().key("items").begin_array();
  // Always to the end of the range, so that the total ignores the page.
  uint64_t matching = 0, written = 0;
  for (uint64_t i = first; i < end; ++i) {
    const SkippedEntryRecord e = entry_at(view, i);
    if (e.folder >= view.header.nodes_count) return Error::OutOfRange;
    if (q.reason && reason_of(e) != *q.reason) continue;
    if (folder_removed(space.overlay, e.folder)) continue;
    if (matching >= q.offset && written < limit) {
      MV_TRY(write_item(space, json, e));
      ++written;
    }
    ++matching;
  }
  json.end_array().key("total").u64(matching).key("offset").u64(q.offset).end_object();
  return json.error();
}

}  // namespace
}  // namespace mv

extern "C" const char* mv_space_skipped(MvStoreHandle* store, const char* request) {
  mv::SkippedQuery query;
  return mv::answer_space_query(
      store, request, mv::kSkippedQueryUnreadable,
      [&](mv::json::Value& root) { return mv::read_query(root, query); },
      [&](const mv::SpaceQueryContext& space, mv::QueryCall& call) {
        return mv::write_skipped(space, call, query);
      });
}
