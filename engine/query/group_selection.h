// The selection of duplicate groups that the group query, the bulk plan and summary and
// rule-based deletion share. The interface pages through one selection a hundred rows at a
// time over stores of hundreds of thousands of groups, so the selection is computed once per
// (order, filters, removal state) and kept in the handle's selection_cache.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "query/filters.h"
#include "store/store_handle.h"
#include "util/result.h"

namespace mv {

// The order of a selection; the number is what the selection cache keeps.
enum class GroupSort : uint8_t { savings = 0, size = 1, count = 2 };
// The names requests use, in number order.
inline constexpr std::string_view kGroupSortNames[] = {"savings", "size", "count"};

// A member's path, as the row tests take it.
inline std::string_view member_path(const MemberView& m) { return m.path; }

// Savings of a group from its live members: size x (distinct copies - 1), saturating, where
// members with clone id 0 count one each and members sharing a non-zero clone id count once;
// 0 without live members. Uses the handle's clone_id_set. Errors: OutOfMemory.
Result<uint64_t> group_savings(StoreHandle& handle, uint64_t size,
                               std::span<const MemberView> live);

// The groups with at least two live members that pass the row rule (their size against
// min_bytes, their live members' paths against the rest), as indices into the store's group
// table, ordered by `order` descending with ties in store order. With "savings" and nothing
// removed that is the store's own order; once paths are removed the savings are recomputed from
// the live members. redundant_only takes no part, except in the cache key.
//
// The list belongs to handle.selection_cache: valid until the next select_groups with other
// arguments, the next removal, or clear_selection_cache. The same order and filters (the text
// compared as received, byte for byte) against the same removal state return it unchanged.
// Per-call memory comes from the call arena. Errors: OutOfRange for a member run or path
// outside the store, OutOfMemory; either keeps the previous cache.
Result<std::span<const uint32_t>> select_groups(StoreHandle& handle, GroupSort order,
                                                const Filters& filters);

}  // namespace mv
