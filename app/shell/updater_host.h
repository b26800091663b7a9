// The updater's host in the running program: the application's context, recorded start,
// folders, exit, restart and events, and the shell's log.
#pragma once

#include "updater/host.h"
#include "webview/app.h"

namespace mv::shell {

// The bundle kind this executable was built as (CMake's MORVAST_BUNDLE_KIND); test builds
// take MV_TEST_BUNDLE_KIND in its place when set.
std::optional<updater::BundleKind> built_bundle_kind();

class ShellUpdaterHost : public updater::UpdaterHost {
 public:
  explicit ShellUpdaterHost(webview::App& app) : app_(app) {}

  std::string identifier() const override;
  std::string package_name() const override;
  webview::SemVer version() const override;
  webview::TextResult<std::string> app_data_folder() const override;
  std::optional<std::string> appimage() const override;
  updater::UpdaterResult<std::string> executable_path() const override;
  std::vector<std::string> start_arguments() const override;
  std::optional<updater::BundleKind> bundle_kind() const override;
  updater::DateTime now_utc() const override;
  bool random_bytes(std::span<uint8_t> out) override;
  void exit(int code) override;
  void restart() override;
  void emit_event(std::string event, std::string payload_json) override;
  void log(updater::LogLevel level, std::string_view target, std::string_view message) override;

 private:
  webview::App& app_;
};

}  // namespace mv::shell
