// The store summary: the scan's header figures with the counts of its folder analysis. It
// tells the scan as it was; paths removed since are not taken off.
#include <cstdint>
#include <limits>

#include "store/store_handle.h"
#include "util/saturating.h"
#include "util/c_entry.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace mv {
namespace {

// Both figures come from one pass over the stored records. The byte sum saturates, so absurd sizes
// in a damaged store pin it at the maximum instead of wrapping to a small number.
struct FolderCounts {
  uint64_t redundant_pairs = 0;
  uint64_t reclaimable = 0;
};

// Every set's folder run and every overlap's paths and only-here runs are checked here, since
// the open checked only where the sections lie.
Result<FolderCounts> count_folder_records(const StoreHandle& handle) {
  FolderCounts counts;
  const uint64_t sets = handle.header.section(StoreSection::sets).count;
  for (uint64_t i = 0; i < sets; ++i) {
    MV_TRY_ASSIGN(IdenticalSetRecord set,
                  read_record<IdenticalSetRecord>(handle, StoreSection::sets, i));
    if (!run_in_section(handle, StoreSection::set_members, set.first_member, set.member_count)) {
      return Error::OutOfRange;
    }
    // One folder of each set is counted as kept: 3 folders of 10 bytes add 20. The test also keeps
    // a count of 0 from wrapping in the unsigned subtraction.
    if (set.member_count >= 2) {
      counts.reclaimable =
          saturating_add(counts.reclaimable, saturating_mul(set.bytes, set.member_count - 1));
    }
  }
  const uint64_t overlaps = handle.header.section(StoreSection::overlaps).count;
  for (uint64_t i = 0; i < overlaps; ++i) {
    MV_TRY_ASSIGN(OverlapRecord pair,
                  read_record<OverlapRecord>(handle, StoreSection::overlaps, i));
    // Unknown relations must fail here, because the test at the end of the loop counts everything
    // other than kRelationOverlap as redundant.
    if (pair.relation > kRelationOverlap) return Error::Invalid;
    for (const OverlapSide& side : {pair.a, pair.b}) {
      // Only the error matters; the view of the path is dropped.
      MV_TRY(blob_bytes(handle, side.path_offset, side.path_len).error());
      if (!run_in_section(handle, StoreSection::only_paths, side.only_first, side.only_listed)) {
        return Error::OutOfRange;
      }
    }
    if (pair.relation != kRelationOverlap) ++counts.redundant_pairs;
  }
  return counts;
}

// The answer lives in the handle's call arena, so the caller never frees it and the next call on
// the handle ends it.
Result<const char*> store_summary(StoreHandle& handle) {
  begin_handle_call(handle);
  // Counting comes before any output, so a bad record fails the call without a half-built answer.
  MV_TRY_ASSIGN(FolderCounts counts, count_folder_records(handle));

  const StoreHeader& h = handle.header;
  ByteBuffer out(&handle.call_arena);
  JsonWriter json(out);
  json.begin_object().key("roots").begin_array();
  for (std::string_view root : handle.roots) json.string(root);
  json.end_array();
  // The header holds seconds since the epoch; the JSON carries milliseconds.
  json.key("generated_at").i64(seconds_to_ms(h.generated_at));
  const struct {
    std::string_view key;
    uint64_t value;
  } counters[] = {
      {"files_scanned", h.files_scanned},       {"bytes_scanned", h.bytes_scanned},
      {"duplicate_groups", h.duplicate_groups}, {"duplicate_files", h.duplicate_files},
      {"space_savings", h.space_savings},       {"scan_time_ns", h.scan_time_ns},
      {"excluded_entries", h.excluded_entries}, {"overlapping_roots", h.overlapping_roots},
      {"failed_paths", h.failed_paths},         {"dataless_skipped", h.dataless_skipped},
      {"dataless_bytes", h.dataless_bytes},     {"clone_hash_skips", h.clone_hash_skips},
  };
  for (const auto& c : counters) json.key(c.key).u64(c.value);
  // Tells a scan without folder analysis from one that found nothing, since the folder counts are
  // 0 in both.
  json.key("has_directories").boolean((h.flags & kStoreHasDirectories) != 0);
  json.key("dirs_analyzed").u64(h.dirs_analyzed);
  json.key("dirs_incomplete").u64(h.dirs_incomplete);
  json.key("identical_sets").u64(h.section(StoreSection::sets).count);
  json.key("overlaps").u64(h.section(StoreSection::overlaps).count);
  json.key("redundant_pairs").u64(counts.redundant_pairs);
  json.key("reclaimable").u64(counts.reclaimable);
  json.end_object();
  // Callers get a plain C string, so the terminator goes in before the buffer is released.
  out.push_back('\0');
  if (json.error() != Error::None) return Error::OutOfMemory;
  return out.release();
}

}  // namespace
}  // namespace mv

// A null store gives null with no error text, there being no handle to hold it. Other failures
// also return null, but leave their reason in the handle's last-error text: an unknown relation
// reads as an invalid file, a run outside its section as a corrupted one.
extern "C" const char* mv_store_summary(MvStoreHandle* store) {
  if (store == nullptr) return nullptr;
  mv::Result<const char*> summary = mv::c_entry(mv::Result<const char*>(mv::Error::OutOfMemory),
                                                [&] { return mv::store_summary(*store); });
  if (summary) return *summary;
  mv::set_error_from_code(*store, summary.error());
  return nullptr;
}
