/*
 * Counts, for each place, name or file type among the paths of the stored findings, how many rows
 * have it and what they would free, and writes the largest as JSON. answer_facets walks one
 * section of the store, drops the rows the filters refuse, turns the paths of the others into keys
 * and passes each row's keys to add_facet_keys. That function queues them for counting in batches,
 * so the table is complete only after flush_facet_keys, which write_facets_json calls first. Keys
 * are views: the paths, roots and lowered copies behind them must outlive the table.
 */
#include "query/facets.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "query/filters.h"
#include "query/folder_queries.h"
#include "query/group_selection.h"
#include "query/query_frame.h"
#include "util/paths.h"

namespace mv {
namespace {

constexpr std::string_view kRoot = "/";

// The folder holding a file: "/" for a file in the root folder, the path itself without '/'.
std::string_view folder_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  // "/a/b.txt" gives "/a"; "/b.txt" has its only '/' at 0, where cutting would leave an empty path
  // instead of the root.
  return slash == 0 ? kRoot : path.substr(0, slash);
}

bool has_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Changes ASCII letters only ('A' 0x41 becomes 0x61), so the bytes of multi-byte UTF-8 characters
// stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// The extension lower-cased: the path's own bytes when nothing changes, else the context's
// one copy of the lowered bytes.
Result<std::string_view> type_key(FacetKeyContext& context, std::string_view ext) {
  if (!has_upper(ext)) return ext;
  // Extensions are short: lowered on the stack, copied only the first time.
  std::array<char, 64> buffer;
  std::string_view lowered;
  if (ext.size() <= buffer.size()) {
    std::transform(ext.begin(), ext.end(), buffer.begin(), lower);
    lowered = std::string_view(buffer.data(), ext.size());
    auto found = context.lowered.find(lowered);
    // Returns the view kept in the set, not `lowered`, which points into this call's stack buffer.
    if (found != context.lowered.end()) return *found;
  }
  char* copy = static_cast<char*>(context.allocator->allocate(ext.size(), 1));
  std::transform(ext.begin(), ext.end(), copy, lower);
  const std::string_view key(copy, ext.size());
  // An extension over 64 bytes skips the look-up above and is copied at each call; insert then
  // still returns the view stored first.
  return *context.lowered.insert(key).first;
}

// The place of `path` relative to `base` (one trailing '/' of it ignored): the base itself, or
// the path cut after its first component below the base; none outside it.
std::optional<std::string_view> location_below(std::string_view path, std::string_view base) {
  if (!path_is_under(path, base)) return std::nullopt;
  // For base "/a/", cut to "/a", the path "/a/b/c" is searched for '/' from index 3; it is found
  // at 4, which gives "/a/b". The path "/a/b" has no further '/', and substr then takes it whole.
  base = drop_one_trailing_slash(base);
  if (path.size() == base.size()) return base;
  // The first component below the base starts after its '/' (the root's own, for "/").
  return path.substr(0, path.find('/', base == kRoot ? 1 : base.size() + 1));
}

std::optional<std::string_view> location_key(const FacetKeyContext& context,
                                             std::string_view path) {
  if (context.base) return location_below(path, *context.base);
  // The first match in stored order wins: with "/a" listed before "/a/b", a path below "/a/b" is
  // counted under "/a".
  for (std::string_view root : context.roots) {
    if (path_is_under(path, root)) return root;
  }
  return std::nullopt;
}

// A fast hash of short keys, eight bytes at a time, well mixed in every bit.
uint64_t key_hash(std::string_view key) {
  // The length goes into the seed because the tail is padded with zeros: without it, a key and the
  // same key followed by a zero byte could hash alike.
  uint64_t h = 0x9ae16a3b2f90404f ^ key.size();
  const char* p = key.data();
  size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    h = (h ^ word) * 0xff51afd7ed558ccd;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(&tail, p, n);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53;
  // The index takes the slot from the low bits and the tag from the high 32, so both halves have
  // to depend on the whole key.
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccd;
  return h ^ (h >> 32);
}

// The table holds each key once, so the last comparison leaves no ties and the order does not
// depend on how the rows were met.
bool facet_before(const FacetEntry& a, const FacetEntry& b) {
  if (a.counts.bytes != b.counts.bytes) return a.counts.bytes > b.counts.bytes;
  if (a.counts.count != b.counts.count) return a.counts.count > b.counts.count;
  return a.key < b.key;  // unsigned bytes; a prefix first
}

std::string_view folder_path(const SetFolderView& f) { return f.path; }
std::string_view same(std::string_view p) { return p; }

Error count_groups(StoreHandle& handle, const PreparedFilters& filters, FacetKeyContext& context,
                   FacetTable& table) {
  FacetKeyList keys(&handle.call_arena);
  const uint64_t group_count = handle.header.section(StoreSection::groups).count;
  for (uint64_t i = 0; i < group_count; ++i) {
    MV_TRY_ASSIGN(DuplicateGroupRecord group,
                  read_record<DuplicateGroupRecord>(handle, StoreSection::groups, i));
    MV_TRY_ASSIGN(std::span<const MemberView> live, list_group_members(handle, group));
    if (live.size() < 2 || !row_passes_filters(filters, group.size, live, member_path)) continue;
    // Members are files: with `false`, a location key comes from the folder holding the copy. The
    // list is emptied and refilled for each row, which reuses its memory.
    MV_TRY(collect_facet_keys(context, keys, live, member_path, filters, false));
    MV_TRY_ASSIGN(uint64_t savings, group_savings(handle, group.size, live));
    MV_TRY(add_facet_keys(table, savings, keys));
  }
  return Error::None;
}

Error count_sets(StoreHandle& handle, const PreparedFilters& filters, FacetKeyContext& context,
                 FacetTable& table) {
  FacetKeyList keys(&handle.call_arena);
  const uint64_t set_count = handle.header.section(StoreSection::sets).count;
  for (uint64_t i = 0; i < set_count; ++i) {
    MV_TRY_ASSIGN(LiveSet set, read_live_set(handle, i));
    if (!live_set_passes(filters, set)) continue;
    // Here the paths are folders themselves, so with `true` a location key is taken from the path
    // as it is, not from its parent.
    MV_TRY(collect_facet_keys(context, keys, set.folders, folder_path, filters, true));
    MV_TRY(add_facet_keys(table, set_reclaimable(set.record.bytes, set.folders.size()), keys));
  }
  return Error::None;
}

Error count_overlaps(StoreHandle& handle, const PreparedFilters& filters,
                     FacetKeyContext& context, FacetTable& table) {
  FacetKeyList keys(&handle.call_arena);
  const uint64_t pair_count = handle.header.section(StoreSection::overlaps).count;
  MV_TRY(index_removed_folders(handle));
  for (uint64_t i = 0; i < pair_count; ++i) {
    MV_TRY_ASSIGN(OverlapRecord pair, read_overlap(handle, i));
    MV_TRY_ASSIGN(bool match, overlap_matches_filters(handle, filters, pair));
    if (!match) continue;
    const std::array<std::string_view, 2> paths = {*overlap_side_path(handle, pair.a),
                                                   *overlap_side_path(handle, pair.b)};
    MV_TRY(collect_facet_keys(context, keys, paths, same, filters, true));
    // Both sides get the same figure: sides sharing 300 and 200 bytes add 300 to each of their
    // keys, or 300 once when both have the same key.
    MV_TRY(add_facet_keys(table, std::max(pair.a.shared_bytes, pair.b.shared_bytes), keys));
  }
  return Error::None;
}

// The paths the rows of a kind can have, removed ones included.
uint64_t path_count(const StoreHandle& handle, FacetKind kind) {
  // Used only to size the index beforehand, so a count above the number of distinct keys costs
  // memory but changes no result.
  switch (kind) {
    case FacetKind::sets:
      return handle.header.section(StoreSection::set_members).count;
    case FacetKind::overlaps:
      return 2 * handle.header.section(StoreSection::overlaps).count;
    case FacetKind::groups:
      break;
  }
  return handle.header.section(StoreSection::members).count;
}

Error answer_facets(QueryCall& call, const FacetQuery& query) {
  StoreHandle& handle = call.handle;
  MV_TRY_ASSIGN(PreparedFilters filters, prepare_filters(query.filters, call.arena()));
  MV_TRY_ASSIGN(std::pmr::vector<std::string_view> roots, facet_root_list(handle, call.arena()));
  // Names and types have no base, and neither do locations without `under` in a store of several
  // roots; the answer then has "base": null.
  const std::optional<std::string_view> base =
      query.by == FacetBy::location ? facet_base_folder(query.filters.under, roots) : std::nullopt;
  // The context keeps a span over `roots`, so the vector must stay alive and unchanged while keys
  // are made.
  FacetKeyContext context(call.arena(), query.by, base, roots);
  FacetTable table(call.arena());
  // Names can be as many as the paths; places and types are few, and their index stays small.
  if (query.by == FacetBy::name) table.entries.reserve(path_count(handle, query.kind));
  switch (query.kind) {
    case FacetKind::groups:
      MV_TRY(count_groups(handle, filters, context, table));
      break;
    case FacetKind::sets:
      MV_TRY(count_sets(handle, filters, context, table));
      break;
    case FacetKind::overlaps:
      MV_TRY(count_overlaps(handle, filters, context, table));
      break;
  }
  // A limit of 500 is cut to 100 here without an error.
  return write_facets_json(table, call.json, call.arena(), base,
                           std::min(query.limit, kFacetsMax));
}

}  // namespace

Error parse_facet_query(json::Value& root, FacetQuery& out) {
  // Reset first, so that a key absent from the request means its default: groups, by location, 50
  // entries, no matter what `out` held.
  out = FacetQuery{};
  return json::read_fields(root, {
                                     json::field("kind", out.kind, kFacetKindNames),
                                     json::field("by", out.by, kFacetByNames),
                                     json::field("limit", out.limit),
                                     json::field("filters", out.filters, parse_filters),
                                 });
}

Result<std::pmr::vector<std::string_view>> facet_root_list(const StoreHandle& handle,
                                                           Allocator* alloc) {
  std::pmr::vector<std::string_view> roots(alloc);
  try {
    roots.reserve(handle.roots.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The reserve above leaves room for each root, so these appends do not allocate and need no
  // handler.
  for (std::string_view root : handle.roots) roots.push_back(trim_trailing_slashes(root));
  return roots;
}

std::optional<std::string_view> facet_base_folder(std::optional<std::string_view> under,
                                                  std::span<const std::string_view> roots) {
  if (under) return under;
  if (roots.size() == 1) return roots.front();
  return std::nullopt;
}

Result<std::optional<std::string_view>> facet_key_for_path(FacetKeyContext& context,
                                                           std::string_view path) {
  using Key = std::optional<std::string_view>;
  switch (context.by) {
    case FacetBy::name:
      return Key(last_component(path));
    case FacetBy::type:
      // Both the copy and the set insertion in type_key can throw; the exception is turned into an
      // Error here.
      try {
        MV_TRY_ASSIGN(std::string_view key, type_key(context, extension_of(path)));
        return Key(key);
      } catch (const std::bad_alloc&) {
        return Error::OutOfMemory;
      }
    case FacetBy::location:
      break;
  }
  return location_key(context, path);
}

Result<std::optional<std::string_view>> facet_key_for_file(FacetKeyContext& context,
                                                           std::string_view path) {
  // With base "/a", the file "/a/b/c.txt" counts under "/a/b" and "/a/d.txt" under "/a" itself;
  // without this step "/a/d.txt" would show up as a place.
  return facet_key_for_path(context, context.by == FacetBy::location ? folder_of(path) : path);
}

Error add_path_facet_key(FacetKeyContext& context, FacetKeyList& keys,
                         const PreparedFilters& filters, std::string_view path, bool folder_rows) {
  if (!path_matches_filters(filters, path)) return Error::None;
  MV_TRY_ASSIGN(std::optional<std::string_view> key,
                folder_rows ? facet_key_for_path(context, path) : facet_key_for_file(context, path));
  // A location outside the base or the roots is no failure: the path adds nothing and the row
  // keeps the keys of its other paths.
  if (!key) return Error::None;
  try {
    keys.push_back(*key);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

uint64_t FacetEntries::hash_of(std::string_view key) { return key_hash(key); }

void FacetEntries::prefetch(uint64_t h) const {
  // The size is a power of two, so the mask picks a slot; with an empty index it would wrap to all
  // ones and address memory that is not there.
  if (!index_.empty()) __builtin_prefetch(&index_[h & (index_.size() - 1)]);
}

void FacetEntries::prefetch_entry(uint64_t h) const {
  if (index_.empty()) return;
  const Slot& slot = index_[h & (index_.size() - 1)];
  if (slot.entry != 0) __builtin_prefetch(&entries_[slot.entry - 1]);
}

void FacetEntries::prefetch_key(uint64_t h) const {
  if (index_.empty()) return;
  const Slot& slot = index_[h & (index_.size() - 1)];
  // find_or_add reads key bytes only where the tags agree, so other keys are not worth loading.
  // This reads the entry to get at the key, hence the earlier pass of prefetch_entry.
  if (slot.entry != 0 && slot.tag == static_cast<uint32_t>(h >> 32)) {
    __builtin_prefetch(entries_[slot.entry - 1].key.data());
  }
}

// The reference returned is good only until the next key is added, since growing the entries can
// move them.
FacetCounts& FacetEntries::find_or_add(std::string_view key, uint64_t h) {
  // Checked before the look-up, as if the key were new: 64 slots serve until 32 entries are held,
  // and the next call doubles them. At least half the slots thus stay empty, which is what ends
  // the probe below.
  if ((entries_.size() + 1) * 2 > index_.size()) {
    rebuild_index(std::max<size_t>(64, index_.size() * 2));
  }
  const uint32_t tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = index_.size() - 1;
  for (size_t at = h & mask;; at = (at + 1) & mask) {
    Slot& slot = index_[at];
    // Entries are never removed, so an empty slot on the probe path proves the key is new. The
    // entry is appended before the slot is written: if that throws, the index still points to
    // nothing missing.
    if (slot.entry == 0) {
      entries_.push_back(FacetEntry{key, {}});
      slot = Slot{static_cast<uint32_t>(entries_.size()), tag};
      return entries_.back().counts;
    }
    if (slot.tag == tag && entries_[slot.entry - 1].key == key) {
      return entries_[slot.entry - 1].counts;
    }
  }
}

void FacetEntries::reserve(size_t keys) {
  // Past a few million keys the index grows as it goes rather than claim memory up front.
  keys = std::min<size_t>(keys, size_t{1} << 22);
  // Keeps the index at most half full: 100 keys need 256 slots, as 128 would hold only 64. The cap
  // above limits this to 2^23 slots of 8 bytes, 64 MiB.
  size_t slots = 64;
  while (slots / 2 < keys) slots *= 2;
  if (slots > index_.size()) rebuild_index(slots);
}

void FacetEntries::rebuild_index(size_t slots) {
  // Filled aside and swapped in at the end, so a failed allocation leaves the old index usable. It
  // takes the same allocator because swapping pmr vectors requires equal ones.
  std::pmr::vector<Slot> bigger(slots, index_.get_allocator());
  const size_t mask = bigger.size() - 1;
  for (size_t e = 0; e < entries_.size(); ++e) {
    // Hashed again from the key, since a slot keeps only the high 32 bits and the position needs
    // the low ones. This must stay the function behind hash_of, or stored keys would no longer be
    // found.
    const uint64_t h = key_hash(entries_[e].key);
    size_t at = h & mask;
    while (bigger[at].entry != 0) at = (at + 1) & mask;
    bigger[at] = Slot{static_cast<uint32_t>(e + 1), static_cast<uint32_t>(h >> 32)};
  }
  index_.swap(bigger);
}

namespace {

constexpr size_t kPendingBatch = 64;

void count_pending(FacetTable& table) {
  std::span<const PendingFacetKey> batch = table.pending;
  // Each pass covers the whole batch before the next begins, giving the loads time to overlap. If
  // find_or_add rebuilds the index midway, the hints are wasted but the counts are unaffected.
  for (const PendingFacetKey& p : batch) table.entries.prefetch_entry(p.hash);
  for (const PendingFacetKey& p : batch) table.entries.prefetch_key(p.hash);
  for (const PendingFacetKey& p : batch) {
    FacetCounts& counts = table.entries.find_or_add(p.key, p.hash);
    ++counts.count;
    counts.bytes = saturating_add(counts.bytes, p.figure);
  }
  table.pending.clear();
}

}  // namespace

Error add_facet_keys(FacetTable& table, uint64_t figure, std::span<const std::string_view> keys) {
  FacetKeyList& row = table.row_keys;
  // Repeats are dropped within a row only: keys "/p/a", "/p/a", "/p/b" with figure 500 add one row
  // and 500 bytes to "/p/a" and to "/p/b". The bytes summed over all keys can therefore exceed
  // what the rows would free.
  row.clear();
  try {
    for (std::string_view key : keys) {
      // Rows have few keys: a short list finds the repeats before the table is touched.
      if (std::find(row.begin(), row.end(), key) == row.end()) row.push_back(key);
    }
    if (table.pending.capacity() < kPendingBatch) table.pending.reserve(kPendingBatch);
    for (std::string_view key : row) {
      const uint64_t h = FacetEntries::hash_of(key);
      table.entries.prefetch(h);
      table.pending.push_back(PendingFacetKey{key, h, figure});
      // A batch may end in the middle of a row; that is harmless because the row's repeats are
      // already gone.
      if (table.pending.size() >= kPendingBatch) count_pending(table);
    }
  } catch (const std::bad_alloc&) {
    table.pending.clear();  // part of it may be counted: never count it again
    return Error::OutOfMemory;
  }
  return Error::None;
}

Error flush_facet_keys(FacetTable& table) {
  try {
    // With nothing pending this does nothing, so flushing twice is harmless.
    count_pending(table);
  } catch (const std::bad_alloc&) {
    table.pending.clear();
    return Error::OutOfMemory;
  }
  return Error::None;
}

Error write_facets_json(FacetTable& table, JsonWriter& json, Allocator* alloc,
                        std::optional<std::string_view> base, uint64_t limit) {
  // Must come before entries() is taken: counting the last batch can add keys and move the array
  // the span views.
  MV_TRY(flush_facet_keys(table));
  const std::span<const FacetEntry> entries = table.entries.entries();
  const size_t shown = static_cast<size_t>(std::min<uint64_t>(limit, entries.size()));
  // Only the shown entries are copied: a table can hold a million names.
  std::pmr::vector<FacetEntry> sorted(alloc);
  try {
    // partial_sort_copy fills just the elements that exist, so the size set here decides how many
    // entries are kept.
    sorted.resize(shown);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  std::partial_sort_copy(entries.begin(), entries.end(), sorted.begin(), sorted.end(),
                         facet_before);

  json.begin_object().key("base");
  if (base) {
    json.string(*base);
  } else {
    json.null();
  }
  json.key("facets").begin_array();
  for (size_t i = 0; i < shown; ++i) {
    json.begin_object()
        .key("key")
        .string(sorted[i].key)
        .key("count")
        .u64(sorted[i].counts.count)
        .key("bytes")
        .u64(sorted[i].counts.bytes)
        .end_object();
  }
  // The total counts the keys of the whole table, so a caller can tell that the limit cut the
  // list.
  json.end_array().key("total").u64(entries.size()).end_object();
  return Error::None;
}

}  // namespace mv

extern "C" {

const char* mv_get_facets(MvStoreHandle* store, const char* request) {
  // Carries the parsed request from the first callback to the second; both hold it by reference,
  // so it has to live through the whole call.
  mv::FacetQuery query;
  return mv::answer_query(
      store, request, mv::kFacetQueryUnreadable,
      [&](mv::json::Value& root) { return mv::parse_facet_query(root, query); },
      [&](mv::QueryCall& call) { return mv::answer_facets(call, query); });
}

}  // extern "C"
