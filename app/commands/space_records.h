// The records of the disk-space commands: the four questions the Disk Space page asks about the
// open disk-space results, and the items it moves to the Trash. Each question fills in its
// defaults when read and goes to the engine as one complete compact request; nothing is
// clamped here, the engine keeps its own bounds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "webview/record_reader.h"

namespace mv::commands {

enum class SpaceChildrenBy { Folder, Type, Size };
enum class SpaceLargestKind { Files, Folders };
enum class FileType { Media, Documents, Code, Archives, Applications, System, Other };
enum class SkipReason {
  Unreadable,
  Denied,
  Privacy,
  Partial,
  OtherVolume,
  AppLibrary,
  Credentials,
  Excluded
};
enum class SpaceItemKind { Dir, File };

// Every question starts with its target: a folder's id or its absolute path; neither is the
// whole scan, and the engine resolves either.
struct SpaceChildrenQuery {
  std::optional<uint64_t> node;
  std::optional<std::string> path;
  SpaceChildrenBy by = SpaceChildrenBy::Folder;
  uint64_t limit = 150;
  uint64_t per_group = 40;
  uint8_t depth = 1;
  uint64_t nested_limit = 16;
  uint64_t offset = 0;               // sent only when not 0
  std::optional<std::string> group;  // sent only when given
};

struct SpaceLargestQuery {
  std::optional<uint64_t> node;
  std::optional<std::string> path;
  SpaceLargestKind kind = SpaceLargestKind::Files;
  std::optional<FileType> type;
  uint64_t limit = 100;
};

struct SpaceSuggestQuery {
  std::optional<uint64_t> node;
  std::optional<std::string> path;
  uint64_t limit = 50;
  uint32_t stale_days = 365;
  uint64_t stale_min_bytes = 104857600;  // 100 MiB
  std::optional<int64_t> now;  // seconds since the epoch; sent only when given
};

struct SpaceSkippedQuery {
  std::optional<uint64_t> node;
  std::optional<std::string> path;
  std::optional<SkipReason> reason;
  uint64_t limit = 100;
  uint64_t offset = 0;
};

// A folder or file of the open disk-space results, by the engine's id.
struct SpaceItem {
  SpaceItemKind kind = SpaceItemKind::File;
  uint64_t id = 0;
};

// The engine's request for each question, compact, keys in declaration order.
std::string space_request(const SpaceChildrenQuery& query);
std::string space_request(const SpaceLargestQuery& query);
std::string space_request(const SpaceSuggestQuery& query);
std::string space_request(const SpaceSkippedQuery& query);
// {"items":[...]} with the items in the given order, repeats kept.
std::string space_trash_request(const std::vector<SpaceItem>& items);

}  // namespace mv::commands

namespace mv::shell {

template <>
struct EnumNames<commands::SpaceChildrenBy> {
  static constexpr std::string_view name = "SpaceChildrenBy";
  static constexpr std::array<std::string_view, 3> values{"folder", "type", "size"};
};

template <>
struct EnumNames<commands::SpaceLargestKind> {
  static constexpr std::string_view name = "SpaceLargestKind";
  static constexpr std::array<std::string_view, 2> values{"files", "folders"};
};

template <>
struct EnumNames<commands::FileType> {
  static constexpr std::string_view name = "FileType";
  static constexpr std::array<std::string_view, 7> values{
      "media", "documents", "code", "archives", "applications", "system", "other"};
};

template <>
struct EnumNames<commands::SkipReason> {
  static constexpr std::string_view name = "SkipReason";
  static constexpr std::array<std::string_view, 8> values{
      "unreadable",  "denied",      "privacy",     "partial",
      "other_volume", "app_library", "credentials", "excluded"};
};

template <>
struct EnumNames<commands::SpaceItemKind> {
  static constexpr std::string_view name = "SpaceItemKind";
  static constexpr std::array<std::string_view, 2> values{"dir", "file"};
};

template <>
struct Record<commands::SpaceChildrenQuery> {
  using R = commands::SpaceChildrenQuery;
  static constexpr std::string_view name = "SpaceChildrenQuery";
  static constexpr auto fields =
      std::tuple{field("node", &R::node),           field("path", &R::path),
                 field("by", &R::by),               field("limit", &R::limit),
                 field("per_group", &R::per_group), field("depth", &R::depth),
                 field("nested_limit", &R::nested_limit), field("offset", &R::offset),
                 field("group", &R::group)};
};

template <>
struct Record<commands::SpaceLargestQuery> {
  using R = commands::SpaceLargestQuery;
  static constexpr std::string_view name = "SpaceLargestQuery";
  static constexpr auto fields = std::tuple{field("node", &R::node), field("path", &R::path),
                                            field("kind", &R::kind), field("type", &R::type),
                                            field("limit", &R::limit)};
};

template <>
struct Record<commands::SpaceSuggestQuery> {
  using R = commands::SpaceSuggestQuery;
  static constexpr std::string_view name = "SpaceSuggestQuery";
  static constexpr auto fields =
      std::tuple{field("node", &R::node),   field("path", &R::path),
                 field("limit", &R::limit), field("stale_days", &R::stale_days),
                 field("stale_min_bytes", &R::stale_min_bytes), field("now", &R::now)};
};

template <>
struct Record<commands::SpaceSkippedQuery> {
  using R = commands::SpaceSkippedQuery;
  static constexpr std::string_view name = "SpaceSkippedQuery";
  static constexpr auto fields =
      std::tuple{field("node", &R::node),     field("path", &R::path),
                 field("reason", &R::reason), field("limit", &R::limit),
                 field("offset", &R::offset)};
};

template <>
struct Record<commands::SpaceItem> {
  using R = commands::SpaceItem;
  static constexpr std::string_view name = "SpaceItem";
  static constexpr auto fields =
      std::tuple{field("kind", &R::kind, kRequired), field("id", &R::id, kRequired)};
};

}  // namespace mv::shell
