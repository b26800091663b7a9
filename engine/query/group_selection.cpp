/*
 * Builds the filtered, ordered list of group indices and keeps it in the handle, so that asking
 * again with the same arguments costs one key comparison. select_groups tries the cache first; on
 * a miss compute_selection reads the groups one by one, drops those that fail, sorts the rest
 * where store order will not do, and replaces the cached list together with its key. group_savings
 * supplies the sort key once paths have been removed, and is open to other callers for the figure
 * itself.
 */
#include "query/group_selection.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "query/query_frame.h"
#include "util/saturating.h"

namespace mv {
namespace {

// An absent filter and an empty one differ: nullopt does not match "". When both are absent
// neither is dereferenced.
bool same_optional(const std::optional<std::string_view>& a,
                   const std::optional<std::string_view>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool cache_hit(const StoreHandle& handle, GroupSort order, const Filters& f) {
  // The removal version belongs to the key because live member lists, and so the selection, change
  // with the removed paths.
  const SelectionCache& c = handle.selection_cache;
  return c.valid && c.mode == static_cast<uint8_t>(order) &&
         c.removed_version == handle.removed.version && c.text == f.text &&
         c.min_bytes == f.min_bytes && c.redundant_only == f.redundant_only &&
         same_optional(c.under, f.under) && same_optional(c.name, f.name) &&
         same_optional(c.ext, f.ext);
}

// The filter texts as the cache keeps them, owned through the handle's allocator.
class KeyCopies {
 public:
  explicit KeyCopies(Allocator* alloc) : alloc_(alloc) {}
  // Frees whatever is still held: the texts copied so far when copy fails midway, and nothing of
  // the cache's after move_to has emptied the views.
  ~KeyCopies() {
    for (std::string_view text :
         {text_, under_.value_or(""), name_.value_or(""), ext_.value_or("")}) {
      free_bytes(alloc_, text);
    }
  }
  // Two objects holding the same views would free the bytes twice.
  KeyCopies(const KeyCopies&) = delete;
  KeyCopies& operator=(const KeyCopies&) = delete;

  Error copy(const Filters& f) {
    MV_TRY_ASSIGN(text_, copy_bytes(alloc_, f.text));
    MV_TRY(copy_optional(f.under, under_));
    MV_TRY(copy_optional(f.name, name_));
    return copy_optional(f.ext, ext_);
  }

  // Hands the copies to the cache, which frees them from now on.
  void move_to(SelectionCache& cache) {
    // Overwrites the cache's views without freeing them, so the old cache must be cleared
    // beforehand.
    cache.text = std::exchange(text_, {});
    cache.under = std::exchange(under_, std::nullopt);
    cache.name = std::exchange(name_, std::nullopt);
    cache.ext = std::exchange(ext_, std::nullopt);
  }

 private:
  Error copy_optional(const std::optional<std::string_view>& from,
                      std::optional<std::string_view>& to) {
    // Leaves the target absent, which same_optional later tells apart from an empty text.
    if (!from) return Error::None;
    MV_TRY_ASSIGN(std::string_view copy, copy_bytes(alloc_, *from));
    to = copy;
    return Error::None;
  }

  Allocator* alloc_;
  std::string_view text_;
  std::optional<std::string_view> under_, name_, ext_;
};

Result<std::span<const uint32_t>> compute_selection(StoreHandle& handle, GroupSort order,
                                                    const Filters& filters) {
  MV_TRY_ASSIGN(PreparedFilters prepared, prepare_filters(filters, &handle.call_arena));
  const uint64_t group_count = handle.header.section(StoreSection::groups).count;
  // The writer never stores more; a header that claims more is not a store it wrote.
  if (group_count > std::numeric_limits<uint32_t>::max()) return Error::OutOfRange;

  // With "savings" and nothing removed the store order is the order: no key, no sort.
  const bool removals = !handle.removed.paths.empty();
  // Removals can upset the stored savings order: a group of size 10 with three copies saves 20,
  // but with one removed it saves 10 and falls behind a group saving 15.
  const bool keyed = order != GroupSort::savings || removals;
  // This list outlives the call inside the cache, so it uses the handle's allocator; the sort keys
  // are needed only during the call and come from the arena.
  std::pmr::vector<uint32_t> list(handle.allocator);
  std::pmr::vector<KeyedIndex> keyed_groups(&handle.call_arena);
  if (keyed) {
    keyed_groups.reserve(group_count);
  } else {
    list.reserve(group_count);
  }

  // The range check above also keeps this 32-bit counter from wrapping before it reaches
  // group_count.
  for (uint32_t i = 0; i < group_count; ++i) {
    MV_TRY_ASSIGN(DuplicateGroupRecord group,
                  read_record<DuplicateGroupRecord>(handle, StoreSection::groups, i));
    MV_TRY_ASSIGN(std::span<const MemberView> live, list_group_members(handle, group));
    // Removals can leave a group with a single live copy, which is no longer a duplicate.
    if (live.size() < 2 || group.size < prepared.min_bytes) continue;
    if (!row_paths_pass(prepared, live, member_path)) continue;
    if (!keyed) {
      list.push_back(i);
      continue;
    }
    uint64_t key = group.size;
    if (order == GroupSort::count) {
      key = live.size();
    } else if (order == GroupSort::savings) {
      MV_TRY_ASSIGN(key, group_savings(handle, group.size, live));
    }
    keyed_groups.push_back(KeyedIndex{key, i});
  }

  if (keyed) {
    // std::sort is not stable, so keeping ties in store order is up to key_descending, for which
    // each key carries its group index.
    std::sort(keyed_groups.begin(), keyed_groups.end(), key_descending);
    list.reserve(keyed_groups.size());
    for (const KeyedIndex& g : keyed_groups) list.push_back(static_cast<uint32_t>(g.index));
  }

  // Everything the new cache needs is made before the old one goes, so that running out of
  // memory leaves the previous selection in place.
  KeyCopies copies(handle.allocator);
  MV_TRY(copies.copy(filters));
  // Has to come before move_to, and after the last step that can fail.
  clear_selection_cache(handle);
  SelectionCache& cache = handle.selection_cache;
  copies.move_to(cache);
  cache.min_bytes = filters.min_bytes;
  cache.redundant_only = filters.redundant_only;
  cache.removed_version = handle.removed.version;
  cache.groups = std::move(list);  // same allocator: the buffer moves, nothing is copied
  cache.mode = static_cast<uint8_t>(order);
  // Set last, when all the fields that cache_hit compares are in place.
  cache.valid = true;
  return std::span<const uint32_t>(cache.groups);
}

}  // namespace

Result<uint64_t> group_savings(StoreHandle& handle, uint64_t size,
                               std::span<const MemberView> live) {
  // Example: size 100 with clone ids 0, 0, 7, 7 gives three distinct copies and savings of 200;
  // ids 7, 7 alone give one distinct copy and savings of 0.
  uint64_t distinct = 0;
  bool clones = false;
  for (const MemberView& m : live) {
    if (m.clone_id == 0) {
      ++distinct;
    } else {
      clones = true;
    }
  }
  if (clones) {
    std::pmr::unordered_set<uint32_t>& seen = handle.clone_id_set;
    // The set is reused between groups, and ids left from the previous one would make copies here
    // look already counted.
    seen.clear();
    // Caught here because write_group_page calls this function outside the try block of
    // select_groups.
    try {
      for (const MemberView& m : live) {
        if (m.clone_id != 0 && seen.insert(m.clone_id).second) ++distinct;
      }
    } catch (const std::bad_alloc&) {
      return Error::OutOfMemory;
    }
  }
  // The zero test keeps distinct - 1 from wrapping to a huge unsigned value when there are no live
  // members.
  return distinct == 0 ? 0 : saturating_mul(size, distinct - 1);
}

Result<std::span<const uint32_t>> select_groups(StoreHandle& handle, GroupSort order,
                                                const Filters& filters) {
  if (cache_hit(handle, order, filters)) {
    return std::span<const uint32_t>(handle.selection_cache.groups);
  }
  // The vectors in compute_selection signal lack of memory by throwing; here that becomes an error
  // code.
  try {
    return compute_selection(handle, order, filters);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace mv
