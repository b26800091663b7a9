// The engine's one reader of JSON text: requests, side files and history files are all read
// with the same rules. A document is read once, front to back; objects are read field by
// field from a table that a record declares once:
//
//   json::Reader reader;
//   MV_TRY(reader.read(text, [&](json::Value& root) {
//     return json::read_fields(root, {
//         json::field("offset", q.offset, json::kRequired),
//         json::field("sort", q.sort, kGroupSortNames),
//         json::field("filters", q.filters, read_filters),
//     });
//   }));
//
// Rules: keys in any order; a key the table does not name is skipped with its value, whatever
// that value is (checked for well-formedness, without recursion); any key given twice is
// DuplicateField; a required key that is missing is MissingField, any other keeps its default;
// integers are exact (never through a double); enumerations take their names, case-sensitively;
// only whitespace may follow the document.
//
// Codes: SyntaxError (not JSON, or more after the document), UnexpectedEndOfInput (the text
// ends early), InvalidUtf8, UnexpectedToken (a value of the wrong JSON type, null included),
// Overflow (an integer outside its field's range, a negative one for an unsigned field),
// InvalidNumber (a fraction or exponent where none is accepted, a number that is not whole),
// InvalidEnumTag, DuplicateField, MissingField, DepthTooLarge, OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace mv::json {

// Forms a request may use beyond strict JSON, chosen per engine entry.
struct ReadOptions {
  // Integer fields also take a whole number written with a fraction or an exponent (20.0,
  // 2e1) and a string holding a number ("20").
  bool lenient_integers = false;
  // Enumerated fields also take the index of a name in their table, as a number or a string.
  bool enum_numbers = false;
  // String fields also take an array of byte values 0..255 (how a path that is not UTF-8 is
  // written to a side file).
  bool byte_array_strings = false;
};

// Nesting deeper than this, counted from where skipping starts, is refused with
// DepthTooLarge: the skipper keeps one small frame per open level on the heap, and no real
// document comes near it.
inline constexpr size_t kMaxSkipDepth = size_t{1} << 20;

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A non-owning reference to a callable; valid only while the callable lives.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::add_pointer_t<F>>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

class Reader;

// One value of the document being read. Every value is read once, in document order: a getter
// consumes it, and a value left unread when its handler returns is skipped by the reader.
// Views handed out point into the Reader and stay valid until its next read() or its end.
class Value {
 public:
  // The value's JSON type; does not consume it.
  Result<Kind> kind();
  // True (and consumed) when the value is null.
  Result<bool> is_null();

  Error get(bool& out);
  Error get(uint8_t& out);
  Error get(uint16_t& out);
  Error get(uint32_t& out);
  Error get(uint64_t& out);
  Error get(int64_t& out);
  // The string's bytes with JSON escapes resolved.
  Error get(std::string_view& out);
  // The index of the value's name in `names` (exact bytes).
  Error get_enum(uint32_t& index, std::span<const std::string_view> names);

  // Calls `fn` for each element in order; stops at its first error.
  Error for_each_element(FunctionRef<Error(Value&)> fn);
  // Calls `fn` for each key and value in document order, repeated keys included; stops at its
  // first error. Records use read_fields, which adds the duplicate and missing-key rules.
  Error for_each_field(FunctionRef<Error(std::string_view key, Value&)> fn);
  // Consumes the value, checking that it is well-formed, without recursion.
  Error skip();

  Reader& reader() { return *reader_; }

  static constexpr size_t kStorageBytes = 24;

 private:
  friend class Reader;
  friend struct ValueAccess;
  Value() = default;

  alignas(8) unsigned char impl_[kStorageBytes];  // the parser's value cursor
  Reader* reader_ = nullptr;
  bool consumed_ = false;
};

enum Presence : bool { kOptional = false, kRequired = true };

// One key of a record: how its value is read into the caller's variable.
struct Field {
  std::string_view key;
  Error (*read)(Value& value, const Field& self) = nullptr;
  void* target = nullptr;
  void (*custom)() = nullptr;                 // a record reader, see field(key, target, fn)
  std::span<const std::string_view> names{};  // an enumeration's names, in index order
  Presence presence = kOptional;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Reads into `out` with `read(value, out)`; when `out` is a std::optional, null empties it and
// anything else is read into its value.
template <class T, class F>
Error read_nullable(Value& v, T& out, F&& read) {
  if constexpr (IsOptional<T>::value) {
    MV_TRY_ASSIGN(bool null, v.is_null());
    if (null) {
      out.reset();
      return Error::None;
    }
    return read(v, out.emplace());
  } else {
    return read(v, out);
  }
}

// Reads a value into any supported target: bool, the integer types above, std::string_view,
// std::optional of one of them (null leaves it empty) and std::vector of one of them.
template <class T>
Error read_into(Value& v, T& out) {
  if constexpr (IsOptional<T>::value) {
    return read_nullable(v, out, [](Value& x, auto& inner) { return read_into(x, inner); });
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    return v.for_each_element([&](Value& e) { return read_into(e, out.emplace_back()); });
  } else {
    return v.get(out);
  }
}

template <class T>
Error read_plain(Value& v, const Field& f) {
  return read_into(v, *static_cast<T*>(f.target));
}

template <class E>
Error read_enum(Value& v, const Field& f) {
  return read_nullable(v, *static_cast<E*>(f.target), [&](Value& x, auto& out) {
    uint32_t index = 0;
    MV_TRY(x.get_enum(index, f.names));
    out = static_cast<std::remove_reference_t<decltype(out)>>(index);
    return Error::None;
  });
}

template <class T, class Target>
Error read_custom(Value& v, const Field& f) {
  return read_nullable(v, *static_cast<Target*>(f.target),
                       reinterpret_cast<Error (*)(Value&, T&)>(f.custom));
}

}  // namespace detail

// A key read into `target` (a type detail::read_into supports).
template <class T>
Field field(std::string_view key, T& target, Presence presence = kOptional) {
  return Field{key, &detail::read_plain<T>, &target, nullptr, {}, presence};
}

// An enumerated key: `target` (an enum or integer type, or std::optional of one) takes the
// index of the name in `names`. `names` must outlive the read.
template <class E>
Field field(std::string_view key, E& target, std::span<const std::string_view> names,
            Presence presence = kOptional) {
  return Field{key, &detail::read_enum<E>, &target, nullptr, names, presence};
}

// A key read by a record reader of its own, such as a nested object's; with a std::optional
// target, null leaves it empty and anything else is read into it.
template <class T, class Target>
Field field(std::string_view key, Target& target, Error (*read)(Value&, T&),
            Presence presence = kOptional) {
  return Field{key,     &detail::read_custom<T, Target>,
               &target, reinterpret_cast<void (*)()>(read),
               {},      presence};
}

// Reads an object by the table `fields` (at most 64 keys). Anything but an object (null
// included) is UnexpectedToken.
Error read_fields(Value& object, std::initializer_list<Field> fields);

// Reads whole documents, one at a time (not shared between threads). Keep one per handle or
// call: it reuses its buffers.
class Reader {
 public:
  explicit Reader(ReadOptions options = {});
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads `text` as one JSON object or array handed to `fn`, then refuses anything but
  // whitespace after it. The text is copied; views handed out point into this Reader and stay
  // valid until the next read() or its end.
  Error read(std::string_view text, FunctionRef<Error(Value& root)> fn);

  // The key of the innermost field the last failed read was reading (the missing or repeated
  // key for MissingField and DuplicateField); empty when the failure was outside any field.
  // Valid until the next read().
  std::string_view fault_field() const { return fault_field_; }

  const ReadOptions& options() const { return options_; }

  struct Impl;  // the parser and the text's copy

 private:
  friend class Value;
  friend struct ValueAccess;
  friend Error read_fields(Value& object, std::initializer_list<Field> fields);

  ReadOptions options_;
  std::unique_ptr<Impl> impl_;
  std::string_view fault_field_;
};

}  // namespace mv::json
