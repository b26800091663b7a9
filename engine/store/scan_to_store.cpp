#include "store/scan_to_store.h"

#include <malloc.h>

#include <new>
#include <string_view>
#include <vector>

#include "store/store_writer.h"
#include "util/c_entry.h"

namespace mv {
namespace {

const PhaseObserver* g_phase_observer = nullptr;

void tell_observer(ScanPhase phase) {
  if (g_phase_observer != nullptr && g_phase_observer->on_phase != nullptr) {
    g_phase_observer->on_phase(g_phase_observer->context, phase);
  }
}

StoreRunStatus write_duplicates_store(ScanContext& context, const char* path) {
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
  // Every writer error means the same to the caller: no new store.
  if (write_results_file(path, input) != Error::None) return StoreRunStatus::Failed;
  enter_run_phase(context, ScanPhase::Done);
  return StoreRunStatus::Completed;
}

StoreRunStatus scan_to_store(ScanContext& context, const char* path) {
  progress_reset_for_run(&context.progress_block);
  if (context.mode == ScanMode::DiskSpace) {
    // The disk-space model is not part of the engine yet: such a scan fails without writing.
    return StoreRunStatus::Failed;
  }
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
  if (ctx == nullptr || path == nullptr) return static_cast<int>(StoreRunStatus::Failed);
  if (ctx->mode != mv::ScanMode::Duplicates && ctx->mode != mv::ScanMode::DiskSpace) {
    return static_cast<int>(StoreRunStatus::ModeNotStored);
  }
  const StoreRunStatus status =
      mv::c_entry(StoreRunStatus::Failed, [&] { return mv::scan_to_store(*ctx, path); });
  mv::end_context_run(*ctx);
  return static_cast<int>(status);
}
