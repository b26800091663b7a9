// Starting the updated AppImage in place of the running one: its arguments, an environment
// without the old image's mount folder, its working folder, and no inherited descriptors
// beyond the standard three.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/host.h"
#include "webview/text_result.h"

namespace mv::commands {

// The environment of the new process from `environment` ("NAME=value" entries, bytes): a
// variable with at least one ":"-separated part inside `appdir` (APPDIR itself or below it,
// component by component) loses its empty parts and those parts, and goes when none remain;
// every other variable passes byte for byte. LD_PRELOAD is split at white space too and
// LD_LIBRARY_PATH at ";" too, as ld.so splits them, and what remains is joined with ":". The
// old image's mount folder goes away with it, while values such as DISPLAY=":0" must reach the
// new process unchanged.
std::vector<std::string> relaunch_environment(const std::vector<std::string>& environment,
                                              std::string_view appdir);

// "OWD" when it names an existing folder; else the folder holding `appimage`, or "/".
std::string relaunch_folder(const std::optional<std::string>& owd, std::string_view appimage);

// Sets close-on-exec on every descriptor of 3 and above that /proc/self/fd lists.
void close_descriptors_on_exec();

enum class RelaunchOutcome { Started, Restarted, NotStarted };

struct Relaunch {
  RelaunchOutcome outcome;
  std::string error;  // why the new image could not be started
};

// With an AppImage path and "APPDIR": starts the image with the start arguments less the
// first, without waiting, and asks the host to exit with 0; an image that cannot be started is
// logged under `log_target` and reported, and nothing else is tried, since a restart would
// start that same image. Without them: the host's restart.
Relaunch relaunch_after_install(updater::UpdaterHost& host, std::string_view log_target);

}  // namespace mv::commands
