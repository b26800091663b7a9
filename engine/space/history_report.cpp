/*
 * Writes, as one JSON object, how the folders of the open scan changed since an earlier scan of
 * the same roots. The report picks that scan from the history, matches the folders of both by
 * path, sorts the changes from largest growth to largest shrink, and reads the growth list from
 * the front and the shrink list from the back. Without an earlier scan both lists are still
 * written, but empty.
 */
#include "space/history_report.h"

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "space/space_paths.h"

namespace mv {
namespace {

constexpr uint64_t kDeltaLimit = std::numeric_limits<int64_t>::max();

// now - before, limited to +-(2^63 - 1).
int64_t limited_delta(uint64_t now, uint64_t before) {
  // The smaller value is taken from the larger and the result capped before the cast, so neither
  // the cast nor the minus sign can overflow: now 3 and before 10 give -7.
  if (now >= before) return static_cast<int64_t>(std::min(now - before, kDeltaLimit));
  return -static_cast<int64_t>(std::min(before - now, kDeltaLimit));
}

// Largest growth first; equal changes by path, a prefix first.
bool change_order(const HistoryChange& a, const HistoryChange& b) {
  if (a.delta != b.delta) return a.delta > b.delta;
  return a.path < b.path;
}

// The first pass covers the folders of the open scan, the second those that only the previous scan
// lists. The results hold views of the paths, so both folder lists must outlive the returned
// vector.
std::pmr::vector<HistoryChange> history_changes(Allocator* alloc,
                                                const HistoryEntry& previous,
                                                std::span<const HistoryFolder> current) {
  std::pmr::unordered_map<std::string_view, uint64_t> before(alloc);
  before.reserve(previous.folders.size());
  for (const HistoryFolder& f : previous.folders) before.insert_or_assign(f.path, f.bytes);
  std::pmr::unordered_set<std::string_view> present(alloc);
  present.reserve(current.size());

  std::pmr::vector<HistoryChange> changes(alloc);
  for (const HistoryFolder& f : current) {
    present.insert(f.path);
    HistoryChange change{f.path, std::nullopt, f.bytes, 0};
    if (auto found = before.find(f.path); found != before.end()) change.before = found->second;
    change.delta = limited_delta(f.bytes, change.before.value_or(0));
    if (change.delta != 0) changes.push_back(change);
  }
  for (const HistoryFolder& f : previous.folders) {
    if (present.contains(f.path)) continue;
    // A folder missing from the open scan counts as shrunk to 0 bytes; one that had 0 before gets
    // a delta of 0, at which both report loops stop.
    changes.push_back(HistoryChange{f.path, f.bytes, 0, limited_delta(0, f.bytes)});
  }
  std::sort(changes.begin(), changes.end(), change_order);
  return changes;
}

}  // namespace

// The strict comparison leaves out the open scan's own entry: with entries at 100, 200 and 300,
// all of the same roots, and current 300, the result is the one at 200.
const HistoryEntry* previous_history_entry(const HistoryReportInput& input) {
  const HistoryEntry* previous = nullptr;
  for (const HistoryEntry* entry : input.entries) {
    if (entry->generated_at < input.current && same_roots(entry->roots, input.roots)) {
      previous = entry;
    }
  }
  return previous;
}

Error write_history_change(JsonWriter& json, const SpaceView& view, const RemovalOverlay* removed,
                           const HistoryChange& change) {
  json.begin_object();
  json.key("path").string(change.path);
  json.key("id");
  // A failed look-up only leaves the folder without an id.
  Result<SpaceMatch> match = find_space_node(view, change.path);
  if (match && match->kind == SpaceMatch::Kind::Folder &&
      !(removed != nullptr && folder_removed(*removed, match->index))) {
    json.u64(match->index);
  } else {
    json.null();
  }
  json.key("before");
  if (change.before) {
    json.u64(*change.before);
  } else {
    json.null();
  }
  json.key("now").u64(change.now);
  json.key("delta").i64(change.delta);
  json.end_object();
  return json.error();
}

Error write_history_report(JsonWriter& json, Allocator* scratch, const SpaceView& view,
                           const HistoryReportInput& input) {
  const HistoryEntry* previous = previous_history_entry(input);
  json.begin_object();
  json.key("mount").string(input.mount);
  json.key("current").i64(input.current);
  json.key("previous");
  if (previous) {
    json.i64(previous->generated_at);
  } else {
    json.null();
  }
  json.key("entries").begin_array();
  for (const HistoryEntry* entry : input.entries) {
    json.begin_object();
    write_entry_start(json, *entry);
    // Recorded free space above the total gives 0 instead of wrapping.
    json.key("used").u64(entry->free > entry->total ? 0 : entry->total - entry->free);
    json.key("bytes").u64(entry->bytes);
    json.key("files").u64(entry->files);
    json.key("same_roots").boolean(same_roots(entry->roots, input.roots));
    json.end_object();
  }
  json.end_array();

  std::pmr::vector<HistoryChange> changes(scratch);
  if (previous) changes = history_changes(scratch, *previous, input.folders);
  json.key("growth").begin_array();
  // With deltas 50, 20, -5 and -80, growth lists 50 and 20, and shrink, read backwards, lists -80
  // and -5. The sort keeps each sign together, so a loop can end at the first change that is not
  // its own.
  for (size_t i = 0, listed = 0; i < changes.size() && listed < kGrowthListed; ++i) {
    if (changes[i].delta <= 0) break;
    MV_TRY(write_history_change(json, view, input.removed, changes[i]));
    ++listed;
  }
  json.end_array();
  json.key("shrink").begin_array();
  for (size_t i = changes.size(), listed = 0; i > 0 && listed < kShrinkListed; --i) {
    if (changes[i - 1].delta >= 0) break;
    MV_TRY(write_history_change(json, view, input.removed, changes[i - 1]));
    ++listed;
  }
  json.end_array();
  json.end_object();
  return json.error();
}

}  // namespace mv
