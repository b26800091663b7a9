#include "export_command.h"

#include <cstdio>
#include <memory>

#include "mv.h"

namespace mv::tools {

int export_command(int argc, char** argv) {
  // argv: export STORE FORMAT OUT
  if (argc != 5) {
    std::fputs("usage: mvstore export STORE FORMAT OUT\n", stderr);
    return 2;
  }
  std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)> handle(mv_store_open(argv[2], nullptr),
                                                                   &mv_store_close);
  if (handle == nullptr) {
    std::fprintf(stderr, "mvstore: cannot open the results store %s\n", argv[2]);
    return 1;
  }
  if (mv_export_duplicates(handle.get(), argv[3], argv[4]) != 0) {
    const char* reason = mv_last_error(handle.get());
    std::fprintf(stderr, "mvstore: %s\n", reason != nullptr ? reason : "export failed");
    return 1;
  }
  return 0;
}

}  // namespace mv::tools
