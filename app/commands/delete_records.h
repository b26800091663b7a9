// The records with which the page asks for a delete: a rule-based selection of duplicate copies
// with paths given besides it, or whole folders with the identical folders that must survive.
// Read from the command's arguments (record_reader.h, with its complaint texts) and written for
// the engine as compact JSON with every field, defaults included, in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/duplicate_records.h"
#include "webview/record_reader.h"

namespace mv::commands {

// The duplicate copies a rule selects: every group the filters cover, less the excluded paths,
// keeping one copy of each group as the keep rules choose.
struct BulkSelection {
  Filters filters;
  std::vector<std::string> excluded;  // in the page's order
  KeepSpec keep;
};

// One folder to remove, and folders of identical content that must survive it.
struct FolderDelete {
  std::string path;
  std::vector<std::string> keepers;
  uint64_t bytes = 0;  // the folder's size as the page knows it
};

// The request of a duplicate delete: the rule (null: none) and the paths deleted besides it.
struct DuplicateDeleteRequest {
  std::optional<BulkSelection> rule;
  std::vector<std::string> extra;  // in the page's order
};

}  // namespace mv::commands

namespace mv::shell {

template <>
struct Record<commands::BulkSelection> {
  using R = commands::BulkSelection;
  static constexpr std::string_view name = "BulkSelection";
  static constexpr auto fields =
      std::tuple{field("filters", &R::filters, kRequired), field("excluded", &R::excluded),
                 field("keep", &R::keep)};
};

template <>
struct Record<commands::FolderDelete> {
  using R = commands::FolderDelete;
  static constexpr std::string_view name = "FolderDelete";
  static constexpr auto fields =
      std::tuple{field("path", &R::path, kRequired), field("keepers", &R::keepers, kRequired),
                 field("bytes", &R::bytes)};
};

template <>
struct Record<commands::DuplicateDeleteRequest> {
  using R = commands::DuplicateDeleteRequest;
  static constexpr std::string_view name = "DuplicateDeleteRequest";
  static constexpr auto fields = std::tuple{field("rule", &R::rule), field("extra", &R::extra)};
};

}  // namespace mv::shell
