/*
 * Reads JSON through simdjson's on-demand parser and reports its faults in the engine's own error
 * codes. Reader::read copies the text into a padded buffer, starts the parser and hands the root
 * Value to the caller's function, which goes down through for_each_element, for_each_field or
 * read_fields to the getters. Every Value moves the same underlying parser position, so values
 * must be read in document order, and a child its handler left unread is skipped before the next
 * one is taken. Integers are worked out from their digits here rather than by the parser, and
 * skipped values are still checked, with an explicit stack in place of recursion.
 */
#include "util/json_reader.h"

#include <simdjson.h>

#include <bitset>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include "util/arena.h"

namespace mv::json {

namespace od = simdjson::ondemand;

// Value keeps the parser's cursor as raw bytes, copies it bytewise and never runs its destructor,
// so the cursor must fit the storage, need no more than its 8-byte alignment, and be trivially
// copyable and destructible.
static_assert(sizeof(od::value) <= Value::kStorageBytes && alignof(od::value) <= 8 &&
              std::is_trivially_copyable_v<od::value> &&
              std::is_trivially_destructible_v<od::value>);

struct Reader::Impl {
  od::parser parser;
  od::document doc;
  // The text with the zeroed tail the parser may read past the last byte.
  std::unique_ptr<char[]> text;
  // Allocated bytes, padding included; text_length leaves the padding out.
  size_t text_capacity = 0;
  size_t text_length = 0;
  bool iterating = false;  // doc holds the current text
  // Strings decoded from byte arrays; freed at the next read.
  Arena bytes{4096};
};

// Everything that touches the parser's types lives here, out of the public header.
struct ValueAccess {
  // The cursor was made by placement new inside a byte array, so std::launder is needed to get a
  // valid pointer to it.
  static od::value& raw(Value& v) { return *std::launder(reinterpret_cast<od::value*>(v.impl_)); }
  static Value make(Reader& r, const od::value& raw) {
    Value v;
    new (v.impl_) od::value(raw);
    v.reader_ = &r;
    return v;
  }
  // Lets free functions that read the raw cursor directly, such as get_integer, mark the value as
  // used.
  static void consume(Value& v) { v.consumed_ = true; }
};

namespace {

// Until iterate has succeeded for the current text, doc may still describe the previous one, so
// its position is not asked for.
bool at_end_of_input(Reader::Impl& impl) {
  if (!impl.iterating) return false;
  auto loc = impl.doc.current_location();
  if (loc.error() == simdjson::OUT_OF_BOUNDS) return true;
  if (loc.error()) return false;
  return loc.value_unsafe() >= impl.text.get() + impl.text_length;
}

// The parser's conditions in the engine's numbering. A grammar fault found where the input
// has run out means the text was cut short.
Error from_simdjson(Reader::Impl& impl, simdjson::error_code e) {
  switch (e) {
    case simdjson::SUCCESS:
      return Error::None;
    case simdjson::MEMALLOC:
      return Error::OutOfMemory;
    case simdjson::CAPACITY:
      return Error::ValueTooLong;
    case simdjson::DEPTH_ERROR:
      return Error::DepthTooLarge;
    case simdjson::UTF8_ERROR:
      return Error::InvalidUtf8;
    case simdjson::EMPTY:
    case simdjson::UNCLOSED_STRING:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return Error::UnexpectedEndOfInput;
    case simdjson::INCORRECT_TYPE:
    case simdjson::SCALAR_DOCUMENT_AS_VALUE:
      return Error::UnexpectedToken;
    default:
      // The remaining codes do not tell broken text from truncated text, so the parser's position
      // decides.
      return at_end_of_input(impl) ? Error::UnexpectedEndOfInput : Error::SyntaxError;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Caps a parsed exponent far beyond any that can give a 64-bit integer, so it cannot overflow.
constexpr int64_t kExponentCap = int64_t{1} << 40;

// The exact value of JSON number text as a sign and a magnitude, decided from the digits.
// SyntaxError: not a JSON number; InvalidNumber: a fraction or exponent without `lenient`, or
// a value that is not whole; Overflow: a magnitude above 2^64 - 1.
Error parse_integer_text(std::string_view s, bool lenient, bool& negative, uint64_t& magnitude) {
  const size_t n = s.size();
  size_t i = 0;
  // The sign is reported apart from the magnitude, so "-0" gives negative with magnitude 0, which
  // even unsigned targets accept.
  negative = i < n && s[i] == '-';
  if (negative) ++i;
  const size_t int_begin = i;
  if (i >= n || !is_digit(s[i])) return Error::SyntaxError;
  // A leading zero stands alone: for "012" the scan stops at the 1, and the check that all text
  // was used gives SyntaxError.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(s[i])) ++i;
  }
  const size_t int_len = i - int_begin;
  size_t frac_begin = i, frac_len = 0;
  if (i < n && s[i] == '.') {
    frac_begin = ++i;
    while (i < n && is_digit(s[i])) ++i;
    frac_len = i - frac_begin;
    if (frac_len == 0) return Error::SyntaxError;
  }
  bool has_exponent = false;
  int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    has_exponent = true;
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i >= n || !is_digit(s[i])) return Error::SyntaxError;
    for (; i < n && is_digit(s[i]); ++i) {
      exponent = std::min(exponent * 10 + (s[i] - '0'), kExponentCap);
    }
    if (exp_negative) exponent = -exponent;
  }
  // Grammar is settled before leniency, so malformed text is SyntaxError with either setting and
  // InvalidNumber is kept for well-formed numbers.
  if (i != n) return Error::SyntaxError;
  if ((frac_len != 0 || has_exponent) && !lenient) return Error::InvalidNumber;

  // The significant digits are the integer digits followed by the fraction digits.
  const size_t total = int_len + frac_len;
  // Indexes the digits as if the point were absent: "12.50" gives 1, 2, 5, 0 for k from 0 to 3.
  auto digit = [&](size_t k) {
    return k < int_len ? s[int_begin + k] : s[frac_begin + (k - int_len)];
  };
  size_t first = 0;
  while (first < total && digit(first) == '0') ++first;
  magnitude = 0;
  // Zero leaves before the scale is looked at, so "0.00" and "0e-5" count as whole.
  if (first == total) return Error::None;  // zero, however written
  // Trailing zeros move into the scale, so only a real fraction makes it negative. "20.0" has
  // digits 200, last 0 and scale 0 - 1 + 2 = 1, giving 2 * 10 = 20; "1.5" has scale -1 and is
  // refused.
  size_t last = total - 1;
  while (digit(last) == '0') --last;
  // Power of ten of the last significant digit.
  const int64_t scale =
      exponent - static_cast<int64_t>(frac_len) + static_cast<int64_t>(total - 1 - last);
  if (scale < 0) return Error::InvalidNumber;
  // More than 20 digits means at least 10^20, above 2^64 - 1. This also keeps the multiplying loop
  // below to at most 19 turns, however large the exponent.
  if (static_cast<int64_t>(last - first + 1) + scale > 20) return Error::Overflow;
  uint64_t v = 0;
  // Twenty digits may still be too many: 18446744073709551616 passes the length test and overflows
  // when its last 6 is added.
  for (size_t k = first; k <= last; ++k) {
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(digit(k) - '0'), &v)) {
      return Error::Overflow;
    }
  }
  for (int64_t k = 0; k < scale; ++k) {
    if (__builtin_mul_overflow(v, 10u, &v)) return Error::Overflow;
  }
  magnitude = v;
  return Error::None;
}

// The parser's raw token may carry the whitespace that follows it, which parse_integer_text would
// refuse as unused text.
std::string_view trim_json_space(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

Kind kind_of(od::json_type t) {
  switch (t) {
    case od::json_type::array:
      return Kind::Array;
    case od::json_type::object:
      return Kind::Object;
    case od::json_type::number:
      return Kind::Number;
    case od::json_type::string:
      return Kind::String;
    case od::json_type::boolean:
      return Kind::Bool;
    case od::json_type::null:
      break;
  }
  return Kind::Null;
}

}  // namespace

// The type is judged from how the value starts, not from its whole text, so the getters can still
// find it malformed and answer SyntaxError.
Result<Kind> Value::kind() {
  od::json_type t;
  if (auto e = ValueAccess::raw(*this).type().get(t)) return from_simdjson(*reader_->impl_, e);
  return kind_of(t);
}

Result<bool> Value::is_null() {
  MV_TRY_ASSIGN(Kind k, kind());
  // A value that is not null stays unconsumed, which lets read_nullable go on to read it.
  if (k != Kind::Null) return false;
  consumed_ = true;
  bool null = false;
  if (ValueAccess::raw(*this).is_null().get(null) || !null) return Error::SyntaxError;
  return true;
}

Error Value::get(bool& out) {
  MV_TRY_ASSIGN(Kind k, kind());
  if (k != Kind::Bool) return Error::UnexpectedToken;
  consumed_ = true;
  if (ValueAccess::raw(*this).get_bool().get(out)) return Error::SyntaxError;
  return Error::None;
}

namespace {

// Reads an integer of the range [-min_magnitude, max] (min_magnitude 0 for unsigned types):
// a JSON number, or with lenient integers also a string holding one.
Error get_integer(Value& v, uint64_t max, uint64_t min_magnitude, bool& negative,
                  uint64_t& magnitude) {
  const bool lenient = v.reader().options().lenient_integers;
  MV_TRY_ASSIGN(Kind k, v.kind());
  Error e;
  if (k == Kind::Number) {
    // The token is taken straight from the cursor, without a Value getter, so the value must be
    // marked here or the caller would skip it again.
    ValueAccess::consume(v);
    std::string_view token = trim_json_space(ValueAccess::raw(v).raw_json_token());
    e = parse_integer_text(token, lenient, negative, magnitude);
  } else if (k == Kind::String && lenient) {
    std::string_view text;
    MV_TRY(v.get(text));
    // String text is not trimmed, so " 20" is InvalidNumber while "20" is accepted.
    e = parse_integer_text(text, true, negative, magnitude);
    if (e == Error::SyntaxError) e = Error::InvalidNumber;  // the JSON is fine, the number not
  } else {
    return Error::UnexpectedToken;
  }
  MV_TRY(e);
  // For unsigned targets min_magnitude is 0, so -1 is Overflow but -0 passes.
  if (negative ? magnitude > min_magnitude : magnitude > max) return Error::Overflow;
  return Error::None;
}

// `out` is written only after the range check, so a failed read leaves the target as it was.
template <class T>
Error get_unsigned(Value& v, T& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  MV_TRY(get_integer(v, std::numeric_limits<T>::max(), 0, negative, magnitude));
  out = static_cast<T>(magnitude);
  return Error::None;
}

}  // namespace

Error Value::get(uint8_t& out) { return get_unsigned(*this, out); }
Error Value::get(uint16_t& out) { return get_unsigned(*this, out); }
Error Value::get(uint32_t& out) { return get_unsigned(*this, out); }
Error Value::get(uint64_t& out) { return get_unsigned(*this, out); }

Error Value::get(int64_t& out) {
  bool negative = false;
  uint64_t magnitude = 0;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed only
  // with a minus sign.
  MV_TRY(get_integer(*this, kMax, kMax + 1, negative, magnitude));
  // Negating in unsigned arithmetic avoids signed overflow for 2^63, which becomes the smallest
  // int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return Error::None;
}

Error Value::get(std::string_view& out) {
  MV_TRY_ASSIGN(Kind k, kind());
  Reader::Impl& impl = *reader_->impl_;
  if (k == Kind::Array && reader_->options().byte_array_strings) {
    // The length is unknown until the array ends, so bytes gather in a local string and are then
    // copied to the arena, where the view outlives this call. An element above 255 fails with
    // Overflow.
    std::string bytes;
    MV_TRY(for_each_element([&](Value& e) {
      uint8_t b = 0;
      MV_TRY(e.get(b));
      bytes.push_back(static_cast<char>(b));
      return Error::None;
    }));
    // The extra byte keeps the request above zero for an empty array; it is not written and is not
    // part of the view.
    char* copy = static_cast<char*>(impl.bytes.allocate(bytes.size() + 1, 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    out = std::string_view(copy, bytes.size());
    return Error::None;
  }
  if (k != Kind::String) return Error::UnexpectedToken;
  consumed_ = true;
  if (auto e = ValueAccess::raw(*this).get_string().get(out)) {
    // The value already looked like a string, so a type error at this point means bad text rather
    // than a wrong type.
    return e == simdjson::INCORRECT_TYPE ? Error::SyntaxError : from_simdjson(impl, e);
  }
  return Error::None;
}

Error Value::get_enum(uint32_t& index, std::span<const std::string_view> names) {
  MV_TRY_ASSIGN(Kind k, kind());
  const ReadOptions& opts = reader_->options();
  if (k == Kind::String) {
    std::string_view name;
    MV_TRY(get(name));
    // Names are tried before numbers, so a name made of digits wins over the index it spells.
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = static_cast<uint32_t>(i);
        return Error::None;
      }
    }
    // With three names, "2" gives index 2 while "3" and "-1" end as InvalidEnumTag.
    bool negative = false;
    uint64_t n = 0;
    if (opts.enum_numbers &&
        parse_integer_text(name, opts.lenient_integers, negative, n) == Error::None && !negative &&
        n < names.size()) {
      index = static_cast<uint32_t>(n);
      return Error::None;
    }
    return Error::InvalidEnumTag;
  }
  if (k == Kind::Number && opts.enum_numbers) {
    uint64_t n = 0;
    Error e = get(n);
    // A negative or huge number is just an index outside the table; a fraction such as 1.5 keeps
    // its InvalidNumber.
    if (e == Error::Overflow) return Error::InvalidEnumTag;
    MV_TRY(e);
    if (n >= names.size()) return Error::InvalidEnumTag;
    index = static_cast<uint32_t>(n);
    return Error::None;
  }
  return Error::UnexpectedToken;
}

Error Value::for_each_element(FunctionRef<Error(Value&)> fn) {
  MV_TRY_ASSIGN(Kind k, kind());
  if (k != Kind::Array) return Error::UnexpectedToken;
  consumed_ = true;
  Reader::Impl& impl = *reader_->impl_;
  od::array array;
  if (auto e = ValueAccess::raw(*this).get_array().get(array)) return from_simdjson(impl, e);
  for (auto element : array) {
    od::value raw;
    if (auto e = element.get(raw)) return from_simdjson(impl, e);
    Value child = ValueAccess::make(*reader_, raw);
    MV_TRY(fn(child));
    // The parser would step over an unread child without fully checking it; skip() makes malformed
    // content an error.
    if (!child.consumed_) MV_TRY(child.skip());
  }
  return Error::None;
}

Error Value::for_each_field(FunctionRef<Error(std::string_view, Value&)> fn) {
  MV_TRY_ASSIGN(Kind k, kind());
  if (k != Kind::Object) return Error::UnexpectedToken;
  consumed_ = true;
  Reader::Impl& impl = *reader_->impl_;
  od::object object;
  if (auto e = ValueAccess::raw(*this).get_object().get(object)) return from_simdjson(impl, e);
  for (auto member : object) {
    od::field f;
    if (auto e = std::move(member).get(f)) return from_simdjson(impl, e);
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return from_simdjson(impl, e);
    Value child = ValueAccess::make(*reader_, f.value());
    MV_TRY(fn(key, child));
    if (!child.consumed_) MV_TRY(child.skip());
  }
  return Error::None;
}

namespace {

// One open array or object of a value being skipped. The parser's iterators compare only
// whether they are still open, so `it != it` asks exactly that.
struct SkipFrame {
  bool is_object = false;
  // False until the first child is taken. The iterator advances at the start of a later turn,
  // because a child must be finished before its parent can move on.
  bool started = false;
  od::array_iterator elements;
  od::object_iterator fields;
};

// Opens a container onto the stack, or checks and consumes a scalar.
Error skip_one(Reader::Impl& impl, Value& v, std::vector<SkipFrame>& stack) {
  MV_TRY_ASSIGN(Kind k, v.kind());
  od::value& raw = ValueAccess::raw(v);
  switch (k) {
    case Kind::Null:
      // is_null also checks the spelling, so a misspelt null is an error here.
      return v.is_null().error();
    case Kind::Bool: {
      bool b;
      return v.get(b);
    }
    case Kind::String: {
      std::string_view s;
      return v.get(s);
    }
    case Kind::Number: {
      // Any JSON number may stand here, so only its grammar is checked.
      bool negative;
      uint64_t magnitude;
      Error e =
          parse_integer_text(trim_json_space(raw.raw_json_token()), true, negative, magnitude);
      // Only grammar counts for a skipped number: 1.5 and 1e400 pass, although neither fits an
      // integer.
      return e == Error::SyntaxError ? e : Error::None;
    }
    case Kind::Array: {
      // Checked before pushing, so the stack never holds more than kMaxSkipDepth frames.
      if (stack.size() >= kMaxSkipDepth) return Error::DepthTooLarge;
      od::array array;
      if (auto e = raw.get_array().get(array)) return from_simdjson(impl, e);
      SkipFrame& f = stack.emplace_back();
      if (auto e = array.begin().get(f.elements)) return from_simdjson(impl, e);
      return Error::None;
    }
    case Kind::Object: {
      if (stack.size() >= kMaxSkipDepth) return Error::DepthTooLarge;
      od::object object;
      if (auto e = raw.get_object().get(object)) return from_simdjson(impl, e);
      SkipFrame& f = stack.emplace_back();
      f.is_object = true;
      if (auto e = object.begin().get(f.fields)) return from_simdjson(impl, e);
      return Error::None;
    }
  }
  return Error::None;
}

}  // namespace

Error Value::skip() {
  consumed_ = true;
  Reader::Impl& impl = *reader_->impl_;
  std::vector<SkipFrame> stack;
  // A scalar leaves the stack empty and is done at once. For [1,[2]] the loop takes 1, opens the
  // inner array, takes 2, closes the inner array, then closes the outer one.
  MV_TRY(skip_one(impl, *this, stack));
  // Each turn takes the next child of the innermost open container, so nesting costs heap
  // frames, never native stack.
  while (!stack.empty()) {
    // Fetched anew each turn, because skip_one may push a frame and reallocate the stack, leaving
    // older references dangling.
    SkipFrame& f = stack.back();
    od::value raw;
    if (f.is_object) {
      if (f.started) ++f.fields;
      f.started = true;
      if (!(f.fields != f.fields)) {
        stack.pop_back();
        continue;
      }
      od::field member;
      if (auto e = (*f.fields).get(member)) return from_simdjson(impl, e);
      // Decoded only to check the key's text; repeated keys inside a skipped object are not looked
      // for.
      std::string_view key;
      if (auto e = member.unescaped_key().get(key)) return from_simdjson(impl, e);
      raw = member.value();
    } else {
      if (f.started) ++f.elements;
      f.started = true;
      if (!(f.elements != f.elements)) {
        stack.pop_back();
        continue;
      }
      if (auto e = (*f.elements).get(raw)) return from_simdjson(impl, e);
    }
    Value child = ValueAccess::make(*reader_, raw);
    MV_TRY(skip_one(impl, child, stack));
  }
  return Error::None;
}

Error read_fields(Value& object, std::initializer_list<Field> fields) {
  assert(fields.size() <= 64);
  // `seen` has 64 bits, so the limit must also hold in builds where assert is compiled out.
  if (fields.size() > 64) return Error::Invalid;
  Reader& reader = object.reader();
  std::bitset<64> seen;
  // Created at the first key the table does not name, so records with only known keys allocate
  // nothing for it.
  std::unique_ptr<std::unordered_set<std::string_view>> unknown;
  auto fault = [&](std::string_view key, Error e) {
    // Nested records fail first and set the key first; the outer calls then find it filled, so the
    // innermost field is the one reported.
    if (reader.fault_field_.empty()) reader.fault_field_ = key;
    return e;
  };
  MV_TRY(object.for_each_field([&](std::string_view key, Value& v) -> Error {
    size_t i = 0;
    for (const Field& f : fields) {
      if (f.key == key) {
        // Tested before reading, so a repeated key cannot overwrite the value read first.
        if (seen[i]) return fault(f.key, Error::DuplicateField);
        seen[i] = true;
        Error e = f.read(v, f);
        return e == Error::None ? e : fault(f.key, e);
      }
      ++i;
    }
    if (!unknown) unknown = std::make_unique<std::unordered_set<std::string_view>>();
    // The set holds views, not copies; the key text stays in the Reader for the whole read.
    if (!unknown->insert(key).second) return fault(key, Error::DuplicateField);
    return v.skip();
  }));
  // Absence is known only once the object has ended. With several required keys missing, the first
  // in table order is reported.
  size_t i = 0;
  for (const Field& f : fields) {
    if (f.presence == kRequired && !seen[i]) return fault(f.key, Error::MissingField);
    ++i;
  }
  return Error::None;
}

Reader::Reader(ReadOptions options) : options_(options), impl_(std::make_unique<Impl>()) {}
Reader::~Reader() = default;

Error Reader::read(std::string_view text, FunctionRef<Error(Value&)> fn) {
  // Cleared first because the old view may point into storage this read is about to reuse.
  fault_field_ = {};
  Impl& impl = *impl_;
  impl.bytes.reset();
  const size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  // The buffer only grows, so later texts of the same size or smaller allocate nothing here.
  if (needed > impl.text_capacity) {
    impl.text.reset(new char[needed]);
    impl.text_capacity = needed;
  }
  // An empty file's text has no data at all, which memcpy must not be given; the parser then
  // refuses it like any other text that is not JSON.
  if (!text.empty()) std::memcpy(impl.text.get(), text.data(), text.size());
  // A reused buffer still holds bytes of an earlier text past the new end, so the tail is cleared
  // on every read.
  std::memset(impl.text.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  impl.text_length = text.size();
  // Stays false until iterate succeeds, which keeps from_simdjson from judging an early failure by
  // the previous document's position.
  impl.iterating = false;
#if SIMDJSON_DEVELOPMENT_CHECKS
  // Checked builds of the parser keep a slot per nesting level.
  if (auto e = impl.parser.allocate(text.size(), std::min(text.size(), kMaxSkipDepth + 64) + 2)) {
    return from_simdjson(impl, e);
  }
#endif
  simdjson::padded_string_view padded(impl.text.get(), text.size(), impl.text_capacity);
  if (auto e = impl.parser.iterate(padded).get(impl.doc)) return from_simdjson(impl, e);
  impl.iterating = true;
  od::value raw;
  // A bare scalar document such as 5 is refused here and becomes UnexpectedToken.
  if (auto e = impl.doc.get_value().get(raw)) return from_simdjson(impl, e);
  Value root = ValueAccess::make(*this, raw);
  MV_TRY(fn(root));
  if (!root.consumed_) MV_TRY(root.skip());
  auto loc = impl.doc.current_location();
  // The position is out of bounds only once every token is used, so a second value, as in {} {},
  // is SyntaxError.
  if (loc.error() != simdjson::OUT_OF_BOUNDS) return Error::SyntaxError;
  return Error::None;
}

}  // namespace mv::json
