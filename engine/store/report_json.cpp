/*
 * Turns a scan's results into a JSON report and runs the scans that produce one. A run from the C
 * entry point drops the context's previous text, checks the mode, scans, writes into a local
 * buffer and then copies the finished text into the context. The duplicates report is built here
 * from groups, counters and an optional folder analysis, while the folder comparison is handed to
 * run_compare_report. The write functions share one JsonWriter and append in call order, so each
 * must close the objects and arrays it opens.
 */
#include "store/report_json.h"

#include <malloc.h>
#include <sys/time.h>

#include <algorithm>
#include <new>
#include <string>

#include "store/compare_report.h"
#include "store/scan_to_store.h"
#include "store/store_format.h"
#include "util/c_entry.h"
#include "util/file_util.h"

namespace mv {
namespace {

constexpr uint64_t kNanosPerMilli = 1000000;

// The analysis's relations are the store's relation codes.
static_assert(static_cast<uint32_t>(OverlapRelation::overlap) == kRelationOverlap);
// The index is clamped to kRelationOverlap, so a relation value above it reads as the overlap name
// instead of running past the table.
std::string_view relation_name(OverlapRelation relation) {
  return kOverlapRelationNames[std::min(static_cast<uint32_t>(relation), kRelationOverlap)];
}

// Whole seconds since the epoch; the microseconds are dropped.
int64_t wall_clock_seconds() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return now.tv_sec;
}

void write_summary(JsonWriter& out, const ScanCounters& c) {
  out.key("summary").begin_object();
  out.key("files_scanned").u64(c.files_scanned);
  out.key("bytes_scanned").u64(c.bytes_scanned);
  out.key("bytes_scanned_human").human_size(c.bytes_scanned);
  out.key("duplicate_groups").u64(c.duplicate_groups);
  out.key("duplicate_files").u64(c.duplicate_files);
  out.key("space_savings").u64(c.space_savings);
  out.key("space_savings_human").human_size(c.space_savings);
  out.key("excluded_entries").u64(c.excluded_entries);
  out.key("overlapping_roots").u64(c.overlapping_roots);
  out.key("empty_files").u64(c.empty_files);
  out.key("unique_size_files").u64(c.unique_size_files);
  out.key("size_groups").u64(c.size_groups);
  out.key("candidate_files").u64(c.candidate_files);
  out.key("quick_hash_jobs").u64(c.quick_hash_jobs);
  out.key("full_hash_jobs").u64(c.full_hash_jobs);
  out.key("dataless_skipped").u64(c.dataless_skipped);
  out.key("dataless_bytes").u64(c.dataless_bytes);
  out.key("clone_hash_skips").u64(c.clone_hash_skips);
  out.end_object();
}

// The count is taken from the member list, so it matches the files array written below it, while
// savings is written as the group holds it and not worked out again.
void write_group(JsonWriter& out, const DuplicateGroup& group) {
  out.begin_object();
  out.key("hash").digest_hex(group.digest);
  out.key("size").u64(group.size);
  out.key("size_human").human_size(group.size);
  out.key("count").u64(group.members.size());
  out.key("savings").u64(group.savings);
  out.key("savings_human").human_size(group.savings);
  out.key("files").begin_array();
  for (const GroupMember& member : group.members) {
    out.begin_object();
    // A member's path is held in two pieces, which go to the writer in one call.
    out.key("path").raw_string(member.path.prefix(), member.path.name());
    out.key("mtime").iso_utc(member.mtime);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_set(JsonWriter& out, const IdenticalDirSet& set) {
  out.begin_object();
  out.key("digest").digest_hex(set.digest);
  out.key("count").u64(set.folders.size());
  out.key("file_count").u64(set.file_count);
  out.key("bytes").u64(set.bytes);
  out.key("bytes_human").human_size(set.bytes);
  out.key("reclaimable").u64(set.reclaimable);
  out.key("reclaimable_human").human_size(set.reclaimable);
  out.key("dirs").begin_array();
  for (const SetFolder& folder : set.folders) {
    out.begin_inline_object();
    out.key("path").raw_string(folder.path);
    out.key("newest_mtime").iso_utc(folder.newest_mtime);
    out.key("skipped_entries").u64(folder.skipped_entries);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

void write_directories(JsonWriter& out, const DirAnalysis& analysis) {
  out.key("directories").begin_object();
  out.key("analyzed").u64(analysis.dirs_analyzed);
  out.key("incomplete").u64(analysis.dirs_incomplete);
  out.key("identical_sets").begin_array();
  for (const IdenticalDirSet& set : analysis.sets) write_set(out, set);
  out.end_array();
  out.key("overlaps").begin_array();
  for (const OverlapPair& pair : analysis.overlaps) {
    out.begin_object();
    out.key("relation").string(relation_name(pair.relation));
    write_overlap_side(out, "a", pair.a);
    write_overlap_side(out, "b", pair.b);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

// A mode-0 run: the scan, then its report into `report`.
Error duplicates_run(ScanContext& context, ByteBuffer& report) {
  // The groups and the folder analysis belong to this run, so the report has to be written before
  // it goes out of scope.
  ScopedScanRun scoped;
  ScanRun& run = scoped.run;
  MV_TRY(run_context_duplicate_scan(context, run));
  JsonWriter out(report, JsonLayout::Indented);
  MV_TRY(duplicates_report_json(out, run.groups, run.counters,
                                run.dir_analysis_present ? &run.dir_analysis : nullptr));
  // files_found keeps what the walk found.
  enter_run_phase(context, ScanPhase::Done);
  return Error::None;
}

// A folder comparison needs two roots or more: with one root the answer is false and no scan
// starts. Disk space runs have no report here.
bool mode_runs_to_report(const ScanContext& context) {
  switch (context.mode) {
    case ScanMode::Duplicates:
      return true;
    case ScanMode::FolderCompare:
      return context.roots.size() >= 2;
    case ScanMode::DiskSpace:
      break;
  }
  return false;
}

// The report of a run of `context` as NUL-terminated text kept in the context; null when the
// run failed or was cancelled.
const char* run_to_report(ScanContext& context) {
  progress_reset_for_run(&context.progress_block);
  ByteBuffer report;
  const Error error = c_entry(Error::OutOfMemory, [&] {
    return context.mode == ScanMode::FolderCompare ? run_compare_report(context, report)
                                                   : duplicates_run(context, report);
  });
  // Comes before the error test so that a failed or cancelled run is ended too.
  end_context_run(context);
  if (error != Error::None) return nullptr;
  // The report buffer dies with this function, so the text is copied into the context and the
  // pointer refers to that copy.
  return c_entry(static_cast<const char*>(nullptr), [&] {
    context.last_result_text.emplace(report.view());
    return context.last_result_text->c_str();
  });
}

}  // namespace

// only_count is written as stored, not taken from the length of the only list, so whoever fills a
// side must set both.
void write_overlap_side(JsonWriter& out, std::string_view key, const PairSide& side) {
  out.key(key).begin_object();
  out.key("path").raw_string(side.path);
  out.key("files").u64(side.files);
  out.key("bytes").u64(side.bytes);
  out.key("bytes_human").human_size(side.bytes);
  out.key("newest_mtime").iso_utc(side.newest_mtime);
  out.key("skipped_entries").u64(side.skipped_entries);
  out.key("complete").boolean(side.complete);
  out.key("identical_copies").u64(side.identical_copies);
  out.key("shared_files").u64(side.shared_files);
  out.key("shared_bytes").u64(side.shared_bytes);
  out.key("only_count").u64(side.only_count);
  out.key("only").begin_array();
  for (std::string_view path : side.only) out.raw_string(path);
  out.end_array();
  out.end_object();
}

// A null analysis leaves out the "directories" key altogether, rather than writing it empty. The
// calls in between are not checked one by one; the writer's error is returned at the end, and the
// text counts only if that is None.
Error duplicates_report_json(JsonWriter& out, std::span<const DuplicateGroup> groups,
                             const ScanCounters& counters, const DirAnalysis* analysis) {
  out.begin_object();
  out.key("report_type").string("duplicates");
  out.key("generated_at").iso_utc(wall_clock_seconds());
  // Integer division cuts off the remainder: 1,999,999 ns is written as 1, and anything under a
  // millisecond as 0.
  out.key("scan_duration_ms").u64(counters.scan_time_ns / kNanosPerMilli);
  write_summary(out, counters);
  out.key("groups").begin_array();
  for (const DuplicateGroup& group : groups) write_group(out, group);
  out.end_array(EmptyArray::TwoLines);
  if (analysis != nullptr) write_directories(out, *analysis);
  out.end_object();
  return out.error();
}

}  // namespace mv

// The returned text belongs to the context and must not be freed by the caller. It lasts until the
// next call with the same context, which drops it even when that call then returns null.
extern "C" const char* mv_run_json(MvScanContext* ctx) {
  if (ctx == nullptr) return nullptr;
  ctx->last_result_text.reset();
  if (!mv::mode_runs_to_report(*ctx)) {
    ::malloc_trim(0);
    return nullptr;
  }
  return mv::run_to_report(*ctx);
}
