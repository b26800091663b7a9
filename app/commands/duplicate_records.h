// The records with which the page asks about the open duplicates results: which rows, how
// many, in which order, under which filters and keep rules. Commands read them from their
// arguments (record_reader.h, with its complaint texts) and write them back for the engine
// with every field, defaults included, in declaration order. Nothing here clamps or checks a
// value: limits and meanings are the engine's.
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

// The order of the enumerators is tied to the name arrays of EnumNames below: a new or moved one
// must be changed in both places.
enum class GroupSort { Savings, Size, Count };
enum class FolderSort { Reclaim, Size, Count };
enum class KeepOrder { Oldest, Newest, ShortestPath };
enum class FacetKind { Groups, Sets, Overlaps };
enum class FacetBy { Location, Name, Type };

// The optional fields tell "not given" from an empty text: ext absent leaves the extension open,
// while "" asks for files that have none.
struct Filters {
  std::string text;
  uint64_t min_bytes = 0;
  bool redundant_only = false;
  std::optional<std::string> under;
  std::optional<std::string> name;
  std::optional<std::string> ext;  // "" means files without an extension
};

// Keep rules for one extension; they replace the top-level ones for its files.
struct KeepTypeRule {
  std::string ext;
  std::vector<std::string> prefer_under;
  std::vector<std::string> avoid_under;
  // Not inherited from KeepSpec: a rule that gives only ext is written with empty lists and
  // "oldest", even when the top-level fallback is "newest".
  KeepOrder fallback = KeepOrder::Oldest;
};

// The copy the user chose to keep in one group.
struct KeepPin {
  std::string hash;  // the group's content digest in hex
  std::string path;
};

// Every field may be left out, so an empty object is a valid spec: no preferences, no pins, no
// limit on where copies may be deleted, and the oldest copy as fallback.
struct KeepSpec {
  std::vector<std::string> prefer_under;
  std::vector<std::string> avoid_under;
  KeepOrder fallback = KeepOrder::Oldest;
  std::vector<KeepTypeRule> by_type;
  std::vector<KeepPin> pins;
  std::vector<std::string> delete_only_under;  // not empty: only copies inside may be deleted
};

// One window of the group list. offset, limit and sort have initial values here, but their record
// demands them, so a query read from arguments always states them.
struct GroupQuery {
  uint64_t offset = 0;
  uint64_t limit = 0;
  GroupSort sort = GroupSort::Savings;
  Filters filters;
  // Present with all its fields at their defaults is still a bulk selection; only an absent or
  // null one is none.
  std::optional<Filters> bulk;  // absent: no bulk selection
  KeepSpec keep;
};

// Unlike in GroupQuery the order may be left out, and is then Reclaim.
struct FolderQuery {
  uint64_t offset = 0;
  uint64_t limit = 0;
  Filters filters;
  FolderSort sort = FolderSort::Reclaim;
};

// Has a limit but no offset, so it asks for the first entries only.
struct FacetQuery {
  FacetKind kind = FacetKind::Groups;
  FacetBy by = FacetBy::Location;
  Filters filters;
  uint64_t limit = 0;
};

// Takes the same filters, excluded paths and keep rules as a bulk selection, so a plan can be
// asked for with the values of a later delete.
struct PlanQuery {
  Filters filters;
  std::vector<std::string> excluded;  // paths left out of the selection
  KeepSpec keep;
  // Separate from filters.under: both are written, each under its own name.
  std::optional<std::string> under;
  // The one limit in these queries that may be left out; the others are required.
  uint64_t limit = 20;
};

}  // namespace mv::commands

namespace mv::shell {

// These specializations stand in mv::shell because a template can be specialized only in a
// namespace that encloses it.
template <>
struct EnumNames<commands::GroupSort> {
  static constexpr std::string_view name = "GroupSort";
  // The texts used in the JSON. They follow the enumerators by position: Savings is 0 and
  // "savings" is entry 0. A text too many does not compile, but one too few leaves an empty name
  // unnoticed.
  static constexpr std::array<std::string_view, 3> values{"savings", "size", "count"};
};
template <>
struct EnumNames<commands::FolderSort> {
  static constexpr std::string_view name = "FolderSort";
  static constexpr std::array<std::string_view, 3> values{"reclaim", "size", "count"};
};
template <>
struct EnumNames<commands::KeepOrder> {
  static constexpr std::string_view name = "KeepOrder";
  // "shortest_path" is not simply the enumerator in small letters, so the texts cannot be derived
  // from the C++ names.
  static constexpr std::array<std::string_view, 3> values{"oldest", "newest", "shortest_path"};
};
template <>
struct EnumNames<commands::FacetKind> {
  static constexpr std::string_view name = "FacetKind";
  static constexpr std::array<std::string_view, 3> values{"groups", "sets", "overlaps"};
};
template <>
struct EnumNames<commands::FacetBy> {
  static constexpr std::string_view name = "FacetBy";
  static constexpr std::array<std::string_view, 3> values{"location", "name", "type"};
};

// Each Record lists the fields by JSON name and member. A member added to the struct but not
// listed here is neither read nor written, and nothing reports it. Their order here is the order
// in the written text.
template <>
struct Record<commands::Filters> {
  using R = commands::Filters;
  static constexpr std::string_view name = "Filters";
  static constexpr auto fields = std::tuple{field("text", &R::text),
                                            field("min_bytes", &R::min_bytes),
                                            field("redundant_only", &R::redundant_only),
                                            field("under", &R::under),
                                            field("name", &R::name),
                                            field("ext", &R::ext)};
};

template <>
struct Record<commands::KeepTypeRule> {
  using R = commands::KeepTypeRule;
  static constexpr std::string_view name = "KeepTypeRule";
  // Only ext is required: without it there would be no telling which files the rule is for.
  static constexpr auto fields =
      std::tuple{field("ext", &R::ext, kRequired), field("prefer_under", &R::prefer_under),
                 field("avoid_under", &R::avoid_under), field("fallback", &R::fallback)};
};

template <>
struct Record<commands::KeepPin> {
  using R = commands::KeepPin;
  static constexpr std::string_view name = "KeepPin";
  // Both are required, as a pin needs the group as well as the copy to keep in it.
  static constexpr auto fields =
      std::tuple{field("hash", &R::hash, kRequired), field("path", &R::path, kRequired)};
};

// Stands after the records of KeepTypeRule and KeepPin, which it contains: a specialization must
// be declared before the first use that would instantiate the general template. GroupQuery and
// PlanQuery follow it for the same reason.
template <>
struct Record<commands::KeepSpec> {
  using R = commands::KeepSpec;
  static constexpr std::string_view name = "KeepSpec";
  static constexpr auto fields = std::tuple{field("prefer_under", &R::prefer_under),
                                            field("avoid_under", &R::avoid_under),
                                            field("fallback", &R::fallback),
                                            field("by_type", &R::by_type),
                                            field("pins", &R::pins),
                                            field("delete_only_under", &R::delete_only_under)};
};

template <>
struct Record<commands::GroupQuery> {
  using R = commands::GroupQuery;
  static constexpr std::string_view name = "GroupQuery";
  // kRequired marks what the arguments must contain; the other fields keep the struct's initial
  // value when they are missing.
  static constexpr auto fields = std::tuple{field("offset", &R::offset, kRequired),
                                            field("limit", &R::limit, kRequired),
                                            field("sort", &R::sort, kRequired),
                                            field("filters", &R::filters),
                                            field("bulk", &R::bulk),
                                            field("keep", &R::keep)};
};

template <>
struct Record<commands::FolderQuery> {
  using R = commands::FolderQuery;
  static constexpr std::string_view name = "FolderQuery";
  static constexpr auto fields =
      std::tuple{field("offset", &R::offset, kRequired), field("limit", &R::limit, kRequired),
                 field("filters", &R::filters), field("sort", &R::sort)};
};

template <>
struct Record<commands::FacetQuery> {
  using R = commands::FacetQuery;
  static constexpr std::string_view name = "FacetQuery";
  static constexpr auto fields =
      std::tuple{field("kind", &R::kind, kRequired), field("by", &R::by, kRequired),
                 field("filters", &R::filters), field("limit", &R::limit, kRequired)};
};

template <>
struct Record<commands::PlanQuery> {
  using R = commands::PlanQuery;
  static constexpr std::string_view name = "PlanQuery";
  // filters is required here and optional in the other queries, so a plan over everything has to
  // say so with an empty object.
  static constexpr auto fields =
      std::tuple{field("filters", &R::filters, kRequired), field("excluded", &R::excluded),
                 field("keep", &R::keep), field("under", &R::under), field("limit", &R::limit)};
};

}  // namespace mv::shell
