// A value or a failure text, never both. The application layers report failures as the
// sentence the user or the log will read, so the text travels with the result unchanged.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace mv::webview {

struct Failure {
  std::string text;
};

inline Failure failure(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] TextResult {
 public:
  TextResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit
  TextResult(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value.
template <>
class [[nodiscard]] TextResult<void> {
 public:
  TextResult() = default;
  TextResult(Failure f) : error_(std::move(f.text)), failed_(true) {}  // NOLINT: implicit

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace mv::webview
