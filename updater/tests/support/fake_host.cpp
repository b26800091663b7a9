/*
 * Implements the calls that record instead of acting. Writers append to a vector or raise a
 * counter under one mutex, and the accessors copy out under the same mutex, so a test may read
 * while other threads still call in.
 */
#include "fake_host.h"

#include <algorithm>

#include "tests/test_support.h"

namespace mv::updater::test {

FakeHost::FakeHost() : data_folder(mv::test::sandbox_dir() + "/data/com.larchfieldworks.morvast") {}

bool FakeHost::random_bytes(std::span<uint8_t> out) {
  // A forced failure returns before the buffer is touched, so its previous contents remain.
  if (random_fails) return false;
  std::fill(out.begin(), out.end(), random_byte);
  return true;
}

void FakeHost::exit(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void FakeHost::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void FakeHost::emit_event(std::string event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::move(event), std::move(payload_json));
}

void FakeHost::log(LogLevel level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  // The views are copied into owned strings, as the caller's text need not outlive the call.
  records_.push_back({level, std::string(target), std::string(message)});
}

std::vector<LogRecord> FakeHost::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::pair<std::string, std::string>> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> FakeHost::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

int FakeHost::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace mv::updater::test
