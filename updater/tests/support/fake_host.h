// An UpdaterHost for tests: every answer is a member the test sets, and log records, events,
// exits and restarts are captured.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "updater/host.h"

namespace mv::updater::test {

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

// The public members are read without a lock, so set them before the code under test starts other
// threads; the mutex covers only what is captured.
class FakeHost : public UpdaterHost {
 public:
  FakeHost();

  std::string identifier_value = "com.larchfieldworks.morvast";
  std::string package_name_value = "morvast-app";
  webview::SemVer version_value{1, 0, 4, "", ""};
  webview::TextResult<std::string> data_folder;  // the sandbox's, by default
  std::optional<std::string> appimage_value;
  // Assign an error here to make executable_path() fail.
  UpdaterResult<std::string> executable = std::string("/usr/bin/morvast");
  std::vector<std::string> arguments{"/usr/bin/morvast"};
  std::optional<BundleKind> bundle;
  // The clock stands still: time moves only when a test assigns a new value.
  DateTime now{1767225600, 0, 0};  // 2026-01-01T00:00:00Z
  bool random_fails = false;
  // A request for four bytes yields 5a 5a 5a 5a, and a second request the same, so values built
  // from them repeat.
  uint8_t random_byte = 0x5a;  // every random byte

  std::string identifier() const override { return identifier_value; }
  std::string package_name() const override { return package_name_value; }
  webview::SemVer version() const override { return version_value; }
  webview::TextResult<std::string> app_data_folder() const override { return data_folder; }
  std::optional<std::string> appimage() const override { return appimage_value; }
  UpdaterResult<std::string> executable_path() const override { return executable; }
  std::vector<std::string> start_arguments() const override { return arguments; }
  std::optional<BundleKind> bundle_kind() const override { return bundle; }
  DateTime now_utc() const override { return now; }
  bool random_bytes(std::span<uint8_t> out) override;
  // Records the code and returns, unlike a real exit, so the calling code runs on and several
  // codes can pile up.
  void exit(int code) override;
  void restart() override;
  void emit_event(std::string event, std::string payload_json) override;
  void log(LogLevel level, std::string_view target, std::string_view message) override;

  // Captured, in order.
  std::vector<LogRecord> records() const;
  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<int> exits() const;
  int restarts() const;

 private:
  // Mutable because the const accessors must lock it too.
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<int> exits_;
  int restarts_ = 0;
};

}  // namespace mv::updater::test
