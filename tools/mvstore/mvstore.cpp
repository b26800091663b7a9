// mvstore: a developer's tool over results store files (not shipped).
//
//   mvstore write-fixture [--raw] DESCRIPTION.json STORE
//                                  build a store from a description ("-": stdin); --raw skips
//                                  the writer's checks
//   mvstore write-space-fixture DESCRIPTION.json STORE
//   mvstore write-space-fixture --generate FILES FOLDERS SEED STORE
//                                  build a disk-space store from a description of walker
//                                  output ("-": stdin), or from a synthetic tree of that size
//   mvstore summary STORE [--roots JSON]           open a store and print its summary
//   mvstore record-removed STORE PATH...           journal paths as removed since the scan
//   mvstore query STORE ENTRY [ARG] [--trash-dir DIR]
//                                  answer one query as the application would; space-trash
//                                  moves the items into DIR in place of the Trash
//   mvstore wyhash TEXT                            the hash that names a history file
//   mvstore export STORE FORMAT OUT                export the duplicates (json, csv, html)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "export_command.h"
#include "handle_commands.h"
#include "query_command.h"
#include "util/file_util.h"
#include "write_fixture.h"
#include "write_space_fixture.h"

namespace {

constexpr uint64_t kDescriptionLimit = 64 << 20;

int usage() {
  std::fputs(
      "usage: mvstore write-fixture [--raw] DESCRIPTION.json STORE\n"
      "       mvstore write-space-fixture DESCRIPTION.json STORE\n"
      "       mvstore write-space-fixture --generate FILES FOLDERS SEED STORE\n"
      "       mvstore summary STORE [--roots JSON]\n"
      "       mvstore record-removed STORE PATH...\n"
      "       mvstore query STORE ENTRY [ARG] [--trash-dir DIR]\n"
      "       mvstore wyhash TEXT\n"
      "       mvstore export STORE FORMAT OUT\n",
      stderr);
  return 2;
}

int fail(std::string_view what) {
  std::cerr << "mvstore: " << what << '\n';
  return 1;
}

// The description at `path` ("-": standard input) into `out`; false after saying why not.
bool read_description(const char* path, std::string& out) {
  if (std::string_view(path) == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  mv::Result<std::string_view> text = mv::read_file_limited(mv::heap(), path, kDescriptionLimit);
  if (!text) {
    fail(std::string("cannot read ") + path + ": " + std::string(mv::error_name(text.error())));
    return false;
  }
  out.assign(*text);
  mv::free_bytes(mv::heap(), *text);
  return true;
}

int write_fixture_command(const char* description_path, const char* store_path, bool raw) {
  std::string description;
  if (!read_description(description_path, description)) return 1;
  std::string complaint;
  if (mv::tools::write_fixture(description, store_path, complaint, raw) != mv::Error::None) {
    return fail(complaint);
  }
  return 0;
}

bool parse_count(const char* text, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

int write_space_fixture_command(int argc, char** argv) {
  std::string complaint;
  mv::Error error = mv::Error::None;
  if (argc == 4) {
    std::string description;
    if (!read_description(argv[2], description)) return 1;
    error = mv::tools::write_space_fixture(description, argv[3], complaint);
  } else if (argc == 7 && std::string_view(argv[2]) == "--generate") {
    uint64_t files = 0, folders = 0, seed = 0;
    if (!parse_count(argv[3], files) || !parse_count(argv[4], folders) ||
        !parse_count(argv[5], seed)) {
      return usage();
    }
    error = mv::tools::write_generated_space_store(files, folders, seed, argv[6], complaint);
  } else {
    return usage();
  }
  return error == mv::Error::None ? 0 : fail(complaint);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "write-fixture") {
    const bool raw = argc == 5 && std::string_view(argv[2]) == "--raw";
    if (argc == 4 || raw) return write_fixture_command(argv[argc - 2], argv[argc - 1], raw);
  }
  if (command == "write-space-fixture") return write_space_fixture_command(argc, argv);
  if (command == "summary") return mv::tools::summary_command(argc, argv);
  if (command == "record-removed") return mv::tools::record_removed_command(argc, argv);
  if (command == "query") return mv::tools::query_command(argc, argv);
  if (command == "wyhash") return mv::tools::wyhash_command(argc, argv);
  if (command == "export") return mv::tools::export_command(argc, argv);
  return usage();
}
