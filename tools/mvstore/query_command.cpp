#include "query_command.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include "mv.h"

namespace mv::tools {
namespace {

using HandlePtr = std::unique_ptr<MvStoreHandle, decltype(&mv_store_close)>;

struct QueryEntry {
  std::string_view name;
  const char* (*answer)(MvStoreHandle* store, const char* arg);
};

// Each query entry joins this table as it is built.
constexpr QueryEntry kQueryEntries[] = {
    {"groups", mv_get_groups},
    {"protected", [](MvStoreHandle* store, const char*) { return mv_protected_locations(store); }},
};

int usage() {
  std::fputs("usage: mvstore query STORE ENTRY [ARG]\nentries:", stderr);
  for (const QueryEntry& entry : kQueryEntries) {
    std::fprintf(stderr, " %.*s", static_cast<int>(entry.name.size()), entry.name.data());
  }
  std::fputc('\n', stderr);
  return 2;
}

}  // namespace

int query_command(int argc, char** argv) {
  // argv: query STORE ENTRY [ARG]
  if (argc != 4 && argc != 5) return usage();
  const QueryEntry* entry = nullptr;
  for (const QueryEntry& e : kQueryEntries) {
    if (e.name == argv[3]) entry = &e;
  }
  if (entry == nullptr) return usage();
  HandlePtr handle(mv_store_open(argv[2], nullptr), &mv_store_close);
  if (handle == nullptr) {
    std::fprintf(stderr, "mvstore: cannot open the results store %s\n", argv[2]);
    return 1;
  }
  const char* answer = entry->answer(handle.get(), argc == 5 ? argv[4] : "{}");
  if (answer == nullptr) {
    const char* reason = mv_last_error(handle.get());
    std::fprintf(stderr, "mvstore: %s\n", reason != nullptr ? reason : "no answer");
    return 1;
  }
  std::puts(answer);
  return 0;
}

}  // namespace mv::tools
