/*
 * Answers a request for one page of duplicate groups as JSON. The request is parsed into a
 * GroupQuery, select_groups turns its order and filters into a list of group indices, and the page
 * bounds pick a slice of that list. For each index in the slice the group record is read, its live
 * members are listed, and the keeper, the savings and the bulk flag are worked out from those
 * members. Errors at any step end the page early and go back through the query frame.
 */
#include "query/group_query.h"

#include <algorithm>
#include <span>

#include "store/store_format.h"
#include "util/format.h"

namespace mv {
namespace {

// The group passes the bulk filter the way select_groups would pass it, redundant_only aside.
bool passes_bulk(const std::optional<PreparedFilters>& bulk, const DuplicateGroupRecord& group,
                 std::span<const MemberView> live) {
  // Without a bulk filter the flag is false, not true.
  return bulk && live.size() >= 2 && row_passes_filters(*bulk, group.size, live, member_path);
}

Error write_row(QueryCall& call, const DuplicateGroupRecord& group,
                std::span<const MemberView> live, const KeeperChoice& choice, uint64_t savings,
                bool bulk) {
  JsonWriter& json = call.json;
  // A prefix of live, so an index into shown also fits choice.members and choice.targets, which
  // choose_keeper makes as long as live. With 120 live members the arrays hold 50 entries while
  // "count" says 120.
  const std::span<const MemberView> shown = live.first(std::min(live.size(), kGroupShownMembers));
  json.begin_object();
  json.key("hash").digest_hex(group.digest);
  json.key("count").u64(live.size());
  json.key("size").u64(group.size);
  json.key("savings").u64(savings);
  json.key("files").begin_array();
  for (const MemberView& m : shown) json.string(m.path);
  json.end_array().key("mtimes").begin_array();
  for (const MemberView& m : shown) json.i64(seconds_to_ms(m.mtime));
  json.end_array().key("keeper");
  if (choice.keeper) {
    // Written as a path because the keeper is chosen among all live members: member 73 of 120 can
    // be the keeper though "files" stops at member 49.
    json.string(choice.members[*choice.keeper].path);
  } else {
    json.null();
  }
  json.key("locked").begin_array();
  for (size_t i = 0; i < shown.size(); ++i) json.boolean(choice.members[i].locked);
  json.end_array().key("targets").begin_array();
  for (size_t i = 0; i < shown.size(); ++i) json.boolean(choice.targets[i] != 0);
  json.end_array().key("clones").begin_array();
  for (const MemberView& m : shown) json.u64(m.clone_id);
  json.end_array().key("bulk").boolean(bulk);
  json.end_object();
  return json.error();
}

}  // namespace

Error parse_group_query(json::Value& value, GroupQuery& out) {
  // Absent keys leave out as it was constructed, so callers pass a fresh GroupQuery to get the
  // defaults.
  return json::read_fields(value, {
                                      json::field("sort", out.sort, kGroupSortNames),
                                      json::field("limit", out.limit),
                                      json::field("offset", out.offset),
                                      json::field("filters", out.filters, parse_filters),
                                      json::field("keep", out.keep, parse_keep_spec),
                                      json::field("bulk", out.bulk, parse_filters),
                                  });
}

Error write_group_page(QueryCall& call, const GroupQuery& query) {
  StoreHandle& handle = call.handle;
  MV_TRY_ASSIGN(std::span<const uint32_t> selection,
                select_groups(handle, query.sort, query.filters));
  std::optional<PreparedFilters> bulk;
  if (query.bulk) {
    // Prepared once, ahead of the loop, since the same filter is tested against each row.
    MV_TRY_ASSIGN(bulk, prepare_filters(*query.bulk, call.arena()));
  }
  const uint64_t total = selection.size();
  const PageBounds page = page_bounds(total, query.offset, query.limit, kGroupRowsMax);

  call.json.begin_object().key("rows").begin_array();
  // selection views the handle's selection cache, so nothing in this loop may call select_groups
  // or clear that cache.
  for (uint64_t i = page.first; i < page.end; ++i) {
    MV_TRY_ASSIGN(DuplicateGroupRecord group,
                  read_record<DuplicateGroupRecord>(handle, StoreSection::groups, selection[i]));
    MV_TRY_ASSIGN(std::span<const MemberView> live, list_group_members(handle, group));
    const bool in_bulk = passes_bulk(bulk, group, live);
    MV_TRY_ASSIGN(KeeperChoice choice, choose_keeper(handle, query.keep, group.digest, live));
    MV_TRY_ASSIGN(uint64_t savings, group_savings(handle, group.size, live));
    // The row must be written before the next turn: choice views lists that the next choose_keeper
    // overwrites.
    MV_TRY(write_row(call, group, live, choice, savings, in_bulk));
  }
  call.json.end_array().key("total").u64(total).key("offset").u64(query.offset).end_object();
  return Error::None;
}

}  // namespace mv

extern "C" {

const char* mv_get_groups(MvStoreHandle* store, const char* request) {
  // Tested first because the next step takes the address of the store's arena.
  if (store == nullptr || request == nullptr) return nullptr;
  // The keep rules' lists live in the call arena, which the frame resets before reading: nothing
  // is allocated from it before then.
  mv::GroupQuery query(&store->call_arena);
  // Both lambdas share query by reference: the first fills it, the second reads it.
  return mv::answer_query(
      store, request, mv::kGroupQueryUnreadable,
      [&](mv::json::Value& root) { return mv::parse_group_query(root, query); },
      [&](mv::QueryCall& call) { return mv::write_group_page(call, query); });
}

}  // extern "C"
