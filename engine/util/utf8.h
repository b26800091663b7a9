// Making byte strings valid UTF-8 before they go into JSON text. Paths are bytes and may hold
// anything; each ill-formed part becomes one U+FFFD, as readers that follow the Unicode
// Standard's "maximal subpart" practice would show it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/arena.h"
#include "util/result.h"

namespace mv {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// How the front of a byte string splits: `valid` well-formed bytes, then `bad` bytes of one
// maximal ill-formed subpart (0 when the valid run reaches the end).
struct Utf8Run {
  size_t valid = 0;
  size_t bad = 0;
};

// Skips pure ASCII 16 bytes at a time, then checks one sequence at a time.
Utf8Run utf8_next_run(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
  return utf8_next_run(bytes).valid == bytes.size();
}

// Calls valid(run) for each well-formed run and bad() once for each maximal ill-formed
// subpart, in input order.
template <class Valid, class Bad>
void for_each_utf8_piece(std::string_view bytes, Valid&& valid, Bad&& bad) {
  while (!bytes.empty()) {
    Utf8Run run = utf8_next_run(bytes);
    if (run.valid != 0) valid(bytes.substr(0, run.valid));
    if (run.bad != 0) bad();
    bytes.remove_prefix(run.valid + run.bad);
  }
}

// Appends the sanitized bytes to any buffer with append(std::string_view).
template <class Out>
void append_sanitized_utf8(Out& out, std::string_view bytes) {
  for_each_utf8_piece(
      bytes, [&](std::string_view run) { out.append(run); },
      [&] { out.append(kReplacementCharacter); });
}

// A request can only send a path back as it was shown, made valid UTF-8, so a test of a path
// against a request's `value` holds when `test` holds for the bytes or for that shown form. The
// shown form differs from the bytes only by U+FFFD, so it is tried only when `value` holds one
// and the bytes are not valid UTF-8. Throws std::bad_alloc.
template <class Test>
bool bytes_or_shown_pass(std::string_view bytes, std::string_view value, Test&& test) {
  if (test(bytes)) return true;
  if (value.find(kReplacementCharacter) == std::string_view::npos || is_valid_utf8(bytes)) {
    return false;
  }
  std::string shown;
  append_sanitized_utf8(shown, bytes);
  return test(std::string_view(shown));
}

// Well-formed input comes back as the input itself: nothing is allocated and the caller must
// not free it. Otherwise the result is a new buffer of exactly its length from `alloc`
// (free it with free_bytes). OutOfMemory leaves nothing allocated.
Result<std::string_view> sanitize_utf8(Allocator* alloc, std::string_view bytes);

}  // namespace mv
