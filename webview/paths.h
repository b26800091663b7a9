// The per-user folders of the application: data, cache, configuration and logs, named after the application
// identifier under the XDG base folders. Resolution only: nothing is created here.
#pragma once

#include <string>
#include <string_view>

#include "webview/text_result.h"

namespace mv::webview {

// The user's home folder: HOME when it is set and not empty, else the password database's
// entry for the real user. Fails when neither gives a folder.
TextResult<std::string> home_folder();

// XDG_DATA_HOME when it holds an absolute path, else ".local/share" in the home folder; the
// identifier is appended. A relative XDG value is ignored, as the XDG rules ask.
TextResult<std::string> app_data_folder(std::string_view identifier);
// The same under XDG_CACHE_HOME, else ".cache" in the home folder.
TextResult<std::string> app_cache_folder(std::string_view identifier);
// The same under XDG_CONFIG_HOME, else ".config" in the home folder.
TextResult<std::string> app_config_folder(std::string_view identifier);
// "logs" in the data folder.
TextResult<std::string> app_log_folder(std::string_view identifier);

// The sentences that commands answer when a folder cannot be resolved.
std::string cache_folder_failure(std::string_view reason);
std::string data_folder_failure(std::string_view reason);

}  // namespace mv::webview
