/*
 * Looks an entry up by name in a fixed table, calls its engine query with one text argument and
 * prints the answer. Queries with another shape are wrapped to fit the table's signature, in which
 * a null answer means failure. That signature has no room for the trash folder, so query_command
 * leaves it in a file-level variable before the entry runs. The name is resolved before the store
 * is opened, so an unknown entry never opens one.
 */
#include "query_command.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "handle_commands.h"
#include "util/wyhash.h"
#include "trash_folder.h"

namespace mv::tools {
namespace {

// ARG is the set's index in decimal; anything else answers nothing.
const char* set_members(MvStoreHandle* store, const char* arg) {
  uint64_t index = 0;
  const char* end = arg + std::strlen(arg);
  const std::from_chars_result read = std::from_chars(arg, end, index);
  // Parsing stops at the first character that is no digit: "12x" leaves read.ptr short of `end`
  // and is refused, as are an empty text and a number beyond 64 bits.
  if (read.ec != std::errc() || read.ptr != end) return nullptr;
  return mv_get_set_members(store, index);
}

// The folder of --trash-dir, or null: then the Trash query has no callback.
const char* g_trash_dir = nullptr;

const char* space_trash(MvStoreHandle* store, const char* request) {
  // The callback's context is a plain void*, hence the cast; rename_into_folder only reads the
  // text.
  return mv_space_trash(store, request, g_trash_dir != nullptr ? rename_into_folder : nullptr,
                        const_cast<char*>(g_trash_dir));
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
    {"space-trash", space_trash},
    {"space-history", mv_space_history},
    {"space-children", mv_space_children},
    {"space-largest", mv_space_largest},
    {"space-suggest", mv_space_suggest},
};

int usage() {
  std::fputs("usage: mvstore query STORE ENTRY [ARG] [--trash-dir DIR]\nentries:", stderr);
  for (const QueryEntry& entry : kQueryEntries) {
    std::fprintf(stderr, " %.*s", static_cast<int>(entry.name.size()), entry.name.data());
  }
  std::fputc('\n', stderr);
  return 2;
}

}  // namespace

int query_command(int argc, char** argv) {
  // argv: query STORE ENTRY [ARG] [--trash-dir DIR]
  if (argc >= 6 && std::strcmp(argv[argc - 2], "--trash-dir") == 0) {
    g_trash_dir = argv[argc - 1];
    // With the option's two words cut off, an argc of 6 or 7 becomes 4 or 5, and the code below
    // need not know of it.
    argc -= 2;
  }
  if (argc != 4 && argc != 5) return usage();
  const QueryEntry* entry = nullptr;
  for (const QueryEntry& e : kQueryEntries) {
    if (e.name == argv[3]) entry = &e;
  }
  if (entry == nullptr) return usage();
  const StorePtr handle = open_store(argv[2], nullptr);
  if (handle == nullptr) return 1;
  // set-members gets "{}" as well when ARG is left out; that is no number, so it has no answer.
  const char* answer = entry->answer(handle.get(), argc == 5 ? argv[4] : "{}");
  if (answer == nullptr) return fail_with_last_error(handle.get(), "no answer");
  std::puts(answer);
  return 0;
}

int wyhash_command(int argc, char** argv) {
  // argv: wyhash TEXT
  if (argc != 3) {
    std::fputs("usage: mvstore wyhash TEXT\n", stderr);
    return 2;
  }
  std::printf("%016llx\n", static_cast<unsigned long long>(wyhash(argv[2])));
  return 0;
}

}  // namespace mv::tools
