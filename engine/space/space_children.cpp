// What a folder holds: its direct entries largest first (the folder view, nesting its largest
// children a few levels deep), or every file of its subtree grouped by type or by size, each
// group with its largest files.
#include <algorithm>
#include <optional>
#include <string_view>

#include "mv.h"
#include "space/file_types.h"
#include "space/space_nodes.h"
#include "space/space_overview.h"
#include "space/space_paths.h"
#include "space/space_view.h"
#include "space/topk.h"
#include "util/saturating.h"

namespace mv {
namespace {

constexpr std::string_view kChildrenQueryUnreadable = "disk-space query is not valid JSON";

enum class ChildrenView : uint32_t { Folder = 0, Type = 1, Size = 2 };
// Indexed by the ChildrenView number when the answer repeats "by", so the names must keep the
// order of the enum.
constexpr std::string_view kViewNames[] = {"folder", "type", "size"};

// The caps in this block cut a request down where its value is used instead of refusing it: a
// limit of 9000 lists at most 500 entries.
constexpr uint64_t kMaxListed = 500;
constexpr uint64_t kMaxPerGroup = 200;
constexpr uint64_t kMaxNestedPerFolder = 60;
constexpr uint64_t kNestedPerAnswer = 3000;
constexpr uint8_t kMaxDepth = 3;

struct SizeGroup {
  std::string_view key;
  // Inclusive: a file of exactly 104857600 bytes belongs to "100m_1g", one byte less puts it in
  // "10m_100m".
  uint64_t min_bytes;
};
// Largest band first: a file falls in the first band whose minimum it reaches.
constexpr SizeGroup kSizeGroups[] = {{"over_1g", 1073741824},
                                     {"100m_1g", 104857600},
                                     {"10m_100m", 10485760},
                                     {"1m_10m", 1048576},
                                     {"under_1m", 0}};

// The initial values stand for fields the request leaves out. The text fields are views that own
// nothing, so the text behind them must last until the answer is written.
struct ChildrenQuery {
  std::optional<uint32_t> node;
  std::optional<std::string_view> path;
  ChildrenView by = ChildrenView::Folder;
  uint64_t limit = 150;
  uint64_t offset = 0;
  uint64_t per_group = 40;
  uint64_t nested_limit = 16;
  uint8_t depth = 1;
  std::optional<std::string_view> group;
};

Error read_query(json::Value& root, ChildrenQuery& q) {
  return json::read_fields(
      root, {json::field("node", q.node), json::field("path", q.path),
             json::field("by", q.by, kViewNames), json::field("limit", q.limit),
             json::field("offset", q.offset), json::field("per_group", q.per_group),
             json::field("nested_limit", q.nested_limit), json::field("depth", q.depth),
             json::field("group", q.group)});
}

// Stops at 0, because the bytes of the listed parts can add up to more than the stored total, and
// a plain subtraction would then wrap to nearly 2^64.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The last band's minimum of 0 ends the loop for every size, so it needs no bounds check; a band
// table without it would be overrun. For 5000000 bytes three bands are passed over and the result
// is 3, "1m_10m".
size_t size_group_of(uint64_t bytes) {
  size_t g = 0;
  while (bytes < kSizeGroups[g].min_bytes) ++g;
  return g;
}

// The target and its ancestors, from the scanned root down.
Error write_trail(const SpaceQueryContext& space, JsonWriter& json,
                  std::optional<uint32_t> folder) {
  // Written for the whole scan too, as an empty array, so the key is present either way.
  json.key("trail").begin_array();
  if (folder) {
    std::pmr::vector<uint32_t> chain(space.arena);
    // Parent links lead only upwards, so the chain is gathered from the folder to its root first
    // and then written in reverse.
    for (uint64_t i = *folder;;) {
      if (chain.size() > space.folder_count()) return Error::Invalid;  // a parent cycle
      MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, i));
      chain.push_back(static_cast<uint32_t>(i));
      if (node.parent == kNoParent) break;
      i = node.parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      // Each index in the chain was already read through space_node_at in the loop above, hence
      // the direct access here.
      const SpaceNode node = space.view.node(*it);
      MV_TRY_ASSIGN(const std::string_view name, space_name(space.view, node));
      json.begin_object().key("id").u64(*it).key("name").string(name).end_object();
    }
  }
  json.end_array();
  return json.error();
}

// Writes a single group with the key "all", so that the folder view has the same "groups" shape as
// the grouped views.
Error write_folder_view(const SpaceQueryContext& space, JsonWriter& json, const FolderScope& scope,
                        const ChildrenQuery& q) {
  // Passed on by pointer, so all nested listings of this answer draw on the same 3000 entries,
  // however many folders are opened.
  uint64_t budget = kNestedPerAnswer;
  // A depth of 0 becomes 1 and a depth of 9 becomes 3.
  const NestSpec nest{std::min(q.nested_limit, kMaxNestedPerFolder), &budget,
                      std::clamp<uint8_t>(q.depth, 1, kMaxDepth)};
  json.begin_object().key("key").string("all");
  json.key("bytes").u64(scope.counters.bytes).key("files").u64(scope.counters.files);
  json.key("items").begin_array();
  MV_TRY_ASSIGN(
      const ListingTally tally,
      write_children_json(space, json, scope, q.offset, std::min(q.limit, kMaxListed), &nest));
  json.end_array();
  // The rest is what follows this page; entries passed over by the offset are not part of it. With
  // 1000 entries, an offset of 150 and 150 listed, it counts 700.
  write_count_bytes_json(json, "rest", tally.total - tally.skipped - tally.listed,
                         saturating_sub(saturating_sub(scope.counters.bytes, tally.skipped_bytes),
                                        tally.listed_bytes));
  json.end_object();
  return json.error();
}

// Totals cover every live file of the group, while the heap holds only its largest ones; the
// difference between the two becomes the group's "rest".
struct FileGroup {
  std::string_view key;
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint32_t order = 0;  // FileType number, or size band
  TopKHeap heap;
};

// Makes one pass over the scope's live files, adding each to its group's totals and offering it to
// that group's heap, and writes the groups afterwards. Groups without files are left out.
Error write_grouped_view(const SpaceQueryContext& space, JsonWriter& json, const FolderScope& scope,
                         const ChildrenQuery& q) {
  const bool by_type = q.by == ChildrenView::Type;
  const size_t group_count = by_type ? kFileTypeCount : std::size(kSizeGroups);
  // An offset past the subtree's files is cut to their count, so no request grows a heap
  // beyond the files plus one page.
  const uint64_t skip = std::min(q.offset, scope.file_end - scope.first_file);
  // The heap must hold the skipped files as well as the page, since the largest ones are known
  // only at the end. An offset of 40 with 40 per group keeps 80 and writes the last 40 of them.
  const uint64_t capacity = skip + std::min(q.per_group, kMaxPerGroup);
  // Sized for the type view; the size view uses the first five slots, so kFileTypeCount must not
  // drop below the number of size bands.
  FileGroup groups[kFileTypeCount];
  for (size_t g = 0; g < group_count; ++g) {
    FileGroup& group = groups[g];
    group.key = by_type ? file_type_name(static_cast<uint8_t>(g)) : kSizeGroups[g].key;
    group.order = static_cast<uint32_t>(g);
    // A group the request did not ask for gets no heap memory. Its totals are still counted below,
    // but it is not written.
    group.heap.capacity = q.group && *q.group != group.key ? 0 : capacity;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(group.heap.capacity, sizeof(TopKEntry), &bytes)) {
      return Error::OutOfMemory;
    }
    if (group.heap.capacity > 0) {
      group.heap.entries =
          static_cast<TopKEntry*>(space.arena->allocate(bytes, alignof(TopKEntry)));
    }
  }
  MV_TRY(for_each_live_file(space.overlay, scope.first_file, scope.file_end, [&](uint64_t j) {
    MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space.view, j));
    // A type number past the known ones is counted under the last type, which keeps the index
    // inside the array.
    FileGroup& group = groups[by_type ? std::min<size_t>(file.type, kFileTypeCount - 1)
                                      : size_group_of(file.bytes)];
    group.bytes = saturating_add(group.bytes, file.bytes);
    ++group.files;
    topk_push(group.heap, file.bytes, j);
    return Error::None;
  }));
  // Types are ordered by their bytes, with ties settled by type number so the order is repeatable.
  // Size bands stay in table order, largest band first.
  if (by_type) {
    std::sort(groups, groups + group_count, [](const FileGroup& a, const FileGroup& b) {
      return a.bytes != b.bytes ? a.bytes > b.bytes : a.order < b.order;
    });
  }
  for (size_t g = 0; g < group_count; ++g) {
    FileGroup& group = groups[g];
    if (group.files == 0 || (q.group && *q.group != group.key)) continue;
    json.begin_object().key("key").string(group.key);
    json.key("bytes").u64(group.bytes).key("files").u64(group.files);
    json.key("items").begin_array();
    const std::span<const TopKEntry> sorted = topk_sorted(group.heap);
    uint64_t kept_bytes = 0;
    for (size_t k = 0; k < sorted.size(); ++k) {
      // Skipped files are added as well, because the rest below leaves out everything the heap
      // kept, not just what was written.
      kept_bytes = saturating_add(kept_bytes, sorted[k].bytes);
      if (k < skip) continue;
      MV_TRY_ASSIGN(const SpaceFile file, space_file_at(space.view, sorted[k].id));
      MV_TRY(write_file_node_json(space, json, sorted[k].id, file));
    }
    json.end_array();
    // With 100 files in the group and 80 kept, the rest counts 20, whatever part of the 80 was
    // skipped.
    write_count_bytes_json(json, "rest", group.files - sorted.size(),
                           saturating_sub(group.bytes, kept_bytes));
    json.end_object();
  }
  return json.error();
}

// Resolves the target, then writes its node, type breakdown, trail and groups. Without a target
// folder the scope stays the whole scan and the trail is empty.
Error write_space_children_json(const SpaceQueryContext& space, JsonWriter& json,
                                const ChildrenQuery& q) {
  MV_TRY_ASSIGN(const SpaceTarget target, resolve_space_target(space, q.node, q.path));
  FolderScope scope = whole_scan_scope(space);
  json.begin_object().key("node");
  if (target.folder) {
    MV_TRY_ASSIGN(const SpaceNode node, space_node_at(space.view, *target.folder));
    // Removals are taken off before the scope is built, so the node, the breakdown and the folder
    // view's rest start from the same reduced counters.
    const NodeCounters counters = node_counters_after_removals(space.overlay, *target.folder, node);
    MV_TRY_ASSIGN(scope, folder_scope(space, *target.folder, node, counters));
    MV_TRY(write_folder_node_json(space, json, *target.folder, node, counters));
  } else {
    MV_TRY(write_whole_scan_json(space, json, scope.counters));
  }
  write_type_breakdown_json(json, scope.counters);
  MV_TRY(write_trail(space, json, target.folder));
  json.key("by").string(kViewNames[static_cast<size_t>(q.by)]);
  json.key("groups").begin_array();
  if (q.by == ChildrenView::Folder) {
    MV_TRY(write_folder_view(space, json, scope, q));
  } else {
    MV_TRY(write_grouped_view(space, json, scope, q));
  }
  json.end_array().end_object();
  return json.error();
}

}  // namespace
}  // namespace mv

extern "C" const char* mv_space_children(MvStoreHandle* store, const char* request) {
  // Declared outside both callbacks because they share it: the first fills it from the request,
  // and the second, which needs it filled, writes the answer from it.
  mv::ChildrenQuery query;
  return mv::answer_space_query(
      store, request, mv::kChildrenQueryUnreadable,
      [&](mv::json::Value& root) { return mv::read_query(root, query); },
      [&](const mv::SpaceQueryContext& space, mv::QueryCall& call) {
        return mv::write_space_children_json(space, call.json, query);
      });
}
