// mvstore's commands over an open store handle, run through the engine's C interface like the
// application does.
#pragma once

#include <memory>

#include "mv.h"

namespace mv::tools {

using StorePtr = std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)>;

// Opens the store at `path` with `roots` (a JSON list; null keeps the recorded roots). Null,
// with "mvstore: cannot open the results store PATH" on standard error, when that fails.
StorePtr open_store(const char* path, const char* roots);

// The handle's last-error text, or `fallback` when it has none.
const char* last_error_or(MvStoreHandle* handle, const char* fallback);

// Prints last_error_or(handle, fallback) after "mvstore: " on standard error; returns 1.
int fail_with_last_error(MvStoreHandle* handle, const char* fallback);

// mvstore summary STORE [--roots JSON]: opens the store (with the roots, as right after a
// scan) and prints its summary. 0, or 1 with the reason on standard error.
int summary_command(int argc, char** argv);

// mvstore record-removed STORE PATH...: records the paths as removed in the store's journal,
// as a delete job does. 0, or 1 with the reason on standard error. Where the removals could not
// be kept for a later open, it says so on standard error and still answers 0: the file of
// another user's that kept them out, or that the journal cannot hold them.
int record_removed_command(int argc, char** argv);

}  // namespace mv::tools
