/*
 * Turns a chain of calls into JSON text appended to one ByteBuffer. Keys, values and opening
 * brackets all go through before_value(), which writes the comma and line layout from the
 * innermost Frame; open() pushes a frame and close() pops it. Strings are escaped in runs, while
 * numbers, literals and formatted text go through scalar(). Writing stops once an error is set, so
 * a chain can run to its end and error() be read once afterwards.
 */
#include "util/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "util/format.h"
#include "util/utf8.h"

namespace mv {
namespace {

// For each byte: 0 when it is copied, else the letter after the backslash ('u' for \u00xx).
struct EscapeTable {
  char letter[256] = {};
  constexpr EscapeTable() {
    // Must come before the lines below, which replace 'u' with the short escape for five of these
    // bytes.
    for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
    letter['\b'] = 'b';
    letter['\f'] = 'f';
    letter['\n'] = 'n';
    letter['\r'] = 'r';
    letter['\t'] = 't';
    letter['"'] = '"';
    letter['\\'] = '\\';
  }
};
constexpr EscapeTable kEscapes;

// `copied` is the start of the bytes not yet written, so plain stretches go out in one append. For
// a"b the quote at index 1 flushes a, writes \" and sets `copied` to 2; the last append writes b.
void append_escaped_run(ByteBuffer& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t copied = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    const char letter = kEscapes.letter[byte];
    if (letter == 0) continue;
    out.append(bytes.substr(copied, i - copied));
    if (letter == 'u') {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      out.append(std::string_view(escape, sizeof escape));
    } else {
      const char escape[2] = {'\\', letter};
      out.append(std::string_view(escape, sizeof escape));
    }
    copied = i + 1;
  }
  out.append(bytes.substr(copied));
}

// Room for any u64, i64 or shortest double.
constexpr size_t kNumberChars = 32;

// The view returned points into `text`, so the caller's array must outlive it.
template <class T>
std::string_view number_text(T value, char (&text)[kNumberChars]) {
  return std::string_view(
      text, static_cast<size_t>(std::to_chars(text, text + kNumberChars, value).ptr - text));
}

}  // namespace

void JsonWriter::newline_indent(size_t level) {
  out_.push_back('\n');
  out_.append_repeated(' ', 2 * level);
}

void JsonWriter::before_value() {
  // key() has already written the comma and indent for this member, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  Frame& frame = frames_[depth_ - 1];
  if (frame.has_items) out_.push_back(',');
  frame.has_items = true;
  if (layout_ == JsonLayout::Indented) {
    // The first item gets the space too, which gives the "{ a" of an inline object.
    if (frame.inline_line) {
      out_.push_back(' ');
    } else {
      newline_indent(depth_);
    }
  }
}

void JsonWriter::open(char bracket, bool inline_line) {
  if (stopped()) return;
  // Checked before before_value(), so a refused container leaves neither a comma nor a bracket,
  // and frames_ is never indexed past its end.
  if (depth_ == kMaxDepth) {
    error_ = Error::DepthTooLarge;
    return;
  }
  before_value();
  out_.push_back(bracket);
  // Inherited, so that a container at any depth inside an inline object stays on its line.
  const bool parent_inline = depth_ != 0 && frames_[depth_ - 1].inline_line;
  frames_[depth_++] = Frame{false, inline_line || parent_inline};
}

void JsonWriter::close(char bracket, EmptyArray empty) {
  // Returns ahead of the assert: a refused open() pushed no frame, so the end calls that follow
  // may outnumber the frames.
  if (stopped()) return;
  assert(depth_ != 0 && !after_key_);
  // Popped first, so depth_ is now the parent's level, the one the closing bracket is indented to.
  const Frame frame = frames_[--depth_];
  if (layout_ == JsonLayout::Indented) {
    if (frame.inline_line) {
      if (frame.has_items) out_.push_back(' ');
    } else if (frame.has_items || empty == EmptyArray::TwoLines) {
      newline_indent(depth_);
    } else if (empty == EmptyArray::BlankLine) {
      out_.push_back('\n');
      newline_indent(depth_);
    }
  }
  out_.push_back(bracket);
  if (layout_ == JsonLayout::Indented && depth_ == 0) out_.push_back('\n');
}

JsonWriter& JsonWriter::begin_object() {
  open('{', false);
  return *this;
}

JsonWriter& JsonWriter::begin_inline_object() {
  open('{', layout_ == JsonLayout::Indented);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}', EmptyArray::Brackets);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[', false);
  return *this;
}

JsonWriter& JsonWriter::end_array(EmptyArray empty) {
  close(']', empty);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (stopped()) return *this;
  assert(depth_ != 0 && !after_key_);
  // Has to run before after_key_ is set, or the key would be taken for a value and lose its comma.
  before_value();
  escaped(name);
  out_.append(layout_ == JsonLayout::Indented ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
  return *this;
}

void JsonWriter::escaped(std::string_view bytes) {
  // Room for the unescaped bytes and both quotes; escapes can need more.
  out_.reserve(out_.size() + bytes.size() + 2);
  out_.push_back('"');
  for_each_utf8_piece(
      bytes, [&](std::string_view run) { append_escaped_run(out_, run); },
      [&] { out_.append(kReplacementCharacter); });
  out_.push_back('"');
}

JsonWriter& JsonWriter::string(std::string_view bytes) {
  if (stopped()) return *this;
  before_value();
  escaped(bytes);
  return *this;
}

JsonWriter& JsonWriter::raw_string(std::string_view bytes) { return raw_string(bytes, {}); }

JsonWriter& JsonWriter::raw_string(std::string_view head, std::string_view tail) {
  if (stopped()) return *this;
  before_value();
  out_.reserve(out_.size() + head.size() + tail.size() + 2);
  out_.push_back('"');
  append_escaped_run(out_, head);
  append_escaped_run(out_, tail);
  out_.push_back('"');
  return *this;
}

// `text` is not escaped, so quoted text must hold nothing that needs it.
void JsonWriter::scalar(std::string_view text, bool quote) {
  if (stopped()) return;
  before_value();
  if (quote) out_.push_back('"');
  out_.append(text);
  if (quote) out_.push_back('"');
}

JsonWriter& JsonWriter::u64(uint64_t value) {
  char text[kNumberChars];
  scalar(number_text(value, text), false);
  return *this;
}

JsonWriter& JsonWriter::i64(int64_t value) {
  char text[kNumberChars];
  scalar(number_text(value, text), false);
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  // Goes through null() rather than writing nothing, so a key already written still gets its
  // value.
  if (!std::isfinite(value)) return null();
  char text[kNumberChars];
  scalar(number_text(value, text), false);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  scalar(value ? std::string_view("true") : std::string_view("false"), false);
  return *this;
}

JsonWriter& JsonWriter::null() {
  scalar("null", false);
  return *this;
}

// Line breaks inside `json` are kept and not indented again for the current depth.
JsonWriter& JsonWriter::raw_json(std::string_view json) {
  scalar(json, false);
  return *this;
}

JsonWriter& JsonWriter::digest_hex(const uint8_t* digest32) {
  char text[kDigestHexChars];
  scalar(format_digest_hex(digest32, text), true);
  return *this;
}

JsonWriter& JsonWriter::human_size(uint64_t bytes) {
  char text[kHumanSizeBufferBytes];
  scalar(format_human_size(bytes, text), true);
  return *this;
}

JsonWriter& JsonWriter::iso_utc(int64_t seconds) {
  char text[kIsoUtcBufferBytes];
  scalar(format_iso_utc(seconds, text), true);
  return *this;
}

}  // namespace mv
