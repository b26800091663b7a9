// mvstore: a developer's tool over results store files (not shipped).
//
//   mvstore write-fixture [--raw] DESCRIPTION.json STORE
//                                  build a store from a description ("-": stdin); --raw skips
//                                  the writer's checks
//   mvstore summary STORE [--roots JSON]           open a store and print its summary
//   mvstore record-removed STORE PATH...           journal paths as removed since the scan
//   mvstore query STORE ENTRY [ARG]                answer one query as the application would
//   mvstore export STORE FORMAT OUT                export the duplicates (json, csv, html)
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "export_command.h"
#include "handle_commands.h"
#include "query_command.h"
#include "util/file_util.h"
#include "write_fixture.h"

namespace {

constexpr uint64_t kDescriptionLimit = 64 << 20;

int usage() {
  std::fputs(
      "usage: mvstore write-fixture [--raw] DESCRIPTION.json STORE\n"
      "       mvstore summary STORE [--roots JSON]\n"
      "       mvstore record-removed STORE PATH...\n"
      "       mvstore query STORE ENTRY [ARG]\n"
      "       mvstore export STORE FORMAT OUT\n",
      stderr);
  return 2;
}

int fail(std::string_view what) {
  std::cerr << "mvstore: " << what << '\n';
  return 1;
}

int write_fixture_command(const char* description_path, const char* store_path, bool raw) {
  std::string description;
  if (std::string_view(description_path) == "-") {
    description.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    mv::Result<std::string_view> text =
        mv::read_file_limited(mv::heap(), description_path, kDescriptionLimit);
    if (!text) {
      return fail(std::string("cannot read ") + description_path + ": " +
                  std::string(mv::error_name(text.error())));
    }
    description.assign(*text);
    mv::free_bytes(mv::heap(), *text);
  }
  std::string complaint;
  if (mv::tools::write_fixture(description, store_path, complaint, raw) != mv::Error::None) {
    return fail(complaint);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "write-fixture") {
    const bool raw = argc == 5 && std::string_view(argv[2]) == "--raw";
    if (argc == 4 || raw) return write_fixture_command(argv[argc - 2], argv[argc - 1], raw);
  }
  if (command == "summary") return mv::tools::summary_command(argc, argv);
  if (command == "record-removed") return mv::tools::record_removed_command(argc, argv);
  if (command == "query") return mv::tools::query_command(argc, argv);
  if (command == "export") return mv::tools::export_command(argc, argv);
  return usage();
}
