// The one JSON writer of the project, for the engine's answers and reports and for the app.
// It appends to a ByteBuffer and puts the commas itself; the caller gives the structure.
//
// Minified: no spaces and no line breaks.
// Indented: every member or element on a line of its own, two spaces per level, ": " after a
// key, containers opening at the end of their key's line and closing on a line of their own;
// the outermost container ends with a line feed. Fixed layouts that depart from this choose
// an inline object (one line, "{ a, b }") or the form of an empty array.
//
// Errors are sticky: after a failed growth of the buffer (OutOfMemory) or nesting deeper than
// kMaxDepth (DepthTooLarge) nothing more is written and error() reports the first one.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error_codes.h"
#include "util/file_util.h"

namespace mv {

enum class JsonLayout : uint8_t { Minified, Indented };

// How an array without elements is closed in the indented layout (minified: always "[]").
enum class EmptyArray : uint8_t {
  Brackets,   // "[]"
  TwoLines,   // "[", then "]" on the next line at the array's indent
  BlankLine,  // "[", an empty line, then "]" at the array's indent
};

class JsonWriter {
 public:
  static constexpr size_t kMaxDepth = 64;

  explicit JsonWriter(ByteBuffer& out, JsonLayout layout = JsonLayout::Minified)
      : out_(out), layout_(layout) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  // An object on one line; containers inside it are on that line too. Same as begin_object
  // when minified.
  JsonWriter& begin_inline_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array(EmptyArray empty = EmptyArray::Brackets);

  // A member's key; the next call writes its value. Keys are sanitized like string().
  JsonWriter& key(std::string_view name);

  // A string whose bytes are first made valid UTF-8 (each ill-formed subpart becomes U+FFFD),
  // then escaped: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx; the rest as is.
  JsonWriter& string(std::string_view bytes);
  // A string of raw bytes: the same escapes, but bytes of 0x80 and above are copied without
  // any check, so the text is invalid UTF-8 where the bytes are. For the reports that must
  // keep path bytes exactly.
  JsonWriter& raw_string(std::string_view bytes);
  // The same for bytes held in two pieces, written as one string.
  JsonWriter& raw_string(std::string_view head, std::string_view tail);

  JsonWriter& u64(uint64_t value);
  JsonWriter& i64(int64_t value);
  // The shortest text that reads back as the same double; NaN and infinities give null.
  JsonWriter& f64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A complete JSON value written as given.
  JsonWriter& raw_json(std::string_view json);

  // Strings made by the formatters of util/format.h.
  JsonWriter& digest_hex(const uint8_t* digest32);
  JsonWriter& human_size(uint64_t bytes);
  JsonWriter& iso_utc(int64_t seconds);

  size_t depth() const { return depth_; }
  Error error() const { return error_ != Error::None ? error_ : out_.error(); }

 private:
  struct Frame {
    bool has_items;
    bool inline_line;
  };

  bool stopped() const { return error_ != Error::None || out_.error() != Error::None; }
  void before_value();
  void open(char bracket, bool inline_line);
  void close(char bracket, EmptyArray empty);
  void newline_indent(size_t level);
  void escaped(std::string_view bytes);
  // A value written as given, or between double quotes.
  void scalar(std::string_view text, bool quote);

  ByteBuffer& out_;
  JsonLayout layout_;
  bool after_key_ = false;
  size_t depth_ = 0;
  Error error_ = Error::None;
  Frame frames_[kMaxDepth];
};

}  // namespace mv
