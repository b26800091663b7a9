// The duplicate scan into the results store, its restore after a restart, and the routines
// that the disk-space scans share with it: the scans folder in the per-user cache folder, a
// scan run into a store file, and the opening of that file.
//
// The store file outlives the process, so the last scan is there again at the next start
// without scanning. The engine writes it under a temporary name and replaces the file only
// when a scan completes, so a cancelled or failed scan leaves the previous file in place.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "commands/scan_options.h"
#include "mv.h"
#include "shell/command_state.h"
#include "shell/dispatcher.h"
#include "webview/text_result.h"

namespace mv::commands {

using webview::TextResult;

// What start_scan answers for a cancelled scan, exactly.
inline constexpr std::string_view kScanCancelledAnswer = R"({"status":"cancelled"})";
// A worker that ended without a result; {} is the runtime's description.
inline constexpr std::string_view kScanStoppedText = "The scan stopped after an internal error: ";

// Creates `folder` with its missing parents (mode 0777 before the umask); an existing folder is
// fine. Fails with "Could not create {folder}: {system's message}".
TextResult<void> create_folders(const std::string& folder);

// The "scans" folder of the per-user cache folder, created with its missing parents (mode
// 0777 before the umask); an existing folder is fine. Fails with "Could not find the cache
// folder: {}" or "Could not create {folder}: {system's message}".
TextResult<std::string> scans_dir();
// Removes the journal locks that earlier versions left in the scans folder `folder`,
// "last.lock" and "space.lock", when each is of the shape those versions made
// (has_lock_file_shape, mode 0600) and no one holds it; anything else at those names stays.
// scans_dir() calls it once per process.
void remove_old_journal_locks(const std::string& folder);
// "last.mvs" in scans_dir(), the duplicate scan's store file.
TextResult<std::string> last_scan_path();
// "space.mvs" in scans_dir(), the disk-space scan's store file.
TextResult<std::string> space_scan_path();

enum class ScanEnd { Completed, Cancelled };

// Runs the set-up context's scan on the calling thread into the store file at `path`. Fails
// with a path that is not valid UTF-8 or holds a NUL, "This scan mode cannot save its
// results." for a comparison, or "Could not complete the scan.".
TextResult<ScanEnd> scan_to_store_file(MvScanContext* context, const std::string& path);

// Opens the store file at `path`. Roots, when given, are recorded as the store's roots (right
// after a scan); without them the engine reads back the recorded roots and removal history.
// The caller owns the handle. Fails with "Could not read the results in {path}.".
TextResult<MvStoreHandle*> open_results_file(const std::string& path,
                                             std::optional<std::span<const std::string>> roots);

// How a kind of results says what an open store holds: mv_store_summary for duplicates,
// mv_space_overview for disk space. The text is the store's, valid until its next call.
using StoreOverview = const char* (*)(MvStoreHandle* store);

// The body of a scan of `kind` into the store file at `path`, on the calling (blocking)
// worker: the context set up from `options`, then the running-scan slot of `state` claimed and
// the scan's lock beside `path` taken (state.scan_busy_text while another copy of the program
// holds it), the scan run, and the new store opened with the options' paths as its roots,
// read through `overview` and installed. Answers {"status":"completed","overview":<overview>}
// or kScanCancelledAnswer, or the first failure; the slot is empty and the lock let go again
// before it returns.
shell::CommandAnswer run_scan_into_results(shell::ResultsState& state, ScanKind kind,
                                           StoreOverview overview, const std::string& path,
                                           const ScanOptions& options);

// The overview of the open results of `state`, or, failing that, of the store file that
// `store_path` names, reopened with its recorded roots and installed. Answers null when that
// file is missing or unreadable; fails with the text of `store_path` or of the install.
shell::CommandAnswer restore_results(shell::ResultsState& state, StoreOverview overview,
                                     TextResult<std::string> (*store_path)());

// start_scan and restore_last_scan.
void register_scan_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
