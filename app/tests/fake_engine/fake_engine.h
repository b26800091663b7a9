// A stand-in for the engine's C interface in the command layer's unit tests. Linked into a
// test binary before the libraries, its mv_* functions take the place of the engine's: each
// records its call and answers what the test scripted, so that states the real engine reaches
// only mid-scan (a worker stuck on a 3000-byte path, a job that just ended) are set directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mv.h"

// A scan context whose progress the test sets.
struct MvScanContext {
  ProgressReading reading{};
  std::string current_path;  // the path of the oldest item in flight; empty: none
  std::atomic<bool> cancelled{false};  // set from another thread while a scan runs
  std::string report;  // the text mv_run_json answered last
};

// A store handle with its delete job's fields and the answers of its entries.
struct MvStoreHandle {
  int id = 0;  // how the call log names the handle: "#1"
  bool job_running = false;
  uint64_t job_done = 0;
  uint64_t job_total = 0;
  bool job_cancel = false;
  // What the text entries answer, by entry name ("mv_get_groups", "mv_store_summary"); an
  // entry without an answer here answers null and leaves `last_error` as it is, except
  // mv_protected_locations, which then lists empty built-in lists and `protected_user`.
  std::map<std::string, std::string> answers;
  std::optional<std::string> last_error;  // what mv_last_error answers
  int32_t protect_status = 0;             // what mv_set_protected_locations answers
  // The user list of the last accepted mv_set_protected_locations, which an unscripted
  // mv_protected_locations answers as "user".
  std::string protected_user = "[]";
  bool locations_fail = false;  // mv_protected_locations answers null
  std::string scratch;                    // the last answer, valid until the next call
};

namespace mv::fake_engine {

// Puts back every default below, forgets the calls and numbers handles from 1 again.
void reset();
// What mv_version answers (default "0.1.0-fake"); null: the engine gives none.
void set_version(const char* text);
// What mv_credential_excludes answers (default ["a"]).
void set_credential_excludes(std::string json);

// The names of the mv_* functions called since reset(), in order.
std::vector<std::string> calls();
// The same calls with their arguments: "mv_options_set_mode(2)", "mv_store_close(#1)",
// "mv_get_groups(#1, {...})". Texts appear as given, handles as "#" and their id, scan
// contexts not at all; a delete entry's call ends in its mode (mv_space_trash has none), its
// Trash callback ("trash_callback" for the command layer's, "null", or "other callback") and
// whether it got a callback context ("context" or "null"):
// "mv_delete_folders(#1, [...], 1, trash_callback, null)".
std::vector<std::string> call_log();

// Runs `hook` on the calling thread whenever the engine function `entry` is called, after the
// call is logged and before it does anything else; an empty hook removes it. A hook that waits
// makes a delete job as slow as a test needs.
void set_hook(std::string entry, std::function<void()> hook);

// A new handle with no answers, as mv_store_open would give it; mv_store_close frees it.
MvStoreHandle* open_store();

// mv_options_new answers null while set (default: a new context).
void set_options_new_fails(bool fails);
// mv_options_add_root refuses this text (the engine does so only when out of memory).
void refuse_root(std::string path);
// What mv_scan_to_store answers (default 0), or 2 when the context was cancelled by then.
// `run`, when given, runs first on the calling thread as the scan would, for instance to wait
// for the test or to throw as a failing worker would.
void set_scan_to_store(int32_t status, std::function<void(MvScanContext*)> run = {});
// What mv_run_json answers (default null); `run` as above.
void set_run_report(std::optional<std::string> json, std::function<void(MvScanContext*)> run = {});
// What mv_store_open answers next: a new handle holding `answers`, or null for none (default:
// a handle with no answers).
void set_store_open(std::optional<std::map<std::string, std::string>> answers);

}  // namespace mv::fake_engine
