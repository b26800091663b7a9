/*
 * Answers three read-only queries over a store's folder results as JSON: a page of identical sets,
 * the folders of one set, and a page of overlapping pairs. A paged query first walks its whole
 * table, testing rows against the filters and the removed paths, and keeps only the numbers of the
 * page's rows; it then reads those records again and writes them. The split is needed because a
 * set's folders live in the handle's one scratch vector, which the next set read refills. Folders
 * are judged against an index of the folders above removed paths, which must be refreshed before
 * any row is tested.
 */
#include "query/folder_queries.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>

#include "query/cache_folders.h"
#include "query/query_frame.h"
#include "util/format.h"

namespace mv {
namespace {

std::string_view path_of(const SetFolderView& folder) { return folder.path; }

// The rows of one page: `offset` is the first wanted, `limit` (already capped) how many.
struct PageWindow {
  // Counted in matching rows, not table rows. With offset 2 and limit 2, matches 0 and 1 are
  // passed over, 2 and 3 are taken, and match 4 is refused because two rows are already on the
  // page.
  uint64_t offset;
  uint64_t limit;

  // Whether the row that is the `seen`-th match (from 0) belongs to the page, `taken` rows
  // being on it already.
  bool takes(uint64_t seen, uint64_t taken) const { return seen >= offset && taken < limit; }
};

// The cap is applied here, so a request for 1000 rows yields at most 200. A limit of 0 takes no
// row, yet the callers still count the total.
PageWindow page_window(const FolderQuery& query) {
  return PageWindow{query.offset, std::min(query.limit, kFolderRowsMax)};
}

void write_set_row(JsonWriter& json, const LiveSet& set, const ProtectContext& protect,
                   std::optional<std::string_view> user_cache) {
  const IdenticalSetRecord& r = set.record;
  // Narrowed over every live folder, not just the few listed in the row, so the parent holds for
  // the folders left out too.
  std::optional<std::string_view> common;
  for (const SetFolderView& folder : set.folders) narrow_common_parent(common, folder.path);
  json.begin_object()
      .key("index")
      .u64(set.index)
      .key("digest")
      .digest_hex(r.digest)
      .key("count")
      .u64(set.folders.size())
      .key("common_parent")
      .string(common.value_or(""))
      .key("file_count")
      .u64(r.file_count)
      .key("bytes")
      .u64(r.bytes)
      .key("reclaimable")
      .u64(set_reclaimable(r.bytes, set.folders.size()))
      .key("dirs");
  // Lists at most the first eight folders, while "count" above gives the full live number; a
  // reader can tell from the two that more can be fetched through mv_get_set_members.
  write_set_folder_json(json, set.folders.first(std::min(set.folders.size(), kSetRowFolders)),
                        protect, user_cache);
  json.end_object();
}

// Keys use the live folders, not the stored member count, so a set that lost folders sorts by what
// it is worth now: three folders of 100 bytes reclaim 200, and after one goes, 100.
uint64_t set_key(FolderSort sort, const LiveSet& set) {
  switch (sort) {
    case FolderSort::size:
      return set.record.bytes;
    case FolderSort::count:
      return set.folders.size();
    // Leaves the switch for the shared return below, which also covers any value outside the
    // enumeration.
    case FolderSort::reclaim:
      break;
  }
  return set_reclaimable(set.record.bytes, set.folders.size());
}

// The matching sets of the page, in answer order, and how many match in all.
struct SetPage {
  std::pmr::vector<uint64_t> indices;
  uint64_t total = 0;
};

Result<SetPage> select_set_page(StoreHandle& handle, const FolderQuery& query,
                                const PreparedFilters& filters) {
  const uint64_t set_count = handle.header.section(StoreSection::sets).count;
  const PageWindow window = page_window(query);
  // Holds set numbers rather than LiveSet values, whose folder spans would all point into the same
  // refilled scratch vector.
  SetPage page{std::pmr::vector<uint64_t>(&handle.call_arena)};

  // The scan stores sets by reclaimable bytes, descending: with nothing removed that is the
  // reclaim order, and one pass without keys or a list of every match answers.
  if (query.sort == FolderSort::reclaim && handle.removed.paths.empty()) {
    for (uint64_t i = 0; i < set_count; ++i) {
      MV_TRY_ASSIGN(bool match, set_matches_filters(handle, filters, i));
      if (!match) continue;
      // The loop goes on after the page is full, since the total must count every match.
      if (window.takes(page.total, page.indices.size())) page.indices.push_back(i);
      ++page.total;
    }
    return page;
  }

  std::pmr::vector<KeyedIndex> keyed(&handle.call_arena);
  for (uint64_t i = 0; i < set_count; ++i) {
    MV_TRY_ASSIGN(LiveSet set, read_live_set(handle, i));
    // The key is taken while the set's folders are still valid; the next read_live_set replaces
    // them.
    if (live_set_passes(filters, set)) keyed.push_back(KeyedIndex{set_key(query.sort, set), i});
  }
  // std::sort does not preserve the order of equal keys, so how ties fall across pages rests on
  // key_descending alone.
  std::sort(keyed.begin(), keyed.end(), key_descending);
  page.total = keyed.size();
  const PageBounds rows = page_bounds(page.total, query.offset, query.limit, kFolderRowsMax);
  for (uint64_t k = rows.first; k < rows.end; ++k) page.indices.push_back(keyed[k].index);
  return page;
}

Error answer_identical_sets(QueryCall& call, const FolderQuery& query) {
  StoreHandle& handle = call.handle;
  MV_TRY_ASSIGN(PreparedFilters filters, prepare_filters(query.filters, call.arena()));
  MV_TRY_ASSIGN(SetPage page, select_set_page(handle, query, filters));
  const ProtectContext protect = call.protect();
  call.json.begin_object().key("rows").begin_array();
  for (uint64_t index : page.indices) {
    // Each set must be written before the next is read, as both use the same scratch vector.
    MV_TRY_ASSIGN(LiveSet set, read_live_set(handle, index));
    write_set_row(call.json, set, protect, handle.user_cache_folder);
  }
  call.json.end_array().key("total").u64(page.total).key("offset").u64(query.offset).end_object();
  return Error::None;
}

// Applies no filter and no minimum of two folders: a set reduced to one live folder, or none, is
// still answered, as a shorter or empty array.
Error answer_set_members(QueryCall& call, uint64_t index) {
  MV_TRY_ASSIGN(LiveSet set, read_live_set(call.handle, index));
  write_set_folder_json(call.json, set.folders, call.protect(), call.handle.user_cache_folder);
  return Error::None;
}

Error answer_overlaps(QueryCall& call, const FolderQuery& query) {
  StoreHandle& handle = call.handle;
  MV_TRY_ASSIGN(PreparedFilters filters, prepare_filters(query.filters, call.arena()));
  const uint64_t pair_count = handle.header.section(StoreSection::overlaps).count;
  const PageWindow window = page_window(query);
  std::pmr::vector<uint64_t> taken(call.arena());
  uint64_t total = 0;
  // Needed before the loop: the overlap tests take the handle as const and cannot refresh the
  // index themselves, unlike the set reads, which do so on each call.
  MV_TRY(index_removed_folders(handle));
  for (uint64_t i = 0; i < pair_count; ++i) {
    MV_TRY_ASSIGN(OverlapRecord pair, read_overlap(handle, i));
    MV_TRY_ASSIGN(bool match, overlap_matches_filters(handle, filters, pair));
    if (!match) continue;
    if (window.takes(total, taken.size())) taken.push_back(i);
    ++total;
  }

  const ProtectContext protect = call.protect();
  JsonWriter& json = call.json;
  json.begin_object().key("rows").begin_array();
  for (uint64_t index : taken) {
    MV_TRY_ASSIGN(OverlapRecord pair, read_overlap(handle, index));
    // The relation indexes the name table directly; read_overlap has already refused codes beyond
    // kRelationOverlap.
    json.begin_object().key("relation").string(kOverlapRelationNames[pair.relation]).key("a");
    MV_TRY(write_overlap_folder_json(handle, json, pair.a, protect));
    json.key("b");
    MV_TRY(write_overlap_folder_json(handle, json, pair.b, protect));
    json.end_object();
  }
  json.end_array().key("total").u64(total).key("offset").u64(query.offset).end_object();
  return Error::None;
}

// The entry of a paged folder query: the request read as a FolderQuery, then `answer`.
template <class Answer>
const char* answer_folder_query(MvStoreHandle* store, const char* request,
                                std::string_view unreadable, Answer answer) {
  // Shared by both lambdas through references: the parse fills it and the answer reads it, so it
  // has to outlive the answer_query call.
  FolderQuery query;
  return answer_query(
      store, request, unreadable,
      [&](json::Value& root) { return parse_folder_query(root, query); },
      [&](QueryCall& call) { return answer(call, query); });
}

}  // namespace

Error parse_folder_query(json::Value& root, FolderQuery& out) {
  // Resets first, so that a key absent from the request gives its default and not a value left in
  // `out`.
  out = FolderQuery{};
  return json::read_fields(root, {
                                     json::field("sort", out.sort, kFolderSortNames),
                                     json::field("limit", out.limit),
                                     json::field("offset", out.offset),
                                     json::field("filters", out.filters, parse_filters),
                                 });
}

Error index_removed_folders(StoreHandle& handle) {
  return refresh_folders_above_removed(handle.folders_above_removed, handle.removed);
}

// The first test looks at the folder's own path, the second for a removal below it: with
// /p/a/f.txt removed, /p/a no longer counts as unchanged. With a stale index the second test would
// miss recent removals.
bool folder_changed_since_scan(const StoreHandle& handle, std::string_view folder) {
  return is_removed(handle.removed, folder) ||
         holds_removed_path(handle.folders_above_removed, folder);
}

Result<std::span<const SetFolderView>> live_set_members(StoreHandle& handle, uint64_t first,
                                                        uint64_t count) {
  std::pmr::vector<SetFolderView>& folders = handle.set_scratch;
  // Ends the life of the span returned by the previous call, even when this call then fails.
  folders.clear();
  // Must come before the reserve, which relies on `count` having been checked against the table.
  if (!run_in_section(handle, StoreSection::set_members, first, count)) return Error::OutOfRange;
  MV_TRY(index_removed_folders(handle));
  try {
    // The run lies inside the file, so the count is bounded by the file's size.
    folders.reserve(count);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (uint64_t i = 0; i < count; ++i) {
    MV_TRY_ASSIGN(SetMemberRecord record,
                  read_record<SetMemberRecord>(handle, StoreSection::set_members, first + i));
    MV_TRY_ASSIGN(std::string_view path, blob_bytes(handle, record.path_offset, record.path_len));
    // Skipping keeps stored order among the rest. At most `count` entries are added, so push_back
    // stays within the reserved capacity and cannot throw for lack of memory outside the try
    // block.
    if (folder_changed_since_scan(handle, path)) continue;
    folders.push_back(SetFolderView{path, record.newest_mtime, record.skipped_entries});
  }
  return std::span<const SetFolderView>(folders);
}

Result<LiveSet> read_live_set(StoreHandle& handle, uint64_t index) {
  LiveSet set;
  set.index = index;
  MV_TRY_ASSIGN(set.record, read_record<IdenticalSetRecord>(handle, StoreSection::sets, index));
  // The run comes from the record just read; live_set_members checks it against the member table.
  MV_TRY_ASSIGN(set.folders,
                live_set_members(handle, set.record.first_member, set.record.member_count));
  return set;
}

bool live_set_passes(const PreparedFilters& filters, const LiveSet& set) {
  // A single remaining folder has no copy left to compare with, and its reclaimable size would be
  // 0.
  return set.folders.size() >= 2 &&
         row_passes_filters(filters, set.record.bytes, set.folders, path_of);
}

Result<bool> set_matches_filters(StoreHandle& handle, const PreparedFilters& filters,
                                 uint64_t index) {
  MV_TRY_ASSIGN(LiveSet set, read_live_set(handle, index));
  return live_set_passes(filters, set);
}

Result<std::string_view> overlap_side_path(const StoreHandle& handle, const OverlapSide& side) {
  return blob_bytes(handle, side.path_offset, side.path_len);
}

Result<OverlapRecord> read_overlap(const StoreHandle& handle, uint64_t index) {
  MV_TRY_ASSIGN(OverlapRecord pair, read_record<OverlapRecord>(handle, StoreSection::overlaps, index));
  // Checked here once, so that callers can use the code as an index into the relation names.
  if (pair.relation > kRelationOverlap) return Error::Invalid;
  for (const OverlapSide* side : {&pair.a, &pair.b}) {
    // Only the error matters; the path is looked up again when it is needed.
    MV_TRY(overlap_side_path(handle, *side).error());
    // Bounds the loop in write_overlap_folder_json, which runs to only_listed, not to only_count.
    if (!run_in_section(handle, StoreSection::only_paths, side->only_first, side->only_listed)) {
      return Error::OutOfRange;
    }
  }
  return pair;
}

Result<bool> overlap_matches_filters(const StoreHandle& handle, const PreparedFilters& filters,
                                     const OverlapRecord& pair) {
  MV_TRY_ASSIGN(std::string_view a, overlap_side_path(handle, pair.a));
  MV_TRY_ASSIGN(std::string_view b, overlap_side_path(handle, pair.b));
  // One changed side drops the whole pair, since its shared figures describe both folders as
  // scanned.
  if (folder_changed_since_scan(handle, a) || folder_changed_since_scan(handle, b)) return false;
  if (filters.redundant_only && pair.relation == kRelationOverlap) return false;
  const std::array<std::string_view, 2> paths = {a, b};
  // The larger side decides: with 12 and 30 shared bytes, a minimum of 20 is reached.
  return row_passes_filters(filters, std::max(pair.a.shared_bytes, pair.b.shared_bytes), paths,
                            [](std::string_view p) { return p; });
}

void write_set_folder_json(JsonWriter& json, std::span<const SetFolderView> folders,
                           const ProtectContext& protect,
                           std::optional<std::string_view> user_cache) {
  json.begin_array();
  for (const SetFolderView& folder : folders) {
    json.begin_object()
        .key("path")
        .string(folder.path)
        .key("newest_mtime")
        .i64(seconds_to_ms(folder.newest_mtime))
        .key("skipped_entries")
        .u64(folder.skipped_entries)
        .key("locked")
        .boolean(is_or_holds_protected(protect, folder.path))
        .key("rank")
        .u64(folder_place_rank(folder.path, user_cache))
        .end_object();
  }
  json.end_array();
}

Error write_overlap_folder_json(const StoreHandle& handle, JsonWriter& json,
                                const OverlapSide& side, const ProtectContext& protect) {
  MV_TRY_ASSIGN(std::string_view path, overlap_side_path(handle, side));
  json.begin_object()
      .key("path")
      .string(path)
      .key("locked")
      .boolean(is_or_holds_protected(protect, path))
      .key("files")
      .u64(side.files)
      .key("bytes")
      .u64(side.bytes)
      .key("newest_mtime")
      .i64(seconds_to_ms(side.newest_mtime))
      .key("skipped_entries")
      .u64(side.skipped_entries)
      .key("complete")
      .boolean(side.complete == 1)
      .key("identical_copies")
      .u64(side.identical_copies)
      .key("shared_files")
      .u64(side.shared_files)
      .key("shared_bytes")
      .u64(side.shared_bytes)
      .key("only_count")
      .u64(side.only_count)
      .key("only")
      .begin_array();
  // A failure in this loop returns with the array and the object still open, so the JSON written
  // so far is incomplete and the error must be heeded.
  for (uint64_t k = 0; k < side.only_listed; ++k) {
    MV_TRY_ASSIGN(OnlyPathRecord only, read_record<OnlyPathRecord>(handle, StoreSection::only_paths,
                                                                   side.only_first + k));
    MV_TRY_ASSIGN(std::string_view only_path, blob_bytes(handle, only.path_offset, only.path_len));
    json.string(only_path);
  }
  json.end_array().end_object();
  return Error::None;
}

}  // namespace mv

extern "C" {

const char* mv_get_identical_sets(MvStoreHandle* store, const char* request) {
  return mv::answer_folder_query(store, request, mv::kSetQueryUnreadable,
                                 mv::answer_identical_sets);
}

// `index` is the set's number in the store's table, as given by "index" in a set row, not its
// position on a sorted or filtered page.
const char* mv_get_set_members(MvStoreHandle* store, uint64_t index) {
  return mv::answer_query(store,
                          [&](mv::QueryCall& call) { return mv::answer_set_members(call, index); });
}

const char* mv_get_overlaps(MvStoreHandle* store, const char* request) {
  return mv::answer_folder_query(store, request, mv::kOverlapQueryUnreadable,
                                 mv::answer_overlaps);
}

}  // extern "C"
