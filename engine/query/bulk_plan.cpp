/*
 * Answers two read requests about duplicate deletion: a plan for a given keep rule, and a shorter
 * summary with no rules. Both select groups through the filters, then walk them one at a time,
 * choosing the keeper, counting the copies marked for deletion and working out the space they
 * free. The walk shares state held in the store handle, so one group must be finished before the
 * next is loaded. The C entry points at the end parse the request and hand it to these answers.
 */
#include "query/bulk_plan.h"

#include <new>
#include <span>
#include <string>
#include <unordered_set>

#include "query/facets.h"
#include "query/folder_queries.h"
#include "query/group_selection.h"
#include "query/query_frame.h"

namespace mv {
namespace {

// One selected group with the keeper choice of the rule, valid until the next group.
struct ChosenGroup {
  DuplicateGroupRecord record;
  std::span<const MemberView> live;
  KeeperChoice choice;
};

// The order matters: the record leads to the member list, and the keeper is chosen from that list,
// so positions in choice.members and choice.targets match positions in live.
Result<ChosenGroup> choose_for_group(StoreHandle& handle, const KeepSpec& spec, uint32_t index) {
  ChosenGroup g;
  MV_TRY_ASSIGN(g.record, read_record<DuplicateGroupRecord>(handle, StoreSection::groups, index));
  MV_TRY_ASSIGN(g.live, list_group_members(handle, g.record));
  MV_TRY_ASSIGN(g.choice, choose_keeper(handle, spec, g.record.digest, g.live));
  return g;
}

// The space that deleting the members marked in `deleted` frees: one size per deleted copy of
// its own storage, and one per shared storage (a non-zero clone id) all of whose members go. A
// storage that a surviving member still uses frees nothing.
Result<uint64_t> freed_bytes(StoreHandle& handle, const ChosenGroup& g,
                             std::span<const uint8_t> deleted) {
  // Worked example with size 100: a deleted member with clone id 0, two deleted members with id 7,
  // and id 9 with one deleted and one kept. The first pass counts 1, id 7 adds 1 and id 9 adds
  // nothing, so the result is 200.
  uint64_t copies = 0;
  bool shared = false;
  for (size_t i = 0; i < g.live.size(); ++i) {
    if (g.live[i].clone_id != 0) {
      shared = true;
    } else if (deleted[i] != 0) {
      ++copies;
    }
  }
  if (shared) {
    // Filled with the storages that stay; a deleted member whose storage is new to the set
    // frees it and adds it, so that its other deleted members count it no more.
    std::pmr::unordered_set<uint32_t>& taken = handle.clone_id_set;
    // The set belongs to the handle and still holds the ids of an earlier group, which would hide
    // storages freed in this one.
    taken.clear();
    try {
      for (size_t i = 0; i < g.live.size(); ++i) {
        // Survivors must all be entered before the second loop; otherwise a deleted member listed
        // ahead of a surviving one would count their common storage as freed.
        if (g.live[i].clone_id != 0 && deleted[i] == 0) taken.insert(g.live[i].clone_id);
      }
      for (size_t i = 0; i < g.live.size(); ++i) {
        if (g.live[i].clone_id != 0 && deleted[i] != 0 && taken.insert(g.live[i].clone_id).second) {
          ++copies;
        }
      }
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
  }
  return saturating_mul(g.record.size, copies);
}

// Each selected group adds to either groups or untouched, so the two sum to the selection size.
// Locked members are counted in both kinds of group.
struct PlanTotals {
  uint64_t groups = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t locked = 0;
  uint64_t untouched = 0;
};

Error answer_plan(QueryCall& call, const PlanQuery& query) {
  StoreHandle& handle = call.handle;
  MV_TRY_ASSIGN(std::span<const uint32_t> selection,
                select_groups(handle, GroupSort::savings, query.filters));
  MV_TRY_ASSIGN(std::pmr::vector<std::string_view> roots, facet_root_list(handle, call.arena()));
  const std::optional<std::string_view> base = facet_base_folder(query.under, roots);
  FacetKeyContext places(call.arena(), FacetBy::location, base, roots);
  FacetTable from(call.arena());
  const ExcludedCopies excluded(query.excluded, call.arena());
  std::string scratch;

  PlanTotals totals;
  std::pmr::vector<uint8_t> counted(call.arena());
  for (uint32_t index : selection) {
    MV_TRY_ASSIGN(ChosenGroup g, choose_for_group(handle, query.keep, index));
    // Starts at zero for each group, so a copy skipped below counts as a survivor in freed_bytes
    // and keeps its shared storage from being counted.
    counted.assign(g.live.size(), 0);
    uint64_t group_counted = 0;
    for (size_t i = 0; i < g.live.size(); ++i) {
      // Comes before the target and exclusion checks, so a locked member is counted even when the
      // group ends up untouched.
      if (g.choice.members[i].locked) ++totals.locked;
      if (g.choice.targets[i] == 0) continue;
      if (excluded.contains(g.live[i].path, scratch)) continue;
      counted[i] = 1;
      ++group_counted;
      MV_TRY_ASSIGN(std::optional<std::string_view> place,
                    facet_key_for_file(places, g.live[i].path));
      // A copy without a place still counts in files but gets no "from" row. The full size is
      // passed per copy, even for shared storage, so these figures can add up to more than
      // "bytes".
      if (place) MV_TRY(add_facet_keys(from, g.record.size, std::span(&*place, 1)));
    }
    if (group_counted == 0) {
      ++totals.untouched;
      continue;
    }
    ++totals.groups;
    totals.files = saturating_add(totals.files, group_counted);
    MV_TRY_ASSIGN(uint64_t freed, freed_bytes(handle, g, counted));
    totals.bytes = saturating_add(totals.bytes, freed);
  }

  JsonWriter& json = call.json;
  json.begin_object()
      .key("groups")
      .u64(totals.groups)
      .key("files")
      .u64(totals.files)
      .key("bytes")
      .u64(totals.bytes)
      .key("locked")
      .u64(totals.locked)
      .key("untouched")
      .u64(totals.untouched)
      .key("from");
  MV_TRY(write_facets_json(from, json, call.arena(), base, std::min(query.limit, kPlanFromMax)));
  json.end_object();
  return Error::None;
}

Error answer_summary(QueryCall& call, const Filters& filters) {
  StoreHandle& handle = call.handle;
  MV_TRY_ASSIGN(std::span<const uint32_t> selection,
                select_groups(handle, GroupSort::savings, filters));
  const KeepSpec no_rules(call.arena());
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (uint32_t index : selection) {
    MV_TRY_ASSIGN(ChosenGroup g, choose_for_group(handle, no_rules, index));
    uint64_t targets = 0;
    // Summing works as a count because a target is marked with 1; freed_bytes needs no more than
    // non-zero.
    for (uint8_t target : g.choice.targets) targets += target;
    files = saturating_add(files, targets);
    MV_TRY_ASSIGN(uint64_t freed, freed_bytes(handle, g, g.choice.targets));
    bytes = saturating_add(bytes, freed);
  }
  call.json.begin_object()
      .key("groups")
      .u64(selection.size())
      .key("files")
      .u64(files)
      .key("bytes")
      .u64(bytes)
      .end_object();
  return Error::None;
}

}  // namespace

Error parse_plan_query(json::Value& root, PlanQuery& out) {
  return json::read_fields(root, {
                                     json::field("filters", out.filters, parse_filters,
                                                 json::kRequired),
                                     json::field("excluded", out.excluded),
                                     json::field("keep", out.keep, parse_keep_spec),
                                     json::field("under", out.under),
                                     json::field("limit", out.limit),
                                 });
}

}  // namespace mv

extern "C" {

const char* mv_bulk_plan(MvStoreHandle* store, const char* request) {
  // The store is dereferenced just below to reach its arena, so null has to be caught before
  // answer_query is called.
  if (store == nullptr || request == nullptr) return nullptr;
  // The query's lists live in the call arena, which the frame resets before reading: nothing
  // is allocated from it before then.
  mv::PlanQuery query(&store->call_arena);
  return mv::answer_query(
      store, request, mv::kPlanQueryUnreadable,
      [&](mv::json::Value& root) { return mv::parse_plan_query(root, query); },
      [&](mv::QueryCall& call) { return mv::answer_plan(call, query); });
}

const char* mv_bulk_summary(MvStoreHandle* store, const char* request) {
  mv::Filters filters;
  return mv::answer_query(
      store, request, mv::kFiltersUnreadable,
      [&](mv::json::Value& root) { return mv::parse_filters(root, filters); },
      [&](mv::QueryCall& call) { return mv::answer_summary(call, filters); });
}

}  // extern "C"
