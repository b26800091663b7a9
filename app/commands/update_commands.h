// The update module: `update_check` asks the update server for a release and keeps what it
// offers in UpdateState; `update_install` takes it out, downloads it with "update-progress"
// events, verifies and installs it, and starts the new version.
#pragma once

#include <string_view>

#include "shell/dispatcher.h"

namespace mv::commands {

// The application's own records of updating, kept from Info up.
inline constexpr std::string_view kUpdateLogTarget = "morvast::update";

// Registers the task commands `update_check` and `update_install`.
void register_update_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
