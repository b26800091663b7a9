#include "updater/log_text.h"

#include <algorithm>

#include "util/utf8.h"

namespace mv::updater {

namespace {

// The log counts bytes and leaves the direction marks; the page counts characters and escapes
// them too, since it lays its text out by them. Release notes are the page's, but keep their
// line feeds and tabs: they are laid out as lines.
enum class Reader { Log, Page, Notes };

// How the log or the page shows the character at `text[at]`: its first `taken` bytes become
// `shown`.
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

// U+200E, U+200F and U+061C, the marks that steer the order of the neutral characters around
// them: for such a character at `at`, its code point; else -1.
int direction_mark(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (at + 1 < text.size() && byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
  if (at + 2 < text.size() && byte(0) == 0xE2 && byte(1) == 0x80 &&
      (byte(2) == 0x8E || byte(2) == 0x8F)) {
    return 0x2000 + byte(2) - 0x80;
  }
  return -1;
}

Shown shown_at(std::string_view text, size_t at, Reader reader) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(text[at]);
  Shown s;
  auto hex = [&](const char* lead, size_t lead_size, unsigned char code) {
    std::copy_n(lead, lead_size, s.shown);
    s.shown[lead_size] = kHex[code >> 4];
    s.shown[lead_size + 1] = kHex[code & 0xF];
    s.size = lead_size + 2;
  };
  if (reader == Reader::Notes && (c == '\n' || c == '\t')) {
    s.shown[0] = static_cast<char>(c);
  } else if (reader == Reader::Notes && c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
    // Notes written with CRLF line ends, as a web form sends them: the pair is one line break.
    s.taken = 2;
    s.shown[0] = '\n';
  } else if (c == '\n' || c == '\r' || c == '\t') {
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
  } else if (const int mark = reader != Reader::Log ? direction_mark(text, at) : -1; mark >= 0) {
    s.taken = mark == 0x061C ? 2 : 3;
    hex(mark == 0x061C ? "\\u06" : "\\u20", 4, static_cast<unsigned char>(mark & 0xFF));
  } else {
    s.shown[0] = static_cast<char>(c);
  }
  return s;
}

bool continues_a_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes of `text` can be kept, cut at a character's start, for their escaped form to
// fit `limit`; `width` is set to that form's size, in bytes for the log and in characters for
// the page (an escape is ASCII: as many characters as bytes). All of `text` when it fits.
size_t kept_within(std::string_view text, size_t limit, size_t& width, Reader reader) {
  width = 0;
  size_t start = 0;  // the last character's start passed, and the width before it
  size_t start_width = 0;
  for (size_t at = 0; at < text.size();) {
    if (!continues_a_character(text[at])) {
      start = at;
      start_width = width;
    }
    const Shown s = shown_at(text, at, reader);
    const size_t size =
        reader != Reader::Log && s.size == 1 && continues_a_character(s.shown[0]) ? 0 : s.size;
    if (width + size > limit) {
      width = start_width;
      return start;
    }
    width += size;
    at += s.taken;
  }
  return text.size();
}

std::string escaped(std::string_view text, Reader reader) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Shown s = shown_at(text, at, reader);
    out.append(s.shown, s.size);
    at += s.taken;
  }
  return out;
}

// The page's answer is JSON text, which shows each ill-formed part as one U+FFFD: counted so.
std::string well_formed(std::string_view text) {
  std::string out;
  append_sanitized_utf8(out, text);
  return out;
}

std::string cut(std::string_view text, size_t kept) {
  if (kept == text.size()) return std::string(text);
  return std::string(text.substr(0, kept)) + "…";
}

std::string shown_within(std::string_view text, size_t limit, Reader reader) {
  const std::string valid = well_formed(text);
  size_t width = 0;
  size_t kept = kept_within(valid, limit, width, reader);
  if (kept == valid.size()) return escaped(valid, reader);
  // Cut: the ellipsis takes one of the characters.
  kept = kept_within(valid, limit > 0 ? limit - 1 : 0, width, reader);
  return escaped(std::string_view(valid).substr(0, kept), reader) + "…";
}

}  // namespace

std::string escaped_for_log(std::string_view message) { return escaped(message, Reader::Log); }

std::string quoted_for_log(std::string_view text, size_t limit) {
  size_t width = 0;
  return cut(text, kept_within(text, limit, width, Reader::Log));
}

std::string LogQuoteBudget::quote(std::string_view text, size_t limit) {
  size_t width = 0;
  const size_t kept = kept_within(text, std::min(limit, left_), width, Reader::Log);
  left_ -= width;
  return cut(text, kept);
}

std::string escaped_for_page(std::string_view text) {
  return escaped(well_formed(text), Reader::Page);
}

std::string shown_for_page(std::string_view text, size_t limit) {
  return shown_within(text, limit, Reader::Page);
}

std::string shown_notes_for_page(std::string_view text, size_t limit) {
  return shown_within(text, limit, Reader::Notes);
}

std::string PayloadForm::ours(std::string_view text) const {
  return for_page ? escaped_for_page(text) : std::string(text);
}

std::string PayloadForm::field(std::string_view text) const {
  return for_page ? shown_for_page(text, kShownFieldChars) : std::string(text);
}

std::string PayloadForm::whole(std::string_view text) const {
  return for_page ? shown_for_page(text, kShownTextChars) : std::string(text);
}

}  // namespace mv::updater
