// The duplicate scan: walk the roots, group the files by size, give large size groups a quick
// digest, give every file that still has a partner a full digest, form the duplicate groups
// and, when asked, analyse the folders. Only files that share their size with another file
// are ever read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "scan/progress_block.h"
#include "scan/scan_context.h"
#include "scan/scan_results.h"
#include "util/paths.h"
#include "util/result.h"

namespace mv {

// Thread count of one walk or pool: the settings' count when not 0, else the processors in
// the affinity mask (at least 1), else 4 when the mask cannot be read; at most kMaxPoolWorkers.
uint32_t default_thread_count(const ScanSettings& settings);

// The roots to walk, in input order, each as its canonical path: a root equal to an earlier
// one, or lying inside another, is dropped. A root that cannot be resolved is kept as given
// and compared with nothing (its walk will fail). The strings come from `alloc`; release the
// list with free_string_list. Errors: OutOfMemory.
Result<StringList> prepare_roots(Allocator* alloc, std::span<const std::string_view> roots);

// Told each phase on the coordinating thread right after the progress block shows it, before
// the phase's work starts; a developer tool uses it to cancel at a chosen phase.
struct PhaseObserver {
  void (*on_phase)(void* context, ScanPhase phase) = nullptr;
  void* context = nullptr;
};

// Runs a duplicate scan of `roots` with run.config into `run`, whose results start empty.
// Returns None, Cancelled (the cancel flag is left set for the caller to clear), OutOfMemory,
// or the code of the hard-link pass, a hash pool or the folder analysis. A root that fails to
// walk is counted in run.failed_roots and the scan goes on. Whatever the outcome, release the
// run with scan_run_deinit.
Error run_duplicate_scan(ScanRun& run, std::span<const std::string_view> roots,
                         const PhaseObserver* observer = nullptr);

#ifdef MORVAST_TEST_HOOKS
// The worker team size of the last scan that got as far as hashing.
uint32_t test_last_team_size();
#endif

}  // namespace mv
