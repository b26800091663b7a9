// The file browser's view of the file system and its transfers: one folder listed, one path
// described, and copies, moves, renames and new folders between the panes. Everything works on
// the file system directly; nothing survives a call.
//
// An entry is always described as itself: a symbolic link is a link, never what it points to.
// Names and paths come back as valid UTF-8, each ill-formed part one U+FFFD, so a listed path
// of a name that is not UTF-8 no longer names that entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "webview/record_reader.h"

namespace mv::commands {

struct BrowserEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t modified = 0;  // whole seconds since 1970; 0 when unknown or earlier
  bool is_hidden = false;
  bool is_symlink = false;
};

struct DirectoryListing {
  std::string path;
  std::vector<BrowserEntry> entries;
  std::optional<std::string> error;
};

inline constexpr std::string_view kFolderMissingText = "This folder does not exist.";
inline constexpr std::string_view kNotAFolderText = "This path is not a folder.";
inline constexpr std::string_view kPathMissingText = "This path does not exist.";

// Folders first, then by the names' full Unicode lower case (the same on every machine,
// whatever the locale) compared as UTF-8 bytes; entries that compare equal keep their order.
void sort_browser_entries(std::vector<BrowserEntry>& entries);

// The folder at `path` (links followed) in browser order; every problem is in "error".
DirectoryListing list_directory(const std::string& path, bool include_hidden);

// The entry at `path` itself, or kPathMissingText.
webview::TextResult<BrowserEntry> get_file_info(const std::string& path);

// list_directory, get_file_info, batch_copy, batch_move, rename_file and create_directory.
void register_browser_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands

namespace mv::shell {

template <>
struct Record<commands::BrowserEntry> {
  using E = commands::BrowserEntry;
  static constexpr std::string_view name = "BrowserEntry";
  static constexpr auto fields =
      std::tuple{field("name", &E::name),         field("path", &E::path),
                 field("is_dir", &E::is_dir),     field("size", &E::size),
                 field("modified", &E::modified), field("is_hidden", &E::is_hidden),
                 field("is_symlink", &E::is_symlink)};
};

template <>
struct Record<commands::DirectoryListing> {
  using L = commands::DirectoryListing;
  static constexpr std::string_view name = "DirectoryListing";
  static constexpr auto fields = std::tuple{field("path", &L::path), field("entries", &L::entries),
                                            field("error", &L::error)};
};

}  // namespace mv::shell
