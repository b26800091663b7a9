// What deleting duplicates by rule would do, before the user does it: how many groups and
// copies the rule deletes, the space that frees, the protected copies that stay, the matching
// groups left untouched and the folders the deleted copies come from. Nothing changes: the
// counts are those of duplicate deletion with the same rule, before its re-checks, as both go
// through the same group selection and keeper choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "query/filters.h"
#include "query/keep_rules.h"
#include "util/arena.h"
#include "util/json_reader.h"

namespace mv {

inline constexpr uint64_t kPlanFromDefault = 20;
inline constexpr uint64_t kPlanFromMax = 100;  // "from" rows written at most

// The request of the plan. "filters" is required.
struct PlanQuery {
  explicit PlanQuery(Allocator* alloc = heap()) : excluded(alloc), keep(alloc) {}

  Filters filters;
  std::pmr::vector<std::string_view> excluded;  // copies the user took out by hand
  KeepSpec keep;                                // no rules by default
  std::optional<std::string_view> under;        // base folder of "from"
  uint64_t limit = kPlanFromDefault;
};

// Reads a PlanQuery object: "filters" (required), "excluded" (array of strings), "keep",
// "under" (string or null), "limit".
Error parse_plan_query(json::Value& root, PlanQuery& out);

}  // namespace mv
