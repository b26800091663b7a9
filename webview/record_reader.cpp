/*
 * Turns JSON text into a JsonValue tree, reads plain values out of that tree and writes it back as
 * text. parse_json walks simdjson's forward-only parser once while build copies keys, strings and
 * numbers into the tree, so the result does not point into the parser's buffers. The record_detail
 * readers then take one node, check its type before its range, and answer with a complaint text on
 * failure. Numbers stay text from parsing to writing; read_integer_text converts them when a
 * reader or a complaint needs to know.
 */
#include "webview/record_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <stdexcept>

namespace mv::shell {

namespace od = simdjson::ondemand;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON's number grammar. The parser checks a number only when asked to convert it, and the
// tree keeps numbers as text, so the grammar is checked here.
bool is_json_number(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  // Steps over a run of digits and tells whether there was at least one, which is what refuses
  // "1." and "1e+".
  auto digits = [&] {
    const size_t start = i;
    while (i < n && is_digit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero stands alone: for "01" the index stops at 1, and the final comparison with the
  // length refuses the text.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The parser's raw token runs up to the next token, so the number in "[12 ]" arrives as "12 " and
// would fail the grammar check untrimmed.
std::string_view trim_trailing_space(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Far above any record of the program; without it, nesting sent by a page would exhaust the
// stack of the recursion below.
constexpr size_t kMaxRecordDepth = 1024;

// `depth` counts the arrays and objects around `v`.
simdjson::error_code build(od::value& v, JsonValue& out, size_t depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  // Only containers count against the limit. The root is built at depth 0, so this check lets 1024
  // nested containers through and stops the 1025th.
  if ((type == od::json_type::array || type == od::json_type::object) &&
      depth >= kMaxRecordDepth) {
    return simdjson::DEPTH_ERROR;
  }
  switch (type) {
    case od::json_type::array: {
      out.type = JsonValue::Type::Array;
      od::array array;
      if (auto e = v.get_array().get(array)) return e;
      for (auto element : array) {
        od::value child;
        if (auto e = element.get(child)) return e;
        // The child is built in place in its new slot. The recursion grows only the child's own
        // vectors, so the reference stays valid until the next emplace_back here.
        if (auto e = build(child, out.items.emplace_back(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      out.type = JsonValue::Type::Object;
      od::object object;
      if (auto e = v.get_object().get(object)) return e;
      for (auto member : object) {
        od::field f;
        if (auto e = std::move(member).get(f)) return e;
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return e;
        // Keys and values are appended in step, so keys[i] names items[i]; a repeated key simply
        // gets a second pair.
        out.keys.emplace_back(key);
        od::value child = f.value();
        if (auto e = build(child, out.items.emplace_back(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      std::string_view token = trim_trailing_space(v.raw_json_token());
      if (!is_json_number(token)) return simdjson::NUMBER_ERROR;
      out.type = JsonValue::Type::Number;
      out.text = token;
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      out.type = JsonValue::Type::String;
      out.text = s;
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean:
      out.type = JsonValue::Type::Bool;
      return v.get_bool().get(out.boolean);
    case od::json_type::null: {
      bool null = false;
      // `out` is freshly made and already has the type Null, so only the token itself needs
      // checking.
      if (auto e = v.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  // Every case above returns, so this is reached only for a type that has no case.
  return simdjson::TAPE_ERROR;
}

// What an integer's text says, exactly; a number that is not a whole number within 64 bits
// counts as floating point, as a reader that keeps such numbers as doubles sees it.
struct IntegerText {
  bool integer = false;
  bool negative = false;
  uint64_t magnitude = 0;
};

// Relies on the grammar check in build: once '.', 'e' and 'E' are ruled out, only digits follow
// the sign, so c - '0' is in 0..9. The test is on the spelling, so 1.0 and 1e3 are not integers
// here although their values are whole.
IntegerText read_integer_text(std::string_view s) {
  IntegerText r;
  if (s.find_first_of(".eE") != std::string_view::npos) return r;
  r.negative = !s.empty() && s[0] == '-';
  for (char c : s.substr(r.negative ? 1 : 0)) {
    // On overflow the result goes back with `integer` still false: 18446744073709551615 fits,
    // while 18446744073709551616 overflows in the addition of its last digit.
    if (__builtin_mul_overflow(r.magnitude, 10u, &r.magnitude) ||
        __builtin_add_overflow(r.magnitude, static_cast<uint64_t>(c - '0'), &r.magnitude)) {
      return r;
    }
  }
  // A negative magnitude may reach 2^63, the size of INT64_MIN: -9223372036854775808 is an
  // integer, -9223372036854775809 is not.
  r.integer = !r.negative || r.magnitude <= (uint64_t{1} << 63);
  return r;
}

// The found value of a complaint, in the words the page reads.
std::string describe(const JsonValue& v) {
  switch (v.type) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::Number:
      return (read_integer_text(v.text).integer ? "integer `" : "floating point `") + v.text + "`";
    case JsonValue::Type::String:
      return "string " + to_json_text(v.text);
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
  }
  return "value";
}

// For a value of a fitting type that is out of range, where invalid_type is for the wrong type:
// 300 read as a u8 gives "invalid value: integer `300`, expected u8".
std::string invalid_value(const JsonValue& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = "unknown variant `";
  text.append(name).append("`, expected one of ");
  for (size_t i = 0; i < names.size(); ++i) {
    text.append(i == 0 ? "`" : ", `").append(names[i]).append("`");
  }
  return text;
}

// The match is exact, including case. read_json_value casts the index straight to the enumeration,
// so `names` must follow the enumerators' order, counted from zero.
TextResult<size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return failure(unknown_variant(name, names));
}

}  // namespace

TextResult<JsonValue> parse_json(std::string_view text) {
  // The parser hands out a scalar at the top of a document through other calls than a value
  // inside one; wrapped in an array, every document is read the same way.
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped.append("[").append(text).append("]");
  // simdjson reads beyond the end of its input, hence the padded copy. The copy and the parser
  // must outlive the walk below, because the values refer to both.
  simdjson::padded_string padded(wrapped);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return failure(simdjson::error_message(e));
  od::array outer;
  if (auto e = doc.get_array().get(outer)) return failure(simdjson::error_message(e));
  JsonValue root;
  size_t count = 0;
  for (auto element : outer) {
    od::value v;
    if (auto e = element.get(v)) return failure(simdjson::error_message(e));
    // A second element means a comma at the top level of the text: "1,2" becomes "[1,2]" and is
    // refused here.
    if (count++ != 0) return failure(simdjson::error_message(simdjson::TRAILING_CONTENT));
    if (auto e = build(v, root, 0)) return failure(simdjson::error_message(e));
  }
  // Empty or blank text leaves the wrapper array without elements.
  if (count == 0) return failure(simdjson::error_message(simdjson::EMPTY));
  // Whatever follows the wrapper's closing bracket came from the text.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    // For "1] [2" the wrapped text is "[1] [2]": the loop ends after the 1, and the rest is
    // noticed here.
    return failure(simdjson::error_message(simdjson::TRAILING_CONTENT));
  }
  return root;
}

namespace {

// Members in document order, or sorted by their keys' bytes with the last of a repeated key.
void write_value(JsonWriter& w, const JsonValue& v, bool sorted) {
  switch (v.type) {
    case JsonValue::Type::Null:
      w.null();
      return;
    case JsonValue::Type::Bool:
      w.boolean(v.boolean);
      return;
    case JsonValue::Type::Number:
      // The digits go out untouched, so 1.50 keeps its zero and a number beyond 64 bits loses
      // nothing.
      w.raw_json(v.text);
      return;
    case JsonValue::Type::String:
      w.string(v.text);
      return;
    case JsonValue::Type::Array:
      w.begin_array();
      for (const JsonValue& item : v.items) write_value(w, item, sorted);
      w.end_array();
      return;
    case JsonValue::Type::Object: {
      // Positions are sorted instead of members, which keeps each key with its value and leaves
      // `v` unchanged.
      std::vector<size_t> order(v.keys.size());
      std::iota(order.begin(), order.end(), size_t{0});
      if (sorted) {
        // std::string compares its chars as unsigned, which is byte order.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return v.keys[a] < v.keys[b]; });
      }
      w.begin_object();
      for (size_t i = 0; i < order.size(); ++i) {
        // The stable sort leaves repeats in document order, so skipping a key equal to its
        // successor keeps the last one. For the keys b, a, a the order is 1, 2, 0: position 1 is
        // skipped, then 2 and 0 are written.
        if (sorted && i + 1 < order.size() && v.keys[order[i]] == v.keys[order[i + 1]]) continue;
        w.key(v.keys[order[i]]);
        write_value(w, v.items[order[i]], sorted);
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

void write_sorted_json(JsonWriter& w, const JsonValue& v) { write_value(w, v, true); }

void write_parsed_value(JsonWriter& w, const JsonValue& value) { write_value(w, value, false); }

// The writer's error is checked before the buffer is copied, so a failed write ends in an
// exception instead of a partial text. `w` must be the writer that filled `buffer`.
std::string finish_json_text(const JsonWriter& w, const ByteBuffer& buffer) {
  if (w.error() == Error::OutOfMemory) throw std::bad_alloc();
  if (w.error() != Error::None) throw std::runtime_error(std::string(error_name(w.error())));
  return std::string(buffer.view());
}

namespace record_detail {

std::string invalid_type(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// Nothing is converted: 1 and "true" are both refused, and `out` then keeps its value. The other
// readers here also assign only on success.
TextResult<void> read_bool(const JsonValue& v, bool& out) {
  if (v.type != JsonValue::Type::Bool) return failure(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

TextResult<void> read_string(const JsonValue& v, std::string& out) {
  if (v.type != JsonValue::Type::String) return failure(invalid_type(v, "a string"));
  out = v.text;
  return {};
}

TextResult<void> read_unsigned(const JsonValue& v, uint64_t max, std::string_view expected,
                               uint64_t& out) {
  if (v.type != JsonValue::Type::Number) return failure(invalid_type(v, expected));
  IntegerText n = read_integer_text(v.text);
  // Fractions, exponents and integers beyond 64 bits end here, as a wrong type and not as a value
  // out of range.
  if (!n.integer) return failure(invalid_type(v, expected));
  // "-0" is zero, not a negative number.
  if ((n.negative && n.magnitude != 0) || n.magnitude > max) {
    return failure(invalid_value(v, expected));
  }
  out = n.magnitude;
  return {};
}

TextResult<void> read_signed(const JsonValue& v, int64_t& out) {
  if (v.type != JsonValue::Type::Number) return failure(invalid_type(v, "i64"));
  IntegerText n = read_integer_text(v.text);
  if (!n.integer) return failure(invalid_type(v, "i64"));
  // 2^63 to 2^64 - 1 count as integers in read_integer_text but do not fit int64_t, so they are
  // wrong values.
  if (!n.negative && n.magnitude > uint64_t{INT64_MAX}) return failure(invalid_value(v, "i64"));
  // A negative integer's magnitude is at most 2^63, whose negation wraps to INT64_MIN.
  out = n.negative ? static_cast<int64_t>(0 - n.magnitude) : static_cast<int64_t>(n.magnitude);
  return {};
}

TextResult<size_t> read_variant(const JsonValue& v, std::string_view enum_name,
                                std::span<const std::string_view> names) {
  if (v.type == JsonValue::Type::String) return find_variant(v.text, names);
  if (v.type == JsonValue::Type::Object) {
    // The count is checked before keys[0] and items[0] are touched, so an empty object is refused
    // too. After that, an unknown name is reported ahead of a value that is not null.
    if (v.keys.size() != 1) return failure(invalid_value(v, "map with a single key"));
    TextResult<size_t> index = find_variant(v.keys[0], names);
    if (index && v.items[0].type != JsonValue::Type::Null) {
      return failure(invalid_type(v.items[0], "unit"));
    }
    return index;
  }
  return failure(invalid_type(v, "enum " + std::string(enum_name)));
}

}  // namespace record_detail

}  // namespace mv::shell
