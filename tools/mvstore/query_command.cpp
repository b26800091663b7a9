#include "query_command.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "handle_commands.h"

namespace mv::tools {
namespace {

// ARG is the set's index in decimal; anything else answers nothing.
const char* set_members(MvStoreHandle* store, const char* arg) {
  uint64_t index = 0;
  const char* end = arg + std::strlen(arg);
  const std::from_chars_result read = std::from_chars(arg, end, index);
  if (read.ec != std::errc() || read.ptr != end) return nullptr;
  return mv_get_set_members(store, index);
}

struct QueryEntry {
  std::string_view name;
  const char* (*answer)(MvStoreHandle* store, const char* arg);
};

// Each query entry joins this table as it is built.
constexpr QueryEntry kQueryEntries[] = {
    {"groups", mv_get_groups},
    {"protected", [](MvStoreHandle* store, const char*) { return mv_protected_locations(store); }},
    {"sets", mv_get_identical_sets},
    {"set-members", set_members},
    {"overlaps", mv_get_overlaps},
    {"facets", mv_get_facets},
    {"bulk-plan", mv_bulk_plan},
    {"bulk-summary", mv_bulk_summary},
    {"space-overview", [](MvStoreHandle* store, const char*) { return mv_space_overview(store); }},
    {"space-skipped", mv_space_skipped},
    {"space-children", mv_space_children},
    {"space-largest", mv_space_largest},
    {"space-suggest", mv_space_suggest},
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
  const StorePtr handle = open_store(argv[2], nullptr);
  if (handle == nullptr) return 1;
  const char* answer = entry->answer(handle.get(), argc == 5 ? argv[4] : "{}");
  if (answer == nullptr) return fail_with_last_error(handle.get(), "no answer");
  std::puts(answer);
  return 0;
}

}  // namespace mv::tools
