#include "updater/log_text.h"

#include <algorithm>

namespace mv::updater {

namespace {

// How the log shows the character at `text[at]`: its first `taken` bytes become `shown`.
struct Shown {
  size_t taken = 1;
  size_t size = 1;
  char shown[6] = {};
};

// U+2028 and U+2029 end a line in many viewers, and the bidirectional controls (U+202A to
// U+202E, U+2066 to U+2069) reorder what follows them on screen. For such a character at
// `at`, the low byte of its code point (all lie in U+20xx); else -1.
int line_or_direction_control(std::string_view text, size_t at) {
  if (at + 2 >= text.size() || static_cast<unsigned char>(text[at]) != 0xE2) return -1;
  const auto second = static_cast<unsigned char>(text[at + 1]);
  const auto third = static_cast<unsigned char>(text[at + 2]);
  if (second == 0x80 && third >= 0xA8 && third <= 0xAE) return third - 0x80;  // U+2028..U+202E
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return third - 0x40;  // U+2066..U+2069
  return -1;
}

Shown shown_at(std::string_view text, size_t at) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(text[at]);
  Shown s;
  auto hex = [&](const char* lead, size_t lead_size, unsigned char code) {
    std::copy_n(lead, lead_size, s.shown);
    s.shown[lead_size] = kHex[code >> 4];
    s.shown[lead_size + 1] = kHex[code & 0xF];
    s.size = lead_size + 2;
  };
  if (c == '\n' || c == '\r' || c == '\t') {
    s.shown[0] = '\\';
    s.shown[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    s.size = 2;
  } else if (c < 0x20 || c == 0x7F) {
    hex("\\x", 2, c);
  } else if (c == 0xC2 && at + 1 < text.size() &&
             static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
             static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
    s.taken = 2;
    hex("\\u00", 4, static_cast<unsigned char>(text[at + 1]));
  } else if (const int code = line_or_direction_control(text, at); code >= 0) {
    s.taken = 3;
    hex("\\u20", 4, static_cast<unsigned char>(code));
  } else {
    s.shown[0] = static_cast<char>(c);
  }
  return s;
}

// How many bytes of `text` can be kept, cut at a character's start, for their escaped form to
// fit `limit`; `width` is set to that form's size. All of `text` when it fits.
size_t kept_within(std::string_view text, size_t limit, size_t& width) {
  width = 0;
  size_t start = 0;  // the last character's start passed, and the width before it
  size_t start_width = 0;
  for (size_t at = 0; at < text.size();) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      start = at;
      start_width = width;
    }
    const Shown s = shown_at(text, at);
    if (width + s.size > limit) {
      width = start_width;
      return start;
    }
    width += s.size;
    at += s.taken;
  }
  return text.size();
}

std::string cut(std::string_view text, size_t kept) {
  if (kept == text.size()) return std::string(text);
  return std::string(text.substr(0, kept)) + "…";
}

}  // namespace

std::string escaped_for_log(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (size_t at = 0; at < message.size();) {
    const Shown s = shown_at(message, at);
    out.append(s.shown, s.size);
    at += s.taken;
  }
  return out;
}

std::string quoted_for_log(std::string_view text, size_t limit) {
  size_t width = 0;
  return cut(text, kept_within(text, limit, width));
}

std::string LogQuoteBudget::quote(std::string_view text, size_t limit) {
  size_t width = 0;
  const size_t kept = kept_within(text, std::min(limit, left_), width);
  left_ -= width;
  return cut(text, kept);
}

}  // namespace mv::updater
