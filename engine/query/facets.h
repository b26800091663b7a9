// Facets of the findings: for every key of a path facet (a place, a name, a file type), how
// many rows (duplicate groups, identical folder sets or overlapping folder pairs) have a path
// with that key and what those rows would reclaim. Places are relative to a base folder, so
// asking again with a deeper base lists the next level of a folder tree.
//
// A row counts once per key, however many of its paths share it, and only paths that pass the
// filters' under, name and ext tests give keys. The bulk plan counts its "from" breakdown with
// the same keys and table.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "query/filters.h"
#include "store/removed_paths.h"
#include "store/store_handle.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace mv {

enum class FacetKind : uint8_t { groups = 0, sets = 1, overlaps = 2 };
inline constexpr std::string_view kFacetKindNames[] = {"groups", "sets", "overlaps"};
enum class FacetBy : uint8_t { location = 0, name = 1, type = 2 };
inline constexpr std::string_view kFacetByNames[] = {"location", "name", "type"};

inline constexpr uint64_t kFacetsDefault = 50;
inline constexpr uint64_t kFacetsMax = 100;  // a larger limit writes this many

struct FacetQuery {
  FacetKind kind = FacetKind::groups;
  FacetBy by = FacetBy::location;
  uint64_t limit = kFacetsDefault;
  Filters filters;
};

// Reads a FacetQuery object: "kind", "by", "limit", "filters"; every key optional.
Error parse_facet_query(json::Value& root, FacetQuery& out);

// The store's roots in stored order, each without its trailing '/' ("/" stays), viewing the
// handle's roots. Errors: OutOfMemory.
Result<std::pmr::vector<std::string_view>> facet_root_list(const StoreHandle& handle,
                                                           Allocator* alloc);

// The base folder of location keys: `under` as sent when given, else the single root, else
// none (keys are then the roots themselves).
std::optional<std::string_view> facet_base_folder(std::optional<std::string_view> under,
                                                  std::span<const std::string_view> roots);

// What keys are made of in one call. Lower-cased type keys are copied from `alloc` once each
// and found again without a copy.
struct FacetKeyContext {
  FacetKeyContext(Allocator* alloc, FacetBy facet, std::optional<std::string_view> base_folder,
                  std::span<const std::string_view> root_list)
      : allocator(alloc), by(facet), base(base_folder), roots(root_list), lowered(alloc) {}

  Allocator* allocator;
  FacetBy by;
  std::optional<std::string_view> base;
  std::span<const std::string_view> roots;
  std::pmr::unordered_set<std::string_view, PathBytesHash> lowered;
};

// The key of `path` under the context's facet: its last component ("name"), its extension
// lower-cased, "" for none ("type"), or the first folder below the base that holds it, the base
// itself for the base, the first root holding it without a base ("location"). No key for a
// location outside the base or every root. Keys view the path, a root or a copy kept by the
// context. Errors: OutOfMemory.
Result<std::optional<std::string_view>> facet_key_for_path(FacetKeyContext& context,
                                                           std::string_view path);

// The key of a file: facet_key_for_path of the file, or for "location" of the folder holding
// it ("/" for a file in the root folder; a path without '/' as it is). Errors: OutOfMemory.
Result<std::optional<std::string_view>> facet_key_for_file(FacetKeyContext& context,
                                                           std::string_view path);

using FacetKeyList = std::pmr::vector<std::string_view>;

// The key of one path of a row, appended to `keys` when the path passes the filters' under,
// name and ext tests and has a key. A file (folder_rows false) has its location taken from the
// folder holding it. Errors: OutOfMemory.
Error add_path_facet_key(FacetKeyContext& context, FacetKeyList& keys,
                         const PreparedFilters& filters, std::string_view path, bool folder_rows);

// Empties `keys`, then appends the key of every path of a row as add_path_facet_key does.
template <class Paths, class PathOf>
Error collect_facet_keys(FacetKeyContext& context, FacetKeyList& keys, const Paths& paths,
                         PathOf&& path_of, const PreparedFilters& filters, bool folder_rows) {
  keys.clear();
  for (const auto& p : paths) {
    MV_TRY(add_path_facet_key(context, keys, filters, path_of(p), folder_rows));
  }
  return Error::None;
}

struct FacetCounts {
  uint64_t count = 0;
  uint64_t bytes = 0;  // saturating
};

struct FacetEntry {
  std::string_view key;
  FacetCounts counts;
};

// The keys of a table with their counts, in the order they were first seen. A store can give
// a million keys (every file name of its groups), so the entries lie in one array and an open
// index of (entry, hash tag) pairs finds them.
class FacetEntries {
 public:
  explicit FacetEntries(Allocator* alloc) : entries_(alloc), index_(alloc) {}

  // The hash the index files `key` under.
  static uint64_t hash_of(std::string_view key);
  // Starts loading the index slot where a key of hash `h` is looked for first; a row's keys
  // are thus fetched side by side rather than one cache miss after another.
  void prefetch(uint64_t h) const;
  // Starts loading the entry, then the key bytes, that the first slot for hash `h` points to:
  // called a step apart on a batch of keys, these overlap the misses find_or_add would take
  // one after another. Only hints; the index may change before the look-up.
  void prefetch_entry(uint64_t h) const;
  void prefetch_key(uint64_t h) const;
  // The counts of `key` (of hash `h`), added at zero when new; `key` must outlive the table.
  // Throws std::bad_alloc.
  FacetCounts& find_or_add(std::string_view key, uint64_t h);

  // Makes room in the index for `keys` keys, so that it need not grow on the way. Throws
  // std::bad_alloc.
  void reserve(size_t keys);

  std::span<const FacetEntry> entries() const { return entries_; }

 private:
  struct Slot {
    uint32_t entry = 0;  // index + 1; 0 for an empty slot
    uint32_t tag = 0;    // high bits of the key's hash
  };

  void rebuild_index(size_t slots);

  std::pmr::vector<FacetEntry> entries_;
  std::pmr::vector<Slot> index_;  // a power of two, at most half full
};

// A row's key waiting to be counted.
struct PendingFacetKey {
  std::string_view key;
  uint64_t hash;
  uint64_t figure;
};

// The counts of one call, in the allocator given (the call arena).
struct FacetTable {
  explicit FacetTable(Allocator* alloc) : entries(alloc), row_keys(alloc), pending(alloc) {}

  FacetEntries entries;  // complete only after flush_facet_keys
  FacetKeyList row_keys;  // the keys the current row has counted
  // Keys of the last rows, counted a batch at a time: with a million names the look-ups are
  // cache misses, and a batch lets those of many rows overlap.
  std::pmr::vector<PendingFacetKey> pending;
};

// Counts one row: each distinct key of `keys` gets 1 more row and `figure` more bytes.
// Errors: OutOfMemory, after which the table's counts are incomplete.
Error add_facet_keys(FacetTable& table, uint64_t figure, std::span<const std::string_view> keys);

// Counts the keys still pending, so that table.entries holds every row added.
// Errors: OutOfMemory.
Error flush_facet_keys(FacetTable& table);

// {"base": the base or null, "facets": the first `limit` of [{"key","count","bytes"}] by bytes
// descending, then count descending, then key in byte order, "total": the number of keys}.
// Errors: OutOfMemory.
// Flushes the table first.
Error write_facets_json(FacetTable& table, JsonWriter& json, Allocator* alloc,
                       std::optional<std::string_view> base, uint64_t limit);

}  // namespace mv
