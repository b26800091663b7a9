/*
 * Hands FORMAT and OUT to the engine as given once the store is open, so only the argument count
 * is checked here, before anything is opened.
 */
#include "export_command.h"

#include <cstdio>

#include "handle_commands.h"

namespace mv::tools {

int export_command(int argc, char** argv) {
  // argv: export STORE FORMAT OUT
  if (argc != 5) {
    std::fputs("usage: mvstore export STORE FORMAT OUT\n", stderr);
    return 2;
  }
  const StorePtr handle = open_store(argv[2], nullptr);
  if (handle == nullptr) return 1;
  if (mv_export_duplicates(handle.get(), argv[3], argv[4]) != 0) {
    return fail_with_last_error(handle.get(), "export failed");
  }
  return 0;
}

}  // namespace mv::tools
