// Running the scan a context describes: the duplicates run that both scan entries share, the
// frame every run ends with, and the entry that writes a scan into a results store file.
#pragma once

#include <cstdint>

#include "scan/duplicate_pipeline.h"
#include "scan/scan_context.h"
#include "scan/scan_results.h"
#include "util/error_codes.h"

namespace mv {

// What mv_scan_to_store answers, widened to int at the C interface.
enum class StoreRunStatus : uint8_t {
  Completed = 0,  // the store file is in place
  Failed = 1,     // no reason is kept
  Cancelled = 2,
  ModeNotStored = 3,  // folder compare has no store form
  Refused = 4,        // the journal's name beside the store holds what is not the program's
};

// A run released with scan_run_deinit when it goes out of scope, whatever the outcome.
struct ScopedScanRun {
  ScopedScanRun() = default;
  ScopedScanRun(const ScopedScanRun&) = delete;
  ScopedScanRun& operator=(const ScopedScanRun&) = delete;
  ~ScopedScanRun() { scan_run_deinit(run); }

  ScanRun run;
};

// The duplicates scan of `context` over its roots, in the order they were added, into `run`
// (which starts empty): the configuration is build_scan_config's and progress goes to the
// context's block. A cancel requested at any time before the results are handed over gives
// Cancelled, also one that came after the pipeline's last check of its own. Errors:
// Cancelled, OutOfMemory, the pipeline's codes. The cancel flag is left for the caller to
// clear; release the run with scan_run_deinit whatever the outcome.
Error run_context_duplicate_scan(ScanContext& context, ScanRun& run);

// How every run of a context ends, whatever its outcome: the cancel flag is cleared, so a
// cancel aimed at this run cannot stop the next, and the memory the scan freed goes back to
// the system at once.
void end_context_run(ScanContext& context);

// Publishes a phase of a run of `context` in its progress block, with the counters reset.
void enter_run_phase(ScanContext& context, ScanPhase phase);

#ifdef MORVAST_TEST_HOOKS
// Told every phase a context's run enters, on the running thread (null: none); lets tests
// cancel at a chosen phase. Only between runs.
void test_set_run_phase_observer(const PhaseObserver* observer);
#endif

}  // namespace mv
