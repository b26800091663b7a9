// Keep rules: which copy of a duplicate group survives when duplicates are deleted by rule.
// The group query shows the outcome per row, the bulk plan counts it and duplicate deletion
// acts on it, all through choose_keeper, so the three can never disagree.
//
// The keeper comes from, in order: a pin the user set by hand, the first preferred folder that
// holds a copy, the first copy outside the folders deletion is restricted to, the fallback
// order over the copies of the best place, member 0. Protected copies are kept besides it,
// whatever the rules say. Folder tests are case-sensitive, on '/' boundaries, and take a path's
// bytes or the form it was shown in (made valid UTF-8).
//
// Places are ranked (query/cache_folders.h): /tmp weighs most, then a cache folder, then the
// rule set's avoided folders. Disk Space offers what caches hold for the Trash and a restart
// empties /tmp, so a copy there is not the one kept while a copy elsewhere can be: a preferred
// folder decides through its other copies, or not at all unless it lies in such a place
// itself, and a restriction whose outside copies all lie in such places keeps a better placed
// copy inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/store_handle.h"
#include "util/arena.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace mv {

// The fallback order; the number is how a KeepSpec stores it.
enum class KeepOrder : uint8_t { oldest = 0, newest = 1, shortest_path = 2 };
// The names requests use, in number order.
inline constexpr std::string_view kKeepOrderNames[] = {"oldest", "newest", "shortest_path"};

// Strings view the request's reader (or whatever the caller built the rules from) and live for
// the call; the lists own their arrays through the allocator the KeepSpec was made with.
using FolderList = std::pmr::vector<std::string_view>;

// The rules for groups whose first copy has one extension. A matching rule replaces all three
// top-level values: its empty lists mean no preference and nothing avoided.
struct KeepTypeRule {
  explicit KeepTypeRule(Allocator* alloc = heap()) : prefer_under(alloc), avoid_under(alloc) {}

  std::string_view ext;  // with its dot (".jpg"), or "" for names without an extension
  FolderList prefer_under;
  FolderList avoid_under;
  KeepOrder fallback = KeepOrder::oldest;
};

// A copy the user chose by hand, named as the group query writes it.
struct KeepPin {
  std::string_view hash;  // the group's digest in hex, either case
  std::string_view path;  // the member's path made valid UTF-8
};

// A pin whose hash is a digest: the digest's bytes and the pin's place in the list.
struct PinIndexEntry {
  uint8_t digest[32];
  uint32_t pin;
};

struct KeepSpec {
  explicit KeepSpec(Allocator* alloc = heap())
      : prefer_under(alloc),
        avoid_under(alloc),
        by_type(alloc),
        pins(alloc),
        pin_index(alloc),
        delete_only_under(alloc) {}

  FolderList prefer_under;  // kept first, in list order of preference
  FolderList avoid_under;   // not picked by the fallback order while another copy can be
  std::pmr::vector<KeepTypeRule> by_type;
  std::pmr::vector<KeepPin> pins;
  // Built by parse_keep_spec: the pins whose hash is 64 hex digits (either case), sorted by
  // digest and then list order, so that a group finds its pins in one search instead of
  // comparing every pin. Other pins can name no group and are left out.
  std::pmr::vector<PinIndexEntry> pin_index;
  FolderList delete_only_under;  // when not empty, only copies inside may be deleted
  KeepOrder fallback = KeepOrder::oldest;
};

// The three values that drive one group's keeper: from one KeepTypeRule or from the top level
// of the KeepSpec, never mixed.
struct KeepRuleSet {
  std::span<const std::string_view> prefer_under;
  std::span<const std::string_view> avoid_under;
  KeepOrder fallback = KeepOrder::oldest;
};

// The outcome for one group. The three lists are the handle's and are overwritten by the next
// choose_keeper on it: copy what is needed before the next group.
struct KeeperChoice {
  std::optional<size_t> keeper;          // index into members; absent only for no members
  std::span<const KeeperEntry> members;  // in member order, with the protected flag
  std::span<const uint8_t> keep;         // 1: kept by protection, pin, preference or order
  std::span<const uint8_t> targets;      // 1: the rules would delete the member
};

// Reads a KeepSpec object: "prefer_under", "avoid_under", "delete_only_under" (arrays of
// strings), "fallback" (a KeepOrder name), "by_type" (KeepTypeRule objects), "pins" (KeepPin
// objects). Every key is optional; the reader's rules apply (unknown keys skipped, repeated
// keys DuplicateField, wrong types UnexpectedToken). The lists use the allocator `out` was
// made with and are emptied first; the pin index is built from the pins read (OutOfMemory).
Error parse_keep_spec(json::Value& value, KeepSpec& out);
// An array of {"hash", "path"} objects, both required strings (MissingField).
Error parse_keep_pins(json::Value& value, std::pmr::vector<KeepPin>& out);
// An array of {"ext" (required), "prefer_under", "avoid_under", "fallback"} objects.
Error parse_keep_type_rules(json::Value& value, std::pmr::vector<KeepTypeRule>& out);
// "oldest", "newest" or "shortest_path", exactly; another string is InvalidEnumTag, another
// JSON type UnexpectedToken.
Error parse_keep_order(json::Value& value, KeepOrder& out);

// The path lies at or under one of the folders (one trailing '/' of a folder ignored; "/" and
// "" hold every absolute path), in its bytes or as it was shown when it is not valid UTF-8.
// False for an empty list. Throws std::bad_alloc.
bool path_under_any(std::string_view path, std::span<const std::string_view> folders);

// The rule set for a group whose first member has `first_path`: the first by_type rule whose
// ext equals the path's extension, ASCII case folded, else the top level of the rules.
KeepRuleSet keep_rule_set(const KeepSpec& spec, std::string_view first_path);

// The fallback order over the unprotected entries of `rank` (and, when `within` is not empty,
// only those it marks with 1): the first for "oldest" (members are stored oldest first), the
// largest mtime for "newest", the shortest path for "shortest_path"; ties keep the earlier
// member. None when no entry qualifies.
std::optional<size_t> pick_by_order(KeepOrder order, std::span<const KeeperEntry> entries,
                                    uint8_t rank, std::span<const uint8_t> within = {});

// Applies the keep rules to one group: `digest` is its 32-byte content digest, `members` its live
// members in stored order. Protection is tested through the handle's protect settings and its
// folder-kind cache, places against its user cache folder. Allocates only when the handle's
// lists must grow. Errors: OutOfMemory.
Result<KeeperChoice> choose_keeper(StoreHandle& handle, const KeepSpec& spec, const uint8_t* digest,
                                   std::span<const MemberView> members);

// The path as the queries show it: itself when it is valid UTF-8, else its repair in `scratch`.
std::string_view shown_path(std::string_view path, std::string& scratch);

// The copies the user took out of a rule by hand, named as the group query writes member paths
// (made valid UTF-8). The bulk plan and duplicate deletion drop a rule's target through this one
// test, so the plan counts what the deletion takes.
class ExcludedCopies {
 public:
  ExcludedCopies(std::span<const std::string_view> paths, Allocator* alloc)
      : paths_(paths.begin(), paths.end(), paths.size(), PathBytesHash{}, {}, alloc) {}

  // The member at `path` (the store's bytes) was taken out; `scratch` holds the repair of a
  // path that is not valid UTF-8.
  bool contains(std::string_view path, std::string& scratch) const {
    return !paths_.empty() && paths_.contains(shown_path(path, scratch));
  }

 private:
  std::pmr::unordered_set<std::string_view, PathBytesHash> paths_;
};

}  // namespace mv
