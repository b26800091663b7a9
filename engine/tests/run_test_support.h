// For tests of the run entries and the export: the owners of engine_handles.h, and
// cancelling a context's run as it enters a chosen phase through the run entries' test hook.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_handles.h"
#include "mv.h"
#include "scan/progress_block.h"
#include "store/scan_to_store.h"
#include "test_support.h"

namespace mv::test {

#ifdef MORVAST_TEST_HOOKS

// The phases a duplicates run passes before it hands over its results. Idle stands for a
// cancel requested before the call.
inline constexpr ScanPhase kRunCancelPhases[] = {
    ScanPhase::Idle,     ScanPhase::Walking,  ScanPhase::SizeGrouping, ScanPhase::QuickHash,
    ScanPhase::FullHash, ScanPhase::Grouping, ScanPhase::Done,
};

// While it lives, every run cancels itself when it enters `phase` (Idle: `ctx` is cancelled
// at once).
class CancelAtPhase {
 public:
  CancelAtPhase(MvScanContext* ctx, ScanPhase phase) : ctx_(ctx), phase_(phase) {
    if (phase == ScanPhase::Idle) mv_options_cancel(ctx);
    test_set_run_phase_observer(&observer_);
  }
  ~CancelAtPhase() { test_set_run_phase_observer(nullptr); }
  CancelAtPhase(const CancelAtPhase&) = delete;
  CancelAtPhase& operator=(const CancelAtPhase&) = delete;

 private:
  static void on_phase(void* raw, ScanPhase phase) {
    auto* self = static_cast<CancelAtPhase*>(raw);
    if (phase == self->phase_) mv_options_cancel(self->ctx_);
  }

  MvScanContext* ctx_;
  ScanPhase phase_;
  PhaseObserver observer_{on_phase, this};
};

// A run into `store` cancelled as it enters `phase`: status 2, the earlier store (`earlier`)
// as it was, no partial file left, and the flag clear for the next run.
inline void expect_cancel_writes_nothing(MvScanContext* ctx, const std::string& store,
                                         ScanPhase phase, const std::string& earlier) {
  {
    CancelAtPhase cancel(ctx, phase);
    EXPECT_EQ(mv_scan_to_store(ctx, store.c_str()), 2);
  }
  EXPECT_EQ(ctx->progress_block.cancel.load(), 0);
  EXPECT_EQ(read_file(store), earlier);
  EXPECT_FALSE(std::filesystem::exists(store + ".partial"));
}

#endif  // MORVAST_TEST_HOOKS

}  // namespace mv::test
