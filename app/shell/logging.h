// The process-wide logger: every accepted record becomes one line on standard output and in
// "<product>.log" in the per-user log folder. A file that would pass 1,000,000 bytes is set
// aside under a name with its UTC time, and only the two newest set-aside files are kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "util/unique_fd.h"
#include "webview/plugin_host.h"
#include "webview/text_result.h"

namespace mv::shell {

enum class LogLevel : uint8_t { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);

// The application's own records.
inline constexpr std::string_view kAppLogTarget = "morvast";
// The self-update component logs under this target or "lw_updater::<part>"; its records are
// kept from Debug up, all others from Info up.
inline constexpr std::string_view kUpdaterLogTarget = "lw_updater";

inline constexpr uint64_t kLogFileLimit = 1'000'000;
inline constexpr size_t kKeptSetAsideLogs = 2;

bool log_accepts(std::string_view target, LogLevel level);

// Where log lines take their time from; tests inject their own.
class LogClock {
 public:
  virtual ~LogClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};
std::shared_ptr<const LogClock> system_log_clock();

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" and a line feed, in UTC.
std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view target,
                            LogLevel level, std::string_view message);

// The live log file "<stem>.log" in `folder` and its set-aside files "<stem>_<time>.log".
// Not thread-safe: the logger calls it under its one lock.
class LogFile {
 public:
  // Creates the folder with its missing parents, opens the live file for appending, sets it
  // aside when it already holds the limit, and deletes the oldest set-aside files beyond two.
  // Fails with the reason when any of this fails.
  static webview::TextResult<std::unique_ptr<LogFile>> open(std::string folder, std::string stem,
                                                            std::shared_ptr<const LogClock> clock);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one whole line, setting the file aside first when it is not empty and the line
  // would take it past the limit. A file error drops the line from the file only; the next
  // line tries the file again.
  void append(std::string_view line);

 private:
  LogFile(std::string folder, std::string stem, std::shared_ptr<const LogClock> clock);
  // Opens the live file, refusing anything but a regular file or a character device; on
  // failure `reason` (when given) says why.
  bool open_live(std::string* reason = nullptr);
  // The same for setting the live file aside and opening a new one.
  bool set_aside(std::string* reason = nullptr);
  void prune(size_t keep);

  std::string folder_;
  std::string stem_;
  std::string live_path_;
  std::shared_ptr<const LogClock> clock_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  bool device_ = false;  // the live name leads to a character device: no size, no setting aside
};

struct LoggerOptions {
  std::string folder;
  std::string stem;  // the file is "<stem>.log"
  std::shared_ptr<const LogClock> clock = system_log_clock();
  FILE* console = stdout;  // null: no console output
};

// Installs the process-wide logger, replacing one installed before. Fails as LogFile::open.
webview::TextResult<void> install_logger(LoggerOptions options);

// Logs through the installed logger; dropped when none is installed or the level is below
// the target's.
void log(std::string_view target, LogLevel level, std::string_view message);

// The logging plug-in's set-up: the logger in the log folder of the context's identifier,
// the file named after its product name.
webview::TextResult<void> set_up_logging(webview::PluginEnv& env);

}  // namespace mv::shell
