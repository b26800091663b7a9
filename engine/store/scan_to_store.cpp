#include "store/scan_to_store.h"

#include <malloc.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/hard_links.h"
#include "scan/walker.h"
#include "space/space_model.h"
#include "space/space_section.h"
#include "store/journal_lock.h"
#include "store/side_files.h"
#include "store/store_writer.h"
#include "util/c_entry.h"
#include "util/engine_thread.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

const PhaseObserver* g_phase_observer = nullptr;

void tell_observer(ScanPhase phase) {
  if (g_phase_observer != nullptr && g_phase_observer->on_phase != nullptr) {
    g_phase_observer->on_phase(g_phase_observer->context, phase);
  }
}

// The store a run replaced, let go on an engine thread while the run frees its own memory.
// Declared before the run's state, so that it waits for that thread after the state is freed.
class ReplacedStore {
 public:
  ReplacedStore() = default;
  ReplacedStore(const ReplacedStore&) = delete;
  ReplacedStore& operator=(const ReplacedStore&) = delete;
  ~ReplacedStore() {
    if (closer_.joinable()) closer_.join();
  }

  UniqueFd* fd() { return &fd_; }
  void release_beside() {
    if (fd_.valid() && !closer_.start([this] { fd_.reset(); })) fd_.reset();
  }

 private:
  UniqueFd fd_;
  EngineThread closer_;
};

// Refuses, saying why, a store path whose results could not be kept right: a name too long for
// its side files; the journal's name holding what is not the program's; or, outside the
// program's own scans folder, the journal's lock files both unusable, one of them another
// user's, so that the new results would ask for a rescan at once. Throws bad_alloc.
bool refused_for_side_files(const char* path) {
  if (!results_name_fits(path)) {
    set_refusal_text(results_name_text(path));
    return true;
  }
  std::optional<std::string> in_the_way = journal_in_the_way(path);
  if (!in_the_way && !in_own_scans_folder(path)) in_the_way = journal_lock_of_other_user(path);
  if (in_the_way) set_path_refusal(*in_the_way);
  return in_the_way.has_value();
}

// What a failed write of the store answers: the refusal when the journal's name came to hold
// what is not the program's while the scan ran.
StoreRunStatus status_of_write(Error error, const char* path) {
  if (error != Error::PathAlreadyExists) return StoreRunStatus::Failed;
  Result<std::string_view> journal = sidecar_path(heap(), path, kRemovedSuffix);
  if (!journal) return StoreRunStatus::Failed;
  set_path_refusal(*journal);
  free_c_text(heap(), *journal);
  return StoreRunStatus::Refused;
}

StoreRunStatus write_duplicates_store(ScanContext& context, const char* path) {
  ReplacedStore replaced;
  ScopedScanRun scoped;
  ScanRun& run = scoped.run;

  const Error error = run_context_duplicate_scan(context, run);
  if (error == Error::Cancelled) return StoreRunStatus::Cancelled;
  if (error != Error::None) return StoreRunStatus::Failed;

  enter_run_phase(context, ScanPhase::WritingResults);
  // Nothing is written once the user asked to stop, so the earlier store stays as it was.
  if (progress_cancelled(&context.progress_block)) return StoreRunStatus::Cancelled;
  StoreWriteInput input;
  input.groups = run.groups;
  input.counters = run.counters;
  input.failed_paths = run.failed_roots;
  input.dir_analysis = run.dir_analysis_present ? &run.dir_analysis : nullptr;
  input.sha256 = context.settings.use_sha256;
  // Every other writer error means the same to the caller: no new store.
  if (const Error error = write_results_file(path, input, replaced.fd()); error != Error::None) {
    return status_of_write(error, path);
  }
  replaced.release_beside();
  enter_run_phase(context, ScanPhase::Done);
  return StoreRunStatus::Completed;
}

StoreRunStatus status_of(Error error) {
  return error == Error::Cancelled ? StoreRunStatus::Cancelled : StoreRunStatus::Failed;
}

// What a disk-space run owns until it returns: the model borrows the walk's records and path
// bytes, and the walk views the prepared roots and never-scan paths, so all of them are freed
// only once the store is written.
struct SpaceRun {
  SpaceRun() : roots(heap()), never_scan(heap()), model(heap()) {}
  SpaceRun(const SpaceRun&) = delete;
  SpaceRun& operator=(const SpaceRun&) = delete;
  ~SpaceRun() {
    free_space_model(model);
    walk_deinit(walk);
    free_string_list(never_scan);
    free_string_list(roots);
  }

  std::vector<std::string_view> excludes;
  StringList roots;
  StringList never_scan;
  WalkConfig walk;
  SpaceModel model;
  uint64_t failed_roots = 0;
};

StoreRunStatus write_space_store(ScanContext& context, const char* path) {
  ReplacedStore replaced;
  SpaceRun run;
  // Credential names when skipped, then the never-scan names; never the default excludes,
  // which would hide the very folders a disk-space scan is meant to measure.
  if (context.skip_credentials) {
    run.excludes.assign(credential_names.begin(), credential_names.end());
  }
  for (const std::string& name : context.never_scan_names) run.excludes.push_back(name);

  enter_run_phase(context, ScanPhase::Walking);
  const uint64_t started = monotonic_ns();
  const ScanSettings& settings = context.settings;
  WalkConfig& w = run.walk;
  w.progress = &context.progress_block;
  w.exclude_names = run.excludes;
  w.threads = default_thread_count(settings);
  w.include_hidden = settings.include_hidden;
  w.same_volume = settings.same_volume;
  w.record_details = true;
  w.follow_symlinks = false;
  w.min_size = 0;
  w.max_size = 0;
  w.collapse_hard_links = true;
  w.skip_media_libraries = settings.skip_app_libraries;
  // Game libraries and cache-tagged folders take real space: they are measured, not skipped.
  w.skip_steam_libraries = false;
  w.skip_cachedir_folders = false;
  w.parallel_post_walk = true;  // faster, for a little more memory at the peak

  const std::vector<std::string_view> given(context.roots.begin(), context.roots.end());
  Result<StringList> roots = prepare_roots(heap(), given);
  if (!roots) return status_of(roots.error());
  run.roots = std::move(*roots);
  const std::vector<std::string_view> never(context.never_scan_paths.begin(),
                                            context.never_scan_paths.end());
  Result<StringList> never_scan = canonicalize_path_list(heap(), never);
  if (!never_scan) return status_of(never_scan.error());
  run.never_scan = std::move(*never_scan);
  w.never_scan_paths = run.never_scan;

  for (std::string_view root : run.roots) {
    const Error error = walk_root(w, root);
    if (error == Error::Cancelled || error == Error::OutOfMemory) return status_of(error);
    if (error != Error::None) ++run.failed_roots;
  }
  if (const Error error = dedupe_hard_links(w); error != Error::None) return status_of(error);

  enter_run_phase(context, ScanPhase::Grouping);
  SpaceModelInput input;
  input.files = w.files;
  input.folders = w.folder_tallies;
  input.skips = w.skips;
  input.excluded = w.excluded_entries;
  input.errors = w.walk_errors;
  input.threads = w.threads;
  if (!run.roots.empty()) input.first_root = run.roots.front();
  Result<SpaceModel> model = build_space_model(heap(), input);
  if (!model) return status_of(model.error());
  run.model = std::move(*model);
  if (progress_cancelled(&context.progress_block)) return StoreRunStatus::Cancelled;

  const uint64_t now = monotonic_ns();
  enter_run_phase(context, ScanPhase::WritingResults);
  // As for a duplicates store: a cancel seen as the writing begins still writes nothing.
  if (progress_cancelled(&context.progress_block)) return StoreRunStatus::Cancelled;
  StoreWriteInput store;
  store.counters.files_scanned = run.model.totals.files;
  store.counters.bytes_scanned = run.model.totals.logical;
  store.counters.scan_time_ns = now > started ? now - started : 0;
  store.counters.excluded_entries = w.excluded_entries;
  store.counters.overlapping_roots = given.size() - run.roots.size();
  store.failed_paths = run.failed_roots;
  store.space_model = &run.model;
  store.write_space = write_space_section;
  if (const Error error = write_results_file(path, store, replaced.fd()); error != Error::None) {
    return status_of_write(error, path);
  }
  replaced.release_beside();
  // The model and the walk's lists are gone before the run shows as done.
  free_space_model(run.model);
  walk_deinit(w);
  enter_run_phase(context, ScanPhase::Done);
  return StoreRunStatus::Completed;
}

StoreRunStatus scan_to_store(ScanContext& context, const char* path) {
  // Before the walk, so that no scan is spent on results that could not be opened.
  if (refused_for_side_files(path)) return StoreRunStatus::Refused;
  progress_reset_for_run(&context.progress_block);
  if (context.mode == ScanMode::DiskSpace) return write_space_store(context, path);
  return write_duplicates_store(context, path);
}

}  // namespace

Error run_context_duplicate_scan(ScanContext& context, ScanRun& run) {
  try {
    MV_TRY(build_scan_config(context, &run.config));
    const std::vector<std::string_view> roots(context.roots.begin(), context.roots.end());
    MV_TRY(run_duplicate_scan(run, roots, g_phase_observer));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  // The pipeline looks at the flag last before it forms the groups; a cancel during the
  // grouping or the folder analysis still ends the run.
  if (progress_cancelled(&context.progress_block)) return Error::Cancelled;
  return Error::None;
}

void end_context_run(ScanContext& context) {
  context.progress_block.cancel.store(0);
  ::malloc_trim(0);
}

void enter_run_phase(ScanContext& context, ScanPhase phase) {
  progress_set_phase(&context.progress_block, phase, 0, 0);
  tell_observer(phase);
}

#ifdef MORVAST_TEST_HOOKS
void test_set_run_phase_observer(const PhaseObserver* observer) { g_phase_observer = observer; }
#endif

}  // namespace mv

extern "C" int mv_scan_to_store(MvScanContext* ctx, const char* path) {
  using mv::StoreRunStatus;
  mv::clear_path_refusal();
  if (ctx == nullptr || path == nullptr) return static_cast<int>(StoreRunStatus::Failed);
  if (ctx->mode != mv::ScanMode::Duplicates && ctx->mode != mv::ScanMode::DiskSpace) {
    return static_cast<int>(StoreRunStatus::ModeNotStored);
  }
  const StoreRunStatus status =
      mv::c_entry(StoreRunStatus::Failed, [&] { return mv::scan_to_store(*ctx, path); });
  mv::end_context_run(*ctx);
  return static_cast<int>(status);
}
