#include "query/keep_rules.h"

#include <algorithm>
#include <cstring>
#include <new>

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

// The first member, in member order, at or under the first folder of the list that holds any.
std::optional<size_t> preferred_member(std::span<const std::string_view> folders,
                                       std::span<const KeeperEntry> entries) {
  for (std::string_view folder : folders) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (path_or_shown_under(entries[i].path, folder)) return i;
    }
  }
  return std::nullopt;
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

std::optional<size_t> pick_by_order(const KeepRuleSet& rules, std::span<const KeeperEntry> entries,
                                    bool use_avoid) {
  std::optional<size_t> best;
  for (size_t i = 0; i < entries.size(); ++i) {
    const KeeperEntry& e = entries[i];
    if (e.locked || (use_avoid && path_under_any(e.path, rules.avoid_under))) continue;
    if (!best) {
      best = i;
      if (rules.fallback == KeepOrder::oldest) break;
      continue;
    }
    const KeeperEntry& b = entries[*best];
    if ((rules.fallback == KeepOrder::newest && e.mtime > b.mtime) ||
        (rules.fallback == KeepOrder::shortest_path && e.path.size() < b.path.size())) {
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

  for (size_t i = 0; i < n; ++i) {
    const bool locked = is_protected(context, members[i].path);
    entries[i] = KeeperEntry{members[i].path, members[i].mtime, locked};
    keep[i] = locked ? 1 : 0;
  }

  const KeepRuleSet rules = keep_rule_set(spec, entries[0].path);
  bool keeper_kept = true;
  std::optional<size_t> keeper = pinned_member(spec, digest, entries);
  if (!keeper) keeper = preferred_member(rules.prefer_under, entries);
  if (!keeper && !spec.delete_only_under.empty()) {
    // Everything outside the restriction survives anyway, so the first such copy is the one
    // to report; no order is needed to pick among the rest.
    for (size_t i = 0; i < n && !keeper; ++i) {
      if (!path_under_any(entries[i].path, spec.delete_only_under)) keeper = i;
    }
    keeper_kept = !keeper;
  }
  if (!keeper) keeper = pick_by_order(rules, entries, true);
  if (!keeper) keeper = pick_by_order(rules, entries, false);
  // Every member is protected, and so kept already.
  if (!keeper) keeper = 0;
  if (keeper_kept) keep[*keeper] = 1;

  for (size_t i = 0; i < n; ++i) {
    targets[i] = keep[i] == 0 && (spec.delete_only_under.empty() ||
                                  path_under_any(entries[i].path, spec.delete_only_under))
                     ? 1
                     : 0;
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
