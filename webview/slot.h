// A mutex-guarded value that an internal failure breaks for good. When code holding the lock
// leaves by an exception, the value may be half-changed; every later user is then refused and
// answers with a text of its own choosing (a command asks the user to restart, a progress
// query answers as if nothing were running).
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "webview/text_result.h"

namespace mv::webview {

template <class T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(T value) : value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Holds the lock; marks the slot broken when it is released by an exception's unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_ && std::uncaught_exceptions() > exceptions_at_lock_) slot_->broken_ = true;
    }

    T& operator*() const { return slot_->value_; }
    T* operator->() const { return &slot_->value_; }

   private:
    friend class Slot;
    Guard(Slot& slot, std::unique_lock<std::mutex> lock)
        : slot_(&slot), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // Waits for the lock. Empty when the slot is broken; the lock is then not held.
  std::optional<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (broken_) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  // As lock(), with the caller's text as the failure of a broken slot. The text is copied only
  // then, so a lock that succeeds allocates nothing.
  TextResult<Guard> lock_or(std::string_view broken_text) {
    std::optional<Guard> guard = lock();
    if (!guard) return failure(std::string(broken_text));
    return std::move(*guard);
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace mv::webview
