#include "query/keep_rules.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "query/cache_folders.h"
#include "query/filters.h"
#include "query/protected_locations.h"
#include "util/format.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace mv {
namespace {

// `bytes` made valid UTF-8 equals `text`, without making the copy: pins name members the way
// the group query showed them, and this runs for every member of every pinned group.
bool sanitized_equals(std::string_view bytes, std::string_view text) {
  while (!bytes.empty()) {
    const Utf8Run run = utf8_next_run(bytes);
    if (!text.starts_with(bytes.substr(0, run.valid))) return false;
    text.remove_prefix(run.valid);
    if (run.bad != 0) {
      if (!text.starts_with(kReplacementCharacter)) return false;
      text.remove_prefix(kReplacementCharacter.size());
    }
    bytes.remove_prefix(run.valid + run.bad);
  }
  return text.empty();
}

// The rules name folders as the interface showed them; a path's bytes or that form count.
bool path_or_shown_under(std::string_view path, std::string_view folder) {
  return bytes_or_shown_pass(path, folder,
                             [&](std::string_view p) { return path_is_under(p, folder); });
}

bool digest_before(const PinIndexEntry& a, const PinIndexEntry& b) {
  return std::memcmp(a.digest, b.digest, sizeof a.digest) < 0;
}

Error build_pin_index(KeepSpec& spec) {
  spec.pin_index.clear();
  try {
    for (size_t i = 0; i < spec.pins.size(); ++i) {
      PinIndexEntry entry{};
      entry.pin = static_cast<uint32_t>(i);
      if (parse_digest_hex(spec.pins[i].hash, entry.digest)) spec.pin_index.push_back(entry);
    }
  } catch (const std::bad_alloc&) {
    spec.pin_index.clear();
    return Error::OutOfMemory;
  }
  // Stable: the pins of one digest stay in list order, and the first that names a member wins.
  std::stable_sort(spec.pin_index.begin(), spec.pin_index.end(), digest_before);
  return Error::None;
}

// The member the first applicable pin names: a pin applies when its hash is this group's
// digest; a pin naming no member is passed over.
std::optional<size_t> pinned_member(const KeepSpec& spec, const uint8_t* digest,
                                    std::span<const KeeperEntry> entries) {
  if (spec.pin_index.empty()) return std::nullopt;
  PinIndexEntry key{};
  std::memcpy(key.digest, digest, sizeof key.digest);
  auto [first, last] =
      std::equal_range(spec.pin_index.begin(), spec.pin_index.end(), key, digest_before);
  for (auto it = first; it != last; ++it) {
    const KeepPin& pin = spec.pins[it->pin];
    for (size_t i = 0; i < entries.size(); ++i) {
      if (sanitized_equals(entries[i].path, pin.path)) return i;
    }
  }
  return std::nullopt;
}

// The parts of a rank for places that a program or a restart empties: a copy there is kept
// only where none elsewhere can be.
constexpr uint8_t kRankEmptied = kRankCache | kRankTemp;
// Above every rank: no copy has it.
constexpr uint8_t kNoRank = 0xFF;

uint8_t emptied_part(const KeeperEntry& e) { return e.rank & kRankEmptied; }

// The keeper of the first folder of the list that decides: the first member in member order
// among its copies of the lowest cache and /tmp rank. A folder that holds copies only in
// caches or under /tmp, while a copy lies outside them, does not decide, unless the folder
// itself lies in a cache or under /tmp: the user asked for that place.
std::optional<size_t> preferred_member(std::span<const std::string_view> folders,
                                       std::span<const KeeperEntry> entries,
                                       std::optional<std::string_view> user_cache) {
  std::optional<bool> copy_outside_emptied;
  for (std::string_view folder : folders) {
    std::optional<size_t> best;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (best && emptied_part(entries[*best]) == 0) break;
      if (!path_or_shown_under(entries[i].path, folder)) continue;
      if (!best || emptied_part(entries[i]) < emptied_part(entries[*best])) best = i;
    }
    if (!best) continue;
    if (emptied_part(entries[*best]) != 0 &&
        folder_place_rank(drop_one_trailing_slash(folder), user_cache) == 0) {
      if (!copy_outside_emptied) {
        copy_outside_emptied =
            std::any_of(entries.begin(), entries.end(),
                        [](const KeeperEntry& e) { return emptied_part(e) == 0; });
      }
      if (*copy_outside_emptied) continue;
    }
    return best;
  }
  return std::nullopt;
}

// Deletion restricted, no pin or preferred folder deciding: `inside` holds 1 for each member
// the restriction lets go. The copies outside survive anyway, so the first of them is reported
// as the keeper without being kept (`reported_only`); but where all of them lie in caches or
// under /tmp and an unprotected copy inside has a better rank than any of them, the order's
// pick of that rank inside is the keeper. None when no copy lies outside.
std::optional<size_t> restricted_keeper(KeepOrder order, std::span<const KeeperEntry> entries,
                                        std::span<const uint8_t> inside, bool& reported_only) {
  std::optional<size_t> first_outside;
  bool outside_all_emptied = true;
  uint8_t best_outside = kNoRank;
  uint8_t best_inside = kNoRank;
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeeperEntry& e = entries[i];
    if (inside[i] == 0) {
      if (!first_outside) first_outside = i;
      outside_all_emptied = outside_all_emptied && emptied_part(e) != 0;
      best_outside = std::min(best_outside, e.rank);
    } else if (!e.locked) {
      best_inside = std::min(best_inside, e.rank);
    }
  }
  if (first_outside && outside_all_emptied && best_inside < best_outside) {
    return pick_by_order(order, entries, best_inside, inside);
  }
  reported_only = first_outside.has_value();
  return first_outside;
}

Error resize_lists(StoreHandle& handle, size_t n) {
  try {
    handle.keeper_entries.resize(n);
    handle.keeper_keep.assign(n, 0);
    handle.keeper_targets.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

}  // namespace

Error parse_keep_order(json::Value& value, KeepOrder& out) {
  uint32_t index = 0;
  MV_TRY(value.get_enum(index, kKeepOrderNames));
  out = static_cast<KeepOrder>(index);
  return Error::None;
}

Error parse_keep_pins(json::Value& value, std::pmr::vector<KeepPin>& out) {
  out.clear();
  return value.for_each_element([&](json::Value& element) {
    KeepPin& pin = out.emplace_back();
    return json::read_fields(element, {
                                          json::field("hash", pin.hash, json::kRequired),
                                          json::field("path", pin.path, json::kRequired),
                                      });
  });
}

Error parse_keep_type_rules(json::Value& value, std::pmr::vector<KeepTypeRule>& out) {
  out.clear();
  Allocator* alloc = out.get_allocator().resource();
  return value.for_each_element([&](json::Value& element) {
    KeepTypeRule& rule = out.emplace_back(alloc);
    return json::read_fields(element, {
                                          json::field("ext", rule.ext, json::kRequired),
                                          json::field("prefer_under", rule.prefer_under),
                                          json::field("avoid_under", rule.avoid_under),
                                          json::field("fallback", rule.fallback, parse_keep_order),
                                      });
  });
}

Error parse_keep_spec(json::Value& value, KeepSpec& out) {
  out.prefer_under.clear();
  out.avoid_under.clear();
  out.by_type.clear();
  out.pins.clear();
  out.delete_only_under.clear();
  out.pin_index.clear();
  out.fallback = KeepOrder::oldest;
  MV_TRY(json::read_fields(value, {
                                      json::field("prefer_under", out.prefer_under),
                                      json::field("avoid_under", out.avoid_under),
                                      json::field("fallback", out.fallback, parse_keep_order),
                                      json::field("by_type", out.by_type, parse_keep_type_rules),
                                      json::field("pins", out.pins, parse_keep_pins),
                                      json::field("delete_only_under", out.delete_only_under),
                                  }));
  return build_pin_index(out);
}

bool path_under_any(std::string_view path, std::span<const std::string_view> folders) {
  for (std::string_view folder : folders) {
    if (path_or_shown_under(path, folder)) return true;
  }
  return false;
}

KeepRuleSet keep_rule_set(const KeepSpec& spec, std::string_view first_path) {
  // The extension filter's test is exactly the rule's: same length, ASCII case folded.
  PreparedFilters by_ext;
  for (const KeepTypeRule& rule : spec.by_type) {
    by_ext.ext = rule.ext;
    if (path_matches_filters(by_ext, first_path)) {
      return KeepRuleSet{rule.prefer_under, rule.avoid_under, rule.fallback};
    }
  }
  return KeepRuleSet{spec.prefer_under, spec.avoid_under, spec.fallback};
}

std::optional<size_t> pick_by_order(KeepOrder order, std::span<const KeeperEntry> entries,
                                    uint8_t rank, std::span<const uint8_t> within) {
  std::optional<size_t> best;
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeeperEntry& e = entries[i];
    if (e.locked || e.rank != rank || (!within.empty() && within[i] == 0)) continue;
    if (!best) {
      best = i;
      if (order == KeepOrder::oldest) break;
      continue;
    }
    const KeeperEntry& b = entries[*best];
    if ((order == KeepOrder::newest && e.mtime > b.mtime) ||
        (order == KeepOrder::shortest_path && e.path.size() < b.path.size())) {
      best = i;
    }
  }
  return best;
}

Result<KeeperChoice> choose_keeper(StoreHandle& handle, const KeepSpec& spec, const uint8_t* digest,
                                   std::span<const MemberView> members) {
  const ProtectContext context = handle.protect.context(handle.aux_arena);
  const size_t n = members.size();
  MV_TRY(resize_lists(handle, n));
  std::span<KeeperEntry> entries(handle.keeper_entries);
  std::span<uint8_t> keep(handle.keeper_keep);
  std::span<uint8_t> targets(handle.keeper_targets);
  KeeperChoice choice{std::nullopt, entries, keep, targets};
  if (n == 0) return choice;

  const KeepRuleSet rules = keep_rule_set(spec, members[0].path);
  const bool restricted = !spec.delete_only_under.empty();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view path = members[i].path;
    const bool locked = is_protected(context, path);
    uint8_t rank = entry_place_rank(path, handle.user_cache_folder);
    if (path_under_any(path, rules.avoid_under)) rank |= kRankAvoided;
    entries[i] = KeeperEntry{path, members[i].mtime, locked, rank};
    keep[i] = locked ? 1 : 0;
    // Until the keeper is known, which members the restriction lets go.
    targets[i] = !restricted || path_under_any(path, spec.delete_only_under) ? 1 : 0;
  }

  bool reported_only = false;
  std::optional<size_t> keeper = pinned_member(spec, digest, entries);
  if (!keeper) keeper = preferred_member(rules.prefer_under, entries, handle.user_cache_folder);
  if (!keeper && restricted) {
    keeper = restricted_keeper(rules.fallback, entries, targets, reported_only);
  }
  if (!keeper) {
    uint8_t lowest = kNoRank;
    for (const KeeperEntry& e : entries) {
      if (!e.locked) lowest = std::min(lowest, e.rank);
    }
    keeper = pick_by_order(rules.fallback, entries, lowest);
  }
  // Every member is protected, and so kept already.
  if (!keeper) keeper = 0;
  if (!reported_only) keep[*keeper] = 1;

  for (size_t i = 0; i < n; ++i) {
    if (keep[i] != 0) targets[i] = 0;
  }
  choice.keeper = keeper;
  return choice;
}

std::string_view shown_path(std::string_view path, std::string& scratch) {
  if (is_valid_utf8(path)) return path;
  scratch.clear();
  append_sanitized_utf8(scratch, path);
  return scratch;
}

}  // namespace mv
