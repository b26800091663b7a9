#include "shell/updater_host.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "shell/logging.h"
#include "updater/log_text.h"
#include "webview/paths.h"

#ifndef MORVAST_BUNDLE_KIND
#define MORVAST_BUNDLE_KIND ""
#endif

namespace mv::shell {

static_assert(static_cast<int>(updater::LogLevel::Trace) == static_cast<int>(LogLevel::Trace));

std::optional<updater::BundleKind> built_bundle_kind() {
#ifdef MORVAST_TEST_HOOKS
  if (const char* kind = std::getenv("MV_TEST_BUNDLE_KIND"); kind != nullptr) {
    if (auto parsed = updater::parse_bundle_kind(kind)) return *parsed;
    return std::nullopt;
  }
#endif
  // CMake accepts only the known names, so this always parses.
  auto parsed = updater::parse_bundle_kind(MORVAST_BUNDLE_KIND);
  return parsed ? *parsed : std::nullopt;
}

std::string ShellUpdaterHost::identifier() const { return app_.context().identifier; }

std::string ShellUpdaterHost::package_name() const { return app_.context().package.package_name; }

webview::SemVer ShellUpdaterHost::version() const { return app_.context().package.version; }

webview::TextResult<std::string> ShellUpdaterHost::app_data_folder() const {
  return webview::app_data_folder(app_.context().identifier);
}

std::optional<std::string> ShellUpdaterHost::appimage() const {
  return app_.start_record().appimage;
}

updater::UpdaterResult<std::string> ShellUpdaterHost::executable_path() const {
  const webview::StartRecord& start = app_.start_record();
  if (start.executable) return *start.executable;
  return updater::UpdaterError::io_failure(updater::IoError::from_errno(start.executable_error));
}

std::vector<std::string> ShellUpdaterHost::start_arguments() const {
  return app_.start_record().args;
}

std::optional<updater::BundleKind> ShellUpdaterHost::bundle_kind() const {
  return built_bundle_kind();
}

updater::DateTime ShellUpdaterHost::now_utc() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec), 0};
}

bool ShellUpdaterHost::random_bytes(std::span<uint8_t> out) {
  size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = getrandom(out.data() + have, out.size() - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void ShellUpdaterHost::exit(int code) { app_.exit(code); }

void ShellUpdaterHost::restart() { app_.restart(); }

void ShellUpdaterHost::emit_event(std::string event, std::string payload_json) {
  app_.emit(std::move(event), std::move(payload_json));
}

void ShellUpdaterHost::log(updater::LogLevel level, std::string_view target,
                           std::string_view message) {
  // The two level lists name the same five levels in the same order.
  const auto shell_level = static_cast<LogLevel>(level);
  // A record left out is not escaped either: the updater logs whole responses at Debug.
  if (!log_accepts(target, shell_level)) return;
  // The updater's records carry text from outside: a manifest's version and notes, URLs,
  // error messages of the server's making; the updater bounds its quotes by this escaping.
  shell::log(target, shell_level, updater::escaped_for_log(message));
}

}  // namespace mv::shell
