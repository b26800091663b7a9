// The updater's seam to the desktop framework: identity, folders, the recorded start, the
// bundle kind, the clock and random source, exit and restart, events and log records. The
// program's host sits over the running application; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/error.h"
#include "updater/rfc3339.h"
#include "webview/semver.h"
#include "webview/text_result.h"

namespace mv::updater {

// Log targets: the shell keeps every record under kUpdaterLogTarget from Debug up.
constexpr std::string_view kUpdaterLogTarget = "lw_updater";
constexpr std::string_view kUpdaterTarget = "lw_updater::updater";
constexpr std::string_view kSidecarTarget = "lw_updater::sidecar";
constexpr std::string_view kInstallTarget = "lw_updater::install";

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// The kind of package the running program was shipped in.
enum class BundleKind { Deb, Rpm, AppImage, Msi, Nsis };

// "deb", "rpm", "appimage", "msi", "nsis" or "" to their kind, or nothing for any other text.
std::optional<std::optional<BundleKind>> parse_bundle_kind(std::string_view text);

class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;

  // The application context's identifier, package name ("morvast-app") and version.
  virtual std::string identifier() const = 0;
  virtual std::string package_name() const = 0;
  virtual webview::SemVer version() const = 0;
  // The per-user data folder of the application, or why it cannot be resolved.
  virtual webview::TextResult<std::string> app_data_folder() const = 0;
  // "APPIMAGE" as recorded at start.
  virtual std::optional<std::string> appimage() const = 0;
  // The running executable as resolved at start, or the I/O error of resolving it.
  virtual UpdaterResult<std::string> executable_path() const = 0;
  virtual std::vector<std::string> start_arguments() const = 0;
  virtual std::optional<BundleKind> bundle_kind() const = 0;
  virtual DateTime now_utc() const = 0;
  // Fills `out` from the system's random source; false when it fails.
  virtual bool random_bytes(std::span<uint8_t> out) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual void emit_event(std::string event, std::string payload_json) = 0;
  virtual void log(LogLevel level, std::string_view target, std::string_view message) = 0;
};

}  // namespace mv::updater
