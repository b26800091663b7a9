// A value or one engine error code, never both.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "util/error_codes.h"

namespace mv {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(error) { assert(error != Error::None); }  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  Error error() const { return ok() ? Error::None : std::get<Error>(v_); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace mv

// Returns the error of a call that yields an Error, when it is not None.
#define MV_TRY(expr)                                   \
  do {                                                 \
    if (::mv::Error mv_try_e_ = (expr); mv_try_e_ != ::mv::Error::None) \
      return mv_try_e_;                                \
  } while (0)

#define MV_CONCAT_INNER(a, b) a##b
#define MV_CONCAT(a, b) MV_CONCAT_INNER(a, b)

// Declares `decl` from a Result, or returns its error.
#define MV_TRY_ASSIGN(decl, expr) MV_TRY_ASSIGN_IMPL(MV_CONCAT(mv_try_r_, __LINE__), decl, expr)
#define MV_TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) return tmp.error();        \
  decl = std::move(tmp).value()
