// A stand-in for the engine's C interface in the command layer's unit tests. Linked into a
// test binary before the libraries, its mv_* functions take the place of the engine's: each
// records its call and answers what the test scripted, so that states the real engine reaches
// only mid-scan (a worker stuck on a 3000-byte path, a job that just ended) are set directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/engine_pending.h"
#include "mv.h"

// A scan context whose progress the test sets.
struct MvScanContext {
  ProgressReading reading{};
  std::string current_path;  // the path of the oldest item in flight; empty: none
  bool cancelled = false;
};

// A store handle with its delete job's fields.
struct MvStoreHandle {
  bool job_running = false;
  uint64_t job_done = 0;
  uint64_t job_total = 0;
  bool job_cancel = false;
};

namespace mv::fake_engine {

// Puts back the defaults (version "0.1.0-fake", credential names ["a"]) and forgets the calls.
void reset();
// What mv_version answers; null: the engine gives none.
void set_version(const char* text);
void set_credential_excludes(std::string json);

// The names of the mv_* functions called since reset(), in order.
std::vector<std::string> calls();

// A handle as mv_store_open would give it; mv_store_close frees it.
MvStoreHandle* open_store();

}  // namespace mv::fake_engine
