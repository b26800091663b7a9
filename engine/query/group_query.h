// The duplicate-group query of the Duplicates page: one page of the cached group selection,
// each row with its live copies, the keeper the user's keep rules choose, which copies are
// protected or would be deleted, and whether the group passes the bulk filters the user is
// building. Only the rows of the page are expanded, however large the selection.
#pragma once

#include <cstdint>
#include <optional>

#include "query/filters.h"
#include "query/group_selection.h"
#include "query/keep_rules.h"
#include "query/query_frame.h"
#include "util/json_reader.h"

namespace mv {

inline constexpr uint64_t kGroupRowsDefault = 50;
// A larger limit counts as this.
inline constexpr uint64_t kGroupRowsMax = 200;
// Members written per row; "count" and "savings" still cover every live member.
inline constexpr size_t kGroupShownMembers = 50;

// The request; every key is optional.
struct GroupQuery {
  explicit GroupQuery(Allocator* alloc = heap()) : keep(alloc) {}

  GroupSort sort = GroupSort::savings;
  uint64_t limit = kGroupRowsDefault;
  uint64_t offset = 0;
  Filters filters;
  KeepSpec keep;                // no rules by default
  std::optional<Filters> bulk;  // null or missing: no bulk filter
};

// Reads a GroupQuery object by the request frame's rules.
Error parse_group_query(json::Value& value, GroupQuery& out);

// Writes the answer of `query` to call.json: {"rows":[...],"total":N,"offset":N}, each row
// {"hash","count","size","savings","files","mtimes","keeper","locked","targets","clones",
// "bulk"}. Errors: OutOfRange for a group or member outside the store, OutOfMemory.
Error write_group_page(QueryCall& call, const GroupQuery& query);

}  // namespace mv
