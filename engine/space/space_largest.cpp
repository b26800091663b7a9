// The largest files or folders of a scan or of one folder's subtree. The largest files of the
// whole scan come from the index stored with it; folders that only wrap one dominant
// sub-folder are left out, so that a deep chain does not fill the list with the same bytes.
#include <algorithm>
#include <optional>
#include <string_view>

#include "mv.h"
#include "space/file_types.h"
#include "space/space_nodes.h"
#include "space/space_paths.h"
#include "space/space_view.h"
#include "space/topk.h"

namespace mv {
namespace {

constexpr std::string_view kLargestQueryUnreadable = "largest-items query is not valid JSON";
constexpr uint64_t kMaxLargestListed = 200;
// A folder whose largest sub-folder holds this share of its bytes is only its wrapper.
constexpr double kWrapperShare = 0.9;

enum class LargestKind : uint32_t { Files = 0, Folders = 1 };
constexpr std::string_view kKindNames[] = {"files", "folders"};

struct LargestQuery {
  std::optional<uint32_t> node;
  std::optional<std::string_view> path;
  LargestKind kind = LargestKind::Files;
  std::optional<uint32_t> type;
  uint64_t limit = 100;
};

Error read_query(json::Value& root, LargestQuery& q) {
  return json::read_fields(
      root, {json::field("node", q.node), json::field("path", q.path),
             json::field("kind", q.kind, kKindNames),
             json::field("type", q.type, std::span<const std::string_view>(file_type_names)),
             json::field("limit", q.limit)});
}

TopKHeap make_heap(const SpaceQueryContext& space, uint64_t capacity) {
  TopKHeap heap;
  heap.capacity = capacity;
  if (capacity > 0) {
    heap.entries = static_cast<TopKEntry*>(
        space.arena->allocate(capacity * sizeof(TopKEntry), alignof(TopKEntry)));
  }
  return heap;
}

Error write_largest_folders(const SpaceQueryContext& space, JsonWriter& json,
                            std::optional<uint32_t> target, uint64_t k) {
  uint64_t first = 0, end = space.folder_count();
  if (target) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, *target));
    first = uint64_t{*target} + 1;
    end = node.subtree_end;
  }
  const uint64_t n = end - first;
  std::pmr::vector<uint64_t> bytes(n, 0, space.arena);
  std::pmr::vector<uint64_t> largest_child(n, 0, space.arena);
  for (uint64_t i = first; i < end; ++i) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, i));
    if (!folder_removed(space.overlay, i)) {
      bytes[i - first] = node_counters_after_removals(space.overlay, i, node).bytes;
    }
    if (node.parent != kNoParent && node.parent >= first && node.parent < end) {
      uint64_t& parent = largest_child[node.parent - first];
      parent = std::max(parent, bytes[i - first]);
    }
  }
  TopKHeap heap = make_heap(space, k);
  for (uint64_t i = first; i < end; ++i) {
    const uint64_t b = bytes[i - first];
    if (b == 0 || space.view.node(i).parent == kNoParent) continue;
    if (static_cast<double>(largest_child[i - first]) / static_cast<double>(b) >= kWrapperShare) {
      continue;
    }
    topk_push(heap, b, i);
  }
  for (const TopKEntry& e : topk_sorted(heap)) {
    const SpaceNode node = space.view.node(e.id);
    MV_TRY(write_folder_node_json(space, json, e.id, node,
                                  node_counters_after_removals(space.overlay, e.id, node)));
  }
  return json.error();
}

// The whole scan's largest files from the stored index; false when removals left fewer than
// `k` of a full index, which then cannot tell what comes next.
Result<bool> write_indexed_files(const SpaceQueryContext& space, JsonWriter& json, uint64_t k) {
  const SpaceView& view = space.view;
  if (k == 0 || view.header.index_count == 0) return true;
  std::pmr::vector<uint64_t> files(space.arena);
  for (uint64_t i = 0; i < view.header.index_count && files.size() < k; ++i) {
    const uint64_t file =
        load_record<uint64_t>(view.section + view.header.index_offset + i * sizeof(uint64_t));
    if (file >= view.header.files_count) return Error::OutOfRange;
    if (!file_removed(space.overlay, file)) files.push_back(file);
  }
  if (files.size() < k && view.header.index_count >= kLargestFilesKept) return false;
  for (uint64_t file : files) {
    MV_TRY_ASSIGN(const SpaceFile record, space_file_at(view, file));
    MV_TRY(write_file_node_json(space, json, file, record));
  }
  return true;
}

Error write_largest_files(const SpaceQueryContext& space, JsonWriter& json,
                          const FolderScope& scope, std::optional<uint32_t> type, uint64_t k) {
  // The index holds the largest files of the whole table, so it also answers a target whose
  // files are all of them (the one root of a one-root scan).
  if (!type && scope.first_file == 0 && scope.file_end == space.file_count()) {
    MV_TRY_ASSIGN(const bool done, write_indexed_files(space, json, k));
    if (done) return json.error();
  }
  TopKHeap heap = make_heap(space, k);
  MV_TRY(for_each_live_file(space.overlay, scope.first_file, scope.file_end, [&](uint64_t j) {
    MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space.view, j));
    if (type && std::min<uint32_t>(file.type, kFileTypeCount - 1) != *type) return Error::None;
    topk_push(heap, file.bytes, j);
    return Error::None;
  }));
  for (const TopKEntry& e : topk_sorted(heap)) {
    MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space.view, e.id));
    MV_TRY(write_file_node_json(space, json, e.id, file));
  }
  return json.error();
}

Error write_largest(const SpaceQueryContext& space, JsonWriter& json, const LargestQuery& q) {
  MV_TRY_ASSIGN(const SpaceTarget target, resolve_space_target(space, q.node, q.path));
  const uint64_t k = std::min(q.limit, kMaxLargestListed);
  json.begin_object().key("kind").string(kKindNames[static_cast<size_t>(q.kind)]);
  json.key("items").begin_array();
  if (q.kind == LargestKind::Folders) {
    MV_TRY(write_largest_folders(space, json, target.folder, k));
  } else {
    FolderScope scope = whole_scan_scope(space);
    if (target.folder) {
      MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, *target.folder));
      MV_TRY_ASSIGN(scope, folder_scope(space, *target.folder, node, node.counters));
    }
    MV_TRY(write_largest_files(space, json, scope, q.type, k));
  }
  json.end_array().end_object();
  return json.error();
}

}  // namespace
}  // namespace mv

extern "C" const char* mv_space_largest(MvStoreHandle* store, const char* request) {
  mv::LargestQuery query;
  return mv::answer_space_query(
      store, request, mv::kLargestQueryUnreadable,
      [&](mv::json::Value& root) { return mv::read_query(root, query); },
      [&](const mv::SpaceQueryContext& space, mv::QueryCall& call) {
        return mv::write_largest(space, call.json, query);
      });
}
