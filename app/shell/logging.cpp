#include "shell/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/removal.h"
#include "webview/app.h"
#include "webview/paths.h"

namespace mv::shell {
namespace {

using webview::failure;
using webview::TextResult;

class SystemClock final : public LogClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

std::tm utc(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string errno_text() { return std::strerror(errno); }

constexpr const char* kNotARegularFile = "not a regular file";

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::Trace;
    case spdlog::level::debug:
      return LogLevel::Debug;
    case spdlog::level::info:
      return LogLevel::Info;
    case spdlog::level::warn:
      return LogLevel::Warn;
    default:
      return LogLevel::Error;
  }
}

bool is_updater_target(std::string_view target) {
  return target.starts_with(kUpdaterLogTarget) &&
         (target.size() == kUpdaterLogTarget.size() ||
          target.substr(kUpdaterLogTarget.size()).starts_with("::"));
}

// The most detailed level that `target` logs.
LogLevel threshold(std::string_view target) {
  return is_updater_target(target) ? LogLevel::Debug : LogLevel::Info;
}

// Writes one line to the console and the file under the sink's lock, so that the size check,
// a setting aside and the append of one record never interleave with another record's.
class LogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogSink(std::unique_ptr<LogFile> file, std::shared_ptr<const LogClock> clock, FILE* console)
      : file_(std::move(file)), clock_(std::move(clock)), console_(console) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_log_line(
        clock_->now(), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    if (console_) {
      // Flushed per record: the console may be a pipe, and a line still buffered at a crash
      // would be lost.
      std::fwrite(line.data(), 1, line.size(), console_);
      std::fflush(console_);
    }
    file_->append(line);
  }
  void flush_() override {
    if (console_) std::fflush(console_);
  }

 private:
  std::unique_ptr<LogFile> file_;
  std::shared_ptr<const LogClock> clock_;
  FILE* console_;
};

// One spdlog logger per target, all writing through the one sink.
class Logger {
 public:
  explicit Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  std::shared_ptr<spdlog::logger> for_target(std::string_view target) {
    std::lock_guard lock(mutex_);
    auto [it, added] = loggers_.try_emplace(std::string(target));
    if (added) {
      it->second = std::make_shared<spdlog::logger>(it->first, sink_);
      it->second->set_level(to_spdlog(threshold(target)));
    }
    return it->second;
  }

 private:
  std::shared_ptr<LogSink> sink_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers_;
};

std::mutex g_logger_mutex;
std::shared_ptr<Logger> g_logger;  // guarded by g_logger_mutex

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "INFO";
}

bool log_accepts(std::string_view target, LogLevel level) {
  return level <= threshold(target);
}

std::shared_ptr<const LogClock> system_log_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::string format_log_line(std::chrono::system_clock::time_point time, std::string_view target,
                            LogLevel level, std::string_view message) {
  std::tm tm = utc(time);
  char stamp[80];  // room for any int the format could meet
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(std::strlen(stamp) + target.size() + message.size() + 12);
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

LogFile::LogFile(std::string folder, std::string stem, std::shared_ptr<const LogClock> clock)
    : folder_(std::move(folder)),
      stem_(std::move(stem)),
      live_path_(folder_ + "/" + stem_ + ".log"),
      clock_(std::move(clock)) {}

TextResult<std::unique_ptr<LogFile>> LogFile::open(std::string folder, std::string stem,
                                                   std::shared_ptr<const LogClock> clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // mode 0777 before the umask
  if (ec) return failure("cannot create the log folder " + folder + ": " + ec.message());
  std::unique_ptr<LogFile> file(new LogFile(std::move(folder), std::move(stem), std::move(clock)));
  if (std::string reason; !file->open_live(&reason)) {
    return failure("cannot open the log file " + file->live_path_ + ": " + reason);
  }
  if (std::string reason;
      !file->device_ && file->size_ >= kLogFileLimit && !file->set_aside(&reason)) {
    return failure("cannot set aside the log file " + file->live_path_ + ": " + reason);
  }
  file->prune(kKeptSetAsideLogs);
  return file;
}

bool LogFile::open_live(std::string* reason) {
  fd_.reset();
  // Non-blocking, so that a FIFO put in the log's place fails here instead of holding start-up
  // until a reader comes; links are followed, so a log linked to a file elsewhere still works.
  // A terminal in its place must not become the process's controlling terminal.
  UniqueFd fd(::open(live_path_.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  auto fail = [reason](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  if (!fd.valid()) {
    const int error = errno;
    // ENXIO: a FIFO without a reader or a socket, refused as such; or a character device whose
    // device is missing, which keeps the system's text.
    struct stat st {};
    const bool device = ::stat(live_path_.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    return fail(error == ENXIO && !device ? kNotARegularFile : std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
  // A log linked to /dev/null or a terminal is a common way to silence or watch it; a FIFO,
  // a socket or a disk's block device is not, and a write to one could hang or do harm.
  const bool device = S_ISCHR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !device) return fail(kNotARegularFile);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(errno_text());
  }
  fd_ = std::move(fd);
  device_ = device;
  size_ = device ? 0 : static_cast<uint64_t>(st.st_size);
  return true;
}

void LogFile::append(std::string_view line) {
  if (!fd_.valid() && !open_live()) return;
  // A device has no size to keep down: setting it aside would only rename the link to it.
  if (!device_ && size_ > 0 && size_ + line.size() > kLogFileLimit && !set_aside()) return;
  while (!line.empty()) {
    ssize_t n = ::write(fd_.get(), line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Reopened, and its size read again, by the next line.
      fd_.reset();
      return;
    }
    size_ += static_cast<uint64_t>(n);
    line.remove_prefix(static_cast<size_t>(n));
  }
}

bool LogFile::set_aside(std::string* reason) {
  auto fail = [reason] {
    if (reason) *reason = errno_text();
    return false;
  };
  fd_.reset();
  // Room for the file about to be set aside.
  prune(kKeptSetAsideLogs - 1);
  std::tm tm = utc(clock_->now());
  char stamp[80];  // room for any int the format could meet
  std::snprintf(stamp, sizeof stamp, "_%04d-%02d-%02d_%02d-%02d-%02d.log", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string aside = folder_ + "/" + stem_ + stamp;
  struct stat st {};
  // A second setting aside within the same second keeps the first file as ".bak".
  if (::lstat(aside.c_str(), &st) == 0 &&
      remove_rename(aside.c_str(), (aside + ".bak").c_str()) != 0) {
    return fail();
  }
  // Should the rename fail, the full live file stays; the next line reopens it and tries again.
  if (remove_rename(live_path_.c_str(), aside.c_str()) != 0) return fail();
  return open_live(reason);
}

void LogFile::prune(size_t keep) {
  std::vector<std::string> ages;
  std::string prefix = stem_ + "_";
  if (UniqueDir dir(::opendir(folder_.c_str())); dir.get()) {
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name.size() >= prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log")) {
        ages.emplace_back(name.substr(prefix.size(), name.size() - prefix.size() - 4));
      }
    }
  }
  if (ages.size() <= keep) return;
  // The time in the name orders the files: byte order is time order.
  std::sort(ages.begin(), ages.end());
  for (size_t i = 0; i + keep < ages.size(); ++i) {
    // A file that cannot be deleted now is tried again at the next setting aside.
    remove_unlink((folder_ + "/" + prefix + ages[i] + ".log").c_str());
  }
}

TextResult<void> install_logger(LoggerOptions options) {
  TextResult<std::unique_ptr<LogFile>> file =
      LogFile::open(std::move(options.folder), std::move(options.stem), options.clock);
  if (!file) return failure(file.error());
  auto sink = std::make_shared<LogSink>(std::move(file).value(), options.clock, options.console);
  auto logger = std::make_shared<Logger>(std::move(sink));
  spdlog::set_default_logger(logger->for_target(kAppLogTarget));
  std::lock_guard lock(g_logger_mutex);
  g_logger = std::move(logger);
  return {};
}

void log(std::string_view target, LogLevel level, std::string_view message) {
  if (!log_accepts(target, level)) return;
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(g_logger_mutex);
    logger = g_logger;
  }
  if (!logger) return;
  logger->for_target(target)->log(to_spdlog(level),
                                  spdlog::string_view_t(message.data(), message.size()));
}

TextResult<void> set_up_logging(webview::PluginEnv& env) {
  TextResult<std::string> folder = webview::app_log_folder(env.context.identifier);
  if (!folder) return failure(folder.error());
  LoggerOptions options;
  options.folder = std::move(folder).value();
  options.stem = env.context.product_name;
  webview::TextResult<void> installed = install_logger(std::move(options));
  if (installed && env.app) {
    env.app->set_error_log([](std::string_view message) {
      log(kAppLogTarget, LogLevel::Error, message);
    });
  }
  return installed;
}

}  // namespace mv::shell
