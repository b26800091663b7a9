/*
 * Opens stores for the tool's commands and turns a failure into a line on standard error and an
 * exit status. open_store reports its own failure, so a caller that gets null just returns 1; once
 * there is a handle, the reason comes from its last error. The summary goes through the C
 * interface, while recording removals works on the handle's journal directly. A handle closes when
 * its StorePtr leaves scope, whichever return is taken.
 */
#include "handle_commands.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "store/removed_paths.h"
#include "store/side_files.h"
#include "store/store_handle.h"

namespace mv::tools {
namespace {

int fail(const char* what, const char* store) {
  std::fprintf(stderr, "mvstore: %s %s\n", what, store);
  return 1;
}

}  // namespace

StorePtr open_store(const char* path, const char* roots) {
  StorePtr handle(mv_store_open(path, roots), &mv_store_close);
  // Without a handle there is no last error to ask for, so the refusal comes from a call that
  // takes none.
  if (handle == nullptr && mv_store_path_refusal() != nullptr) {
    std::fprintf(stderr, "mvstore: cannot open the results store: %s\n", mv_store_path_refusal());
  } else if (handle == nullptr) {
    fail("cannot open the results store", path);
  }
  return handle;
}

const char* last_error_or(MvStoreHandle* handle, const char* fallback) {
  const char* reason = mv_last_error(handle);
  return reason != nullptr ? reason : fallback;
}

int fail_with_last_error(MvStoreHandle* handle, const char* fallback) {
  std::fprintf(stderr, "mvstore: %s\n", last_error_or(handle, fallback));
  return 1;
}

int summary_command(int argc, char** argv) {
  // argv: summary STORE [--roots JSON]
  const char* roots = nullptr;
  if (argc == 5 && std::strcmp(argv[3], "--roots") == 0) {
    roots = argv[4];
  } else if (argc != 3) {
    std::fputs("usage: mvstore summary STORE [--roots JSON]\n", stderr);
    return 2;
  }
  const StorePtr handle = open_store(argv[2], roots);
  if (handle == nullptr) return 1;
  const char* summary = mv_store_summary(handle.get());
  // The fallback reads on into the path that fail appends: "no summary for STORE".
  if (summary == nullptr) return fail(last_error_or(handle.get(), "no summary for"), argv[2]);
  std::puts(summary);
  return 0;
}

int record_removed_command(int argc, char** argv) {
  // argv: record-removed STORE PATH...
  if (argc < 4) {
    std::fputs("usage: mvstore record-removed STORE PATH...\n", stderr);
    return 2;
  }
  const StorePtr handle = open_store(argv[2], nullptr);
  if (handle == nullptr) return 1;
  std::vector<std::string_view> paths(argv + 3, argv + argc);
  const bool kept = record_removed_paths(handle->removed, paths);
  // Runs whatever `kept` says, so a partly recorded removal clears the cache too.
  clear_selection_cache(*handle);
  if (!handle->removed.other_users_file.empty()) {
    std::fprintf(stderr, "mvstore: %s\n",
                 other_users_file_text(handle->removed.other_users_file).c_str());
  } else if (!kept) {
    std::fputs("mvstore: the journal cannot hold every removal; rescan\n", stderr);
  }
  return 0;
}

}  // namespace mv::tools
