/*
 * Works out the per-user folders of an application from the environment, with the password
 * database as the last resort for the home folder. The paths are only put together as text;
 * nothing here creates them or checks that they exist.
 */
#include "webview/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mv::webview {
namespace {

TextResult<std::string> xdg_folder(const char* variable, std::string_view fallback,
                                   std::string_view identifier) {
  std::string base;
  const char* value = std::getenv(variable);
  // Only an absolute value counts; an unset, empty or relative one gives way to the home folder.
  // With HOME=/home/user and XDG_CACHE_HOME unset, the identifier "app" yields
  // /home/user/.cache/app.
  if (value && value[0] == '/') {
    base = value;
  } else {
    TextResult<std::string> home = home_folder();
    if (!home) return failure(home.error());
    base = std::move(home).value();
    base += '/';
    base += fallback;
  }
  base += '/';
  base += identifier;
  return base;
}

}  // namespace

TextResult<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report. The 16384 bytes used then can double six
  // times before the loop's bound of 1048576 ends the retries.
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int status;
  // The size hint is only a hint: an entry with long fields needs a bigger buffer.
  while ((status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (size_t{1} << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // A status of 0 with `found` null means that the user has no entry. The folder's text lies
  // inside `buffer`, so it is copied out before returning.
  if (status == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return failure("the home folder is unknown: HOME is not set and the user has no home folder");
}

TextResult<std::string> app_data_folder(std::string_view identifier) {
  return xdg_folder("XDG_DATA_HOME", ".local/share", identifier);
}

TextResult<std::string> app_cache_folder(std::string_view identifier) {
  return xdg_folder("XDG_CACHE_HOME", ".cache", identifier);
}

TextResult<std::string> app_config_folder(std::string_view identifier) {
  return xdg_folder("XDG_CONFIG_HOME", ".config", identifier);
}

TextResult<std::string> app_log_folder(std::string_view identifier) {
  TextResult<std::string> data = app_data_folder(identifier);
  if (!data) return data;
  return std::move(data).value() + "/logs";
}

std::string cache_folder_failure(std::string_view reason) {
  return "Could not find the cache folder: " + std::string(reason);
}

std::string data_folder_failure(std::string_view reason) {
  return "Could not find the data folder: " + std::string(reason);
}

}  // namespace mv::webview
