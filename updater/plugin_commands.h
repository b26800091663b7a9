// The updater plug-in's own commands, "lw-updater.check", "download", "install" and
// "download_and_install": a page checks for a release, downloads it with progress messages and
// installs it, keeping the release and the bytes between calls as resources of its web view.
// The program registers them but grants them to no window; it updates through its own commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "updater/error.h"
#include "updater/host.h"
#include "updater/update.h"
#include "webview/command.h"
#include "webview/page_channel.h"
#include "webview/resources.h"
#include "webview/runtime.h"
#include "webview/state.h"

namespace mv::webview {
class App;
}

namespace mv::updater {

inline constexpr std::string_view kUpdaterPluginName = "lw-updater";

// What the commands work with: the running application's parts in the program, doubles in
// tests. Everything here outlives every task the commands start.
struct PluginCommandEnv {
  std::shared_ptr<UpdaterHost> host;
  webview::StateRegistry* state = nullptr;
  webview::TaskRuntime* runtime = nullptr;
  webview::ResourceTable* resources = nullptr;
  // The page's channel behind the callback id an `onEvent` argument names.
  std::function<std::shared_ptr<webview::PageChannel>(uint32_t callback)> open_channel;
};

// The environment of the application's one web view.
std::shared_ptr<const PluginCommandEnv> plugin_command_env(webview::App& app,
                                                           std::shared_ptr<UpdaterHost> host);

// Starts one of the four commands as its own task, which answers through the request's
// responder, and returns true; any other name is left unanswered (false).
bool updater_invoke_handler(const std::shared_ptr<const PluginCommandEnv>& env,
                            webview::CommandRequest& request);

// Enters the four commands in the service table as "lw-updater.{name}".
void register_updater_commands(webview::ServiceTable& services,
                               std::shared_ptr<const PluginCommandEnv> env);

// The release's publication time as RFC 3339 text, nothing when the manifest gave none;
// DateFormatFailed for a time that has no RFC 3339 form (a year beyond 0000..9999).
UpdaterResult<std::optional<std::string>> publication_date_text(const Update& update);

// The answer of `check` for an offered release kept under `rid`: compact JSON, the keys and
// those of "lw" in their fixed order, "rawJson" the manifest as received.
std::string check_metadata_json(uint32_t rid, const Update& update,
                                const std::optional<std::string>& date);

}  // namespace mv::updater
