/*
 * Answers the overview query with a single JSON object that mixes two kinds of figures: totals
 * summed now over the roots still present, and values stored in the section header at scan time.
 * The entry point hands write_overview to answer_space_query, which supplies the context and the
 * call whose writer it fills. The type breakdown is a separate function that can also be used
 * without file counts.
 */
#include "space/space_overview.h"

#include "mv.h"
#include "space/space_paths.h"
#include "space/space_view.h"
#include "util/format.h"

namespace mv {
namespace {

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

Error write_overview(const SpaceQueryContext& space, QueryCall& call) {
  const SpaceSectionHeader& h = space.view.header;
  JsonWriter& json = call.json;
  // Resolved before the object is opened, so a failed read returns with no JSON begun.
  MV_TRY_ASSIGN(const std::string_view mount,
                space_blob_bytes(space.view, h.mount_path_offset, h.mount_path_length));
  const NodeCounters roots = sum_root_counters(space);
  json.begin_object();
  // The roots as scanned: a root moved to the Trash is still one of them.
  json.key("roots").begin_array();
  for (std::string_view root : call.handle.roots) json.string(root);
  json.end_array();
  json.key("generated_at").i64(seconds_to_ms(call.handle.header.generated_at));
  json.key("scan_time_ns").u64(call.handle.header.scan_time_ns);
  json.key("volume").begin_object().key("mount").string(mount);
  json.key("total").u64(h.volume_total).key("free").u64(h.volume_free);
  json.key("available").u64(h.volume_available).end_object();
  // "dirs" counts the remaining roots themselves as well as the folders below them.
  json.key("files").u64(roots.files).key("dirs").u64(roots.dirs);
  json.key("bytes").u64(roots.bytes).key("logical").u64(roots.logical);
  json.key("dataless_files").u64(roots.dataless);
  // Header values are not reduced by removals, unlike "dataless_files" just above.
  json.key("dataless_logical").u64(h.dataless_logical).key("hard_links").u64(h.hard_links);
  json.key("excluded").u64(h.excluded).key("errors").u64(h.errors);
  json.key("incomplete_dirs").u64(h.incomplete_dirs);
  json.key("removed_count").u64(removed_count(space.overlay));
  json.key("removed_bytes").u64(removed_bytes(space.overlay));
  // For a lower section version the counts below are still written, but flagged as not recorded.
  json.key("skipped").begin_object().key("recorded").boolean(h.version >= kSpaceVersion);
  for (size_t reason = 0; reason < kSkipReasonCount; ++reason) {
    json.key(skip_reason_name(static_cast<SkipReason>(reason))).u64(h.skip_counts[reason]);
  }
  json.end_object();
  uint64_t files_by_type[kFileTypeCount];
  for (size_t t = 0; t < kFileTypeCount; ++t) {
    // With 100 files of a type scanned and 30 removed, 70 are reported; the result stops at 0.
    files_by_type[t] = saturating_sub(h.files_by_type[t], space.overlay.removed_files_by_type[t]);
  }
  write_type_breakdown_json(json, roots, files_by_type);
  json.end_object();
  return json.error();
}

}  // namespace

void write_type_breakdown_json(JsonWriter& json, const NodeCounters& counters,
                               const uint64_t* files_by_type) {
  json.key("types").begin_array();
  // Types without bytes are written too, so an entry's position equals its type's number.
  for (size_t t = 0; t < kFileTypeCount; ++t) {
    json.begin_object().key("type").string(file_type_name(static_cast<uint8_t>(t)));
    json.key("bytes").u64(counters.type_bytes[t]);
    // Without counts the key is absent, not 0. When given, the array must hold kFileTypeCount
    // entries.
    if (files_by_type != nullptr) json.key("files").u64(files_by_type[t]);
    json.end_object();
  }
  json.end_array();
}

}  // namespace mv

extern "C" const char* mv_space_overview(MvStoreHandle* store) {
  return mv::answer_space_query(store, [](const mv::SpaceQueryContext& space, mv::QueryCall& call) {
    return mv::write_overview(space, call);
  });
}
