// The filter object of every duplicates query, plan and rule-based deletion, and the tests
// that narrow rows with it. A row is a size figure and a list of paths (a group's live members,
// a set's folders, the two sides of an overlap); it passes when the figure reaches min_bytes,
// some path passes the under, name and ext tests, and some path, not necessarily the same one,
// contains the text.
//
// Paths are bytes compared case-sensitively; only the text and the extension ignore ASCII case.
// A path that is not valid UTF-8 also matches in the form it was shown, with U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/arena.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace mv {

// As read from a request. Its strings view the request's reader (or the call arena) and live
// for the call. An absent under, name or ext is no condition; an empty one is a condition.
struct Filters {
  std::string_view text;  // as received: not trimmed, not lower-cased
  uint64_t min_bytes = 0;
  std::optional<std::string_view> under;
  std::optional<std::string_view> name;
  std::optional<std::string_view> ext;
  bool redundant_only = false;  // overlap rows only
};

// Reads a Filters object: "text" (a string; null refused), "min_bytes" (u64), "under", "name",
// "ext" (string, or null for absent), "redundant_only" (true or false). Anything but an object,
// null included, is UnexpectedToken; the reader's rules do the rest.
Error parse_filters(json::Value& value, Filters& out);

// The form every matcher takes, built once per call.
struct PreparedFilters {
  std::string_view text;  // trimmed and lower-cased, in the call arena; empty: no condition
  std::optional<std::string_view> under;
  std::optional<std::string_view> name;
  std::optional<std::string_view> ext;
  uint64_t min_bytes = 0;
  bool redundant_only = false;

  bool has_path_conditions() const { return under || name || ext; }
};

// Drops leading and trailing space, tab, line feed and carriage return (not vertical tab or
// form feed) from the text and lower-cases 'A'..'Z' into a copy from `arena`; other bytes, those
// of 0x80 and above included, stay. Errors: OutOfMemory.
Result<PreparedFilters> prepare_filters(const Filters& filters, Allocator* arena);

// What follows the last '/' of the path (the whole path when it has none).
std::string_view last_component(std::string_view path);
// The extension as the ext filter takes it: from the last '.' of the last component on; empty
// when there is none, or when it is the name's first byte (.profile) or its last (notes.).
std::string_view extension_of(std::string_view path);

// Some position of the path holds `text` (already prepared: lower-case) with the path's 'A'..'Z'
// folded to lower case. An empty text is found everywhere.
bool path_contains_text(std::string_view path, std::string_view text);
// path_contains_text of the path's bytes or, when they are not valid UTF-8, of the path as it
// was shown (bytes_or_shown_pass). Throws std::bad_alloc.
bool path_contains_shown_text(std::string_view path, std::string_view text);

// The under, name and ext tests of one path, each passing for the bytes or for the path as it
// was shown (bytes_or_shown_pass); the text is not part of it. Throws std::bad_alloc. under holds on a '/'
// boundary (one trailing '/' of it ignored; "/" holds every absolute path); name is the exact
// last component; ext is compared, ASCII case folded, with the extension of the last component:
// from its last '.' on, or empty when there is no '.' or it is the component's first or last
// byte.
bool path_matches_filters(const PreparedFilters& filters, std::string_view path);

// The row rule over the paths of one row, without its size figure: when any of under, name and
// ext is set, some path passes path_matches_filters; when the text is set, some path contains
// it. `path_of` maps an element of `paths` to its path bytes.
template <class Paths, class PathOf>
bool row_paths_pass(const PreparedFilters& filters, const Paths& paths, PathOf&& path_of) {
  if (filters.has_path_conditions()) {
    bool any = false;
    for (const auto& p : paths) {
      if (path_matches_filters(filters, path_of(p))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (filters.text.empty()) return true;
  for (const auto& p : paths) {
    if (path_contains_shown_text(path_of(p), filters.text)) return true;
  }
  return false;
}

// The whole row rule: the size figure reaches min_bytes and the paths pass.
template <class Paths, class PathOf>
bool row_passes_filters(const PreparedFilters& filters, uint64_t size_figure, const Paths& paths,
                        PathOf&& path_of) {
  return size_figure >= filters.min_bytes && row_paths_pass(filters, paths, path_of);
}

}  // namespace mv
