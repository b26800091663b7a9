// The command layer's reader of JSON records. A command's arguments and the records inside
// them are parsed once into JsonValue (members in document order, repeated keys kept, numbers
// as written) and then read into typed structures declared once:
//
//   struct KeepPin { std::string hash; std::string path; };
//   template <> struct Record<KeepPin> {
//     static constexpr std::string_view name = "KeepPin";
//     static constexpr auto fields = std::tuple{field("hash", &KeepPin::hash, kRequired),
//                                               field("path", &KeepPin::path, kRequired)};
//   };
//
//   enum class KeepOrder { Oldest, Newest, ShortestPath };
//   template <> struct EnumNames<KeepOrder> {
//     static constexpr std::string_view name = "KeepOrder";
//     static constexpr std::array<std::string_view, 3> values{"oldest", "newest",
//                                                             "shortest_path"};
//   };
//
// Rules: a record is an object (keys it does not have are ignored, a key of its own given
// twice is refused, a required key must be there, any other keeps the member's initial value)
// or an array of its fields in order (at least up to the last required field, at most all of
// them). std::optional members take null as absent; every other member refuses null. An
// enumeration is its name as a string, or an object whose one key is the name and whose value
// is null. Integers are exact: a fraction is the wrong type, a negative number or one beyond
// the member's range the wrong value. The complaint of the first value that cannot be read is
// the failure text ("missing field `offset`", "invalid type: string \"5\", expected u64").
//
// The types keep the shell's namespace, where the command records specialise Record and
// EnumNames; the web-view layer holds them so that the updater shares them without the shell.
//
// Writing (write_json_value) puts every field, in declaration order, absent values as null and
// enumerations as their names; it cannot fail for a value that was read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "webview/text_result.h"

namespace mv::shell {

using webview::failure;
using webview::TextResult;

// One parsed JSON value, as the text had it.
struct JsonValue {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;               // a string's bytes, or a number exactly as written
  std::vector<std::string> keys;  // an object's keys in document order, repeats included
  std::vector<JsonValue> items;   // an array's elements, or the values beside `keys`
};

// Parses one JSON document: white space may surround the value, nothing else may follow it.
// Fails with the parser's message.
TextResult<JsonValue> parse_json(std::string_view text);

// Record and enumeration declarations; see the top of this file.
template <class T>
struct Record {};
template <class E>
struct EnumNames {};

// kPositional: an object may leave the field out (it keeps its initial value, for an optional
// nothing), but the array form must still hold it, as a reader of fixed tuples does.
enum Presence : uint8_t { kDefaulted, kRequired, kPositional };

template <class C, class M>
struct RecordField {
  std::string_view key;
  M C::*member;
  Presence presence;
  std::string_view alias;  // a second name for the same field, or empty

  bool named(std::string_view k) const { return k == key || (!alias.empty() && k == alias); }
};

// A key and its alias name one field: given both, the record is refused as if the key had been
// given twice, and the complaint names the declared key.
template <class C, class M>
constexpr RecordField<C, M> field(std::string_view key, M C::*member,
                                  Presence presence = kDefaulted, std::string_view alias = {}) {
  return {key, member, presence, alias};
}

template <class T>
concept RecordType = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class E>
concept EnumType = std::is_enum_v<E> && requires {
  EnumNames<E>::name;
  EnumNames<E>::values;
};

// The complaint texts and the readers of plain values, shared by every instantiation.
namespace record_detail {

std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

TextResult<void> read_bool(const JsonValue& v, bool& out);
TextResult<void> read_string(const JsonValue& v, std::string& out);
// An integer of 0..max; `expected` names the type ("u64").
TextResult<void> read_unsigned(const JsonValue& v, uint64_t max, std::string_view expected,
                               uint64_t& out);
// Any integer of int64_t ("i64").
TextResult<void> read_signed(const JsonValue& v, int64_t& out);

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  return "u8";
}
// The index of the variant `v` names among `names`.
TextResult<size_t> read_variant(const JsonValue& v, std::string_view enum_name,
                                std::span<const std::string_view> names);

using json::detail::IsOptional;
using json::detail::IsVector;

// A fixed-length array, such as a pair of paths: exactly N elements, never an object.
template <class T>
struct IsFixedArray : std::false_type {};
template <class T, size_t N>
struct IsFixedArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <size_t N>
std::string fixed_array_expected() {
  return "a tuple of size " + std::to_string(N);
}

template <class T>
constexpr size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

// How many leading elements the array form needs: up to the last required field.
template <class T>
constexpr size_t required_prefix() {
  size_t prefix = 0;
  std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        ((++i, prefix = f.presence != kDefaulted ? i : prefix), ...);
      },
      Record<T>::fields);
  return prefix;
}

// Calls fn(index, field) for each field in order while it returns true; false when one did not.
template <class T, class Fn>
bool each_field(Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        return (fn(i++, f) && ...);
      },
      Record<T>::fields);
}

}  // namespace record_detail

template <class T>
TextResult<void> read_json_value(const JsonValue& v, T& out);

namespace record_detail {

template <RecordType T>
TextResult<void> read_record(const JsonValue& v, T& out) {
  constexpr size_t kFields = field_count<T>();
  const std::string expected = "struct " + std::string(Record<T>::name);
  TextResult<void> result;
  if (v.type == JsonValue::Type::Object) {
    std::array<bool, kFields> seen{};
    for (size_t m = 0; m < v.keys.size() && result.ok(); ++m) {
      each_field<T>([&](size_t i, const auto& f) {
        if (!f.named(v.keys[m])) return true;
        if (seen[i]) {
          result = failure(duplicate_field(f.key));
        } else {
          seen[i] = true;
          result = read_json_value(v.items[m], out.*f.member);
        }
        return false;
      });
    }
    if (!result.ok()) return result;
    each_field<T>([&](size_t i, const auto& f) {
      if (f.presence == kRequired && !seen[i]) result = failure(missing_field(f.key));
      return result.ok();
    });
    return result;
  }
  if (v.type == JsonValue::Type::Array) {
    const size_t count = v.items.size();
    each_field<T>([&](size_t i, const auto& f) {
      if (i < count) result = read_json_value(v.items[i], out.*f.member);
      return result.ok() && i + 1 < count;
    });
    if (!result.ok()) return result;
    if (count > kFields) return failure(invalid_length(count, "fewer elements in array"));
    if (count < required_prefix<T>()) {
      return failure(
          invalid_length(count, expected + " with " + std::to_string(kFields) + " elements"));
    }
    return result;
  }
  return failure(invalid_type(v, expected));
}

template <RecordType T>
void write_record(JsonWriter& w, const T& value);

}  // namespace record_detail

// Reads `v` into `out`. Supported: bool, uint64_t, uint32_t, uint8_t, int64_t, std::string,
// enumerations and records declared as above, std::vector, std::array and std::optional of any
// of them, a map from text keys to any of them (an object; of a key given twice the later value
// stays), and JsonValue itself, which takes any value as it was parsed. On failure `out` may be
// half-filled.
template <class T>
TextResult<void> read_json_value(const JsonValue& v, T& out) {
  using namespace record_detail;
  if constexpr (IsOptional<T>::value) {
    if (v.type == JsonValue::Type::Null) {
      out.reset();
      return {};
    }
    return read_json_value(v, out.emplace());
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out = v;
    return {};
  } else if constexpr (IsTextMap<T>::value) {
    if (v.type != JsonValue::Type::Object) return failure(invalid_type(v, "a map"));
    out.clear();
    for (size_t m = 0; m < v.keys.size(); ++m) {
      typename T::mapped_type item{};
      TextResult<void> r = read_json_value(v.items[m], item);
      if (!r) return r;
      out.insert_or_assign(v.keys[m], std::move(item));
    }
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (v.type != JsonValue::Type::Array) return failure(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
      TextResult<void> r = read_json_value(item, out.emplace_back());
      if (!r) return r;
    }
    return {};
  } else if constexpr (IsFixedArray<T>::value) {
    constexpr size_t kLength = std::tuple_size_v<T>;
    if (v.type != JsonValue::Type::Array) {
      return failure(invalid_type(v, fixed_array_expected<kLength>()));
    }
    if (v.items.size() != kLength) {
      return failure(invalid_length(v.items.size(), fixed_array_expected<kLength>()));
    }
    for (size_t i = 0; i < kLength; ++i) {
      TextResult<void> r = read_json_value(v.items[i], out[i]);
      if (!r) return r;
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, uint8_t>) {
    uint64_t n = 0;
    TextResult<void> r = read_unsigned(v, std::numeric_limits<T>::max(), unsigned_name<T>(), n);
    if (r) out = static_cast<T>(n);
    return r;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return read_signed(v, out);
  } else if constexpr (EnumType<T>) {
    TextResult<size_t> index = read_variant(v, EnumNames<T>::name, EnumNames<T>::values);
    if (!index) return failure(index.error());
    out = static_cast<T>(*index);
    return {};
  } else {
    static_assert(RecordType<T>, "declare the type's Record<T> or EnumNames<T>");
    return read_record(v, out);
  }
}

// The value of `v` as a T.
template <class T>
TextResult<T> read_json_value(const JsonValue& v) {
  T out{};
  TextResult<void> r = read_json_value(v, out);
  if (!r) return failure(r.error());
  return out;
}

// Parses `text` and reads it as a T; the failure is the parser's message or the complaint.
template <class T>
TextResult<T> read_json_text(std::string_view text) {
  TextResult<JsonValue> parsed = parse_json(text);
  if (!parsed) return failure(parsed.error());
  return read_json_value<T>(*parsed);
}

// A parsed value written back compactly: members in their order (repeats kept), numbers as
// they were written, strings with the writer's escapes.
void write_parsed_value(JsonWriter& w, const JsonValue& value);

template <class T>
void write_json_value(JsonWriter& w, const T& value) {
  using namespace record_detail;
  if constexpr (IsOptional<T>::value) {
    if (value) {
      write_json_value(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    write_parsed_value(w, value);
  } else if constexpr (IsTextMap<T>::value) {
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(key);
      write_json_value(w, item);
    }
    w.end_object();
  } else if constexpr (IsVector<T>::value || IsFixedArray<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_json_value(w, item);
    w.end_array();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, uint8_t>) {
    w.u64(value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.i64(value);
  } else if constexpr (EnumType<T>) {
    w.string(EnumNames<T>::values[static_cast<size_t>(value)]);
  } else {
    static_assert(RecordType<T>, "declare the type's Record<T> or EnumNames<T>");
    write_record(w, value);
  }
}

namespace record_detail {

template <RecordType T>
void write_record(JsonWriter& w, const T& value) {
  w.begin_object();
  each_field<T>([&](size_t, const auto& f) {
    w.key(f.key);
    write_json_value(w, value.*f.member);
    return true;
  });
  w.end_object();
}

}  // namespace record_detail

// `v` with the members of every object in ascending byte order of their keys (of a key given
// twice, the last value, as a map reads it); numbers exactly as they were written.
void write_sorted_json(JsonWriter& w, const JsonValue& v);

// Throws std::bad_alloc when the writer could not grow its buffer.
std::string finish_json_text(const JsonWriter& w, const ByteBuffer& buffer);

// `value` as compact JSON text.
template <class T>
std::string to_json_text(const T& value) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  write_json_value(w, value);
  return finish_json_text(w, buffer);
}

}  // namespace mv::shell
