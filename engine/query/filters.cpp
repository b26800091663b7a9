/*
 * Turns a request's filters into a form the matchers can use, and tests paths against it.
 * parse_filters and prepare_filters come first; the matchers then take the prepared form for each
 * path. path_contains_text folds the path but not the text, so it gives right answers just for
 * text that prepare_filters has lower-cased. The tests that also accept a path's shown form pass a
 * plain byte test to bytes_or_shown_pass as a callback.
 */
#include "query/filters.h"

#include <cstring>
#include <new>

#include "util/paths.h"
#include "util/utf8.h"

namespace mv {
namespace {

constexpr std::string_view kTrimmedBytes = " \t\n\r";

inline unsigned char fold(unsigned char c) {
  // The cast makes bytes below 'A' wrap to large values, so one comparison checks both ends of the
  // range: '@' gives 255, 'Z' gives 25 and '[' gives 26.
  return static_cast<unsigned char>(c - 'A') < 26 ? static_cast<unsigned char>(c | 0x20) : c;
}

// `a` folded equals `lower`, which is lower-case already.
inline bool equal_folded(const char* a, const char* lower, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(lower[i])) {
      return false;
    }
  }
  return true;
}

// Both sides are folded here, unlike in equal_folded, because prepare_filters passes the ext
// filter on as it was received.
bool equal_ascii_case_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension_of(std::string_view path) {
  const std::string_view name = last_component(path);
  const size_t dot = name.rfind('.');
  // The dot is part of the result: "a.tar.gz" gives ".gz". An ext filter of "gz" without the dot
  // therefore matches no path.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

Error parse_filters(json::Value& value, Filters& out) {
  out = Filters{};
  return json::read_fields(value, {
                                      json::field("text", out.text),
                                      json::field("min_bytes", out.min_bytes),
                                      json::field("under", out.under),
                                      json::field("name", out.name),
                                      json::field("ext", out.ext),
                                      json::field("redundant_only", out.redundant_only),
                                  });
}

Result<PreparedFilters> prepare_filters(const Filters& filters, Allocator* arena) {
  PreparedFilters out;
  // These stay views of the request's own bytes, so the prepared filters must not outlive them;
  // the text alone gets a copy.
  out.under = filters.under;
  out.name = filters.name;
  out.ext = filters.ext;
  out.min_bytes = filters.min_bytes;
  out.redundant_only = filters.redundant_only;

  std::string_view text = filters.text;
  const size_t first = text.find_first_not_of(kTrimmedBytes);
  // Blank text leaves out.text empty and takes nothing from the arena. Past this line some byte is
  // kept, so the search from the end must succeed: " Ab " has first 1 and last 2, which gives 2
  // bytes.
  if (first == std::string_view::npos) return out;
  text = text.substr(first, text.find_last_not_of(kTrimmedBytes) - first + 1);
  char* copy = nullptr;
  try {
    copy = static_cast<char*>(arena->allocate(text.size(), 1));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    copy[i] = static_cast<char>(fold(static_cast<unsigned char>(text[i])));
  }
  out.text = std::string_view(copy, text.size());
  return out;
}

bool path_contains_text(std::string_view path, std::string_view text) {
  // Both early returns protect the arithmetic below: an empty text has no first byte, and a text
  // longer than the path would make `starts` wrap.
  if (text.empty()) return true;
  if (path.size() < text.size()) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  const char* rest = text.data() + 1;
  const size_t rest_size = text.size() - 1;
  const char* p = path.data();
  const size_t starts = path.size() - text.size() + 1;  // positions a match may begin at

  // Candidates for the first byte, eight positions at a time: with the case bit forced on, a
  // letter's byte equals its lower-case form for both cases; other bytes must be equal as
  // they are. The zero-byte test may flag a byte above a true match as well, so every flagged
  // position is checked in full.
  const bool letter = first >= 'a' && first <= 'z';
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  const uint64_t case_bits = letter ? kOnes * 0x20 : 0;
  const uint64_t pattern = kOnes * first;
  size_t i = 0;
  // `starts` is at most the path's size, so the eight bytes loaded lie inside the path, and a
  // flagged position leaves room for the whole text.
  for (; i + 8 <= starts; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    const uint64_t x = (word | case_bits) ^ pattern;
    uint64_t flagged = (x - kOnes) & ~x & kHighBits;
    while (flagged != 0) {
      // The lowest flag belongs to the leftmost candidate on a little-endian machine. With text
      // "ab" and the word "xxAxxxxx", byte 2 becomes zero, bit 23 is set, and 23 / 8 gives
      // position 2.
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(flagged)) / 8;
      if (fold(static_cast<unsigned char>(p[at])) == first &&
          equal_folded(p + at + 1, rest, rest_size)) {
        return true;
      }
      flagged &= flagged - 1;
    }
  }
  // Takes the last starts, seven at most, and the whole search when there are fewer than eight.
  for (; i < starts; ++i) {
    if (fold(static_cast<unsigned char>(p[i])) == first &&
        equal_folded(p + i + 1, rest, rest_size)) {
      return true;
    }
  }
  return false;
}

bool path_matches_filters(const PreparedFilters& filters, std::string_view path) {
  // Each condition chooses between the bytes and the shown form by itself, so under may hold for
  // one form and name for the other.
  if (filters.under && !bytes_or_shown_pass(path, *filters.under, [&](std::string_view p) {
        return path_is_under(p, *filters.under);
      })) {
    return false;
  }
  if (filters.name && !bytes_or_shown_pass(path, *filters.name, [&](std::string_view p) {
        return last_component(p) == *filters.name;
      })) {
    return false;
  }
  // An empty ext keeps the paths without an extension, since extension_of answers empty for them.
  if (filters.ext && !bytes_or_shown_pass(path, *filters.ext, [&](std::string_view p) {
        return equal_ascii_case_folded(extension_of(p), *filters.ext);
      })) {
    return false;
  }
  return true;
}

bool path_contains_shown_text(std::string_view path, std::string_view text) {
  return bytes_or_shown_pass(path, text,
                             [&](std::string_view p) { return path_contains_text(p, text); });
}

}  // namespace mv
