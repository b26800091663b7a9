// The four shared state objects that start-up registers empty and the commands look up by type.
// The release found by the last update check arrives with the update commands.
#pragma once

#include "shell/command_state.h"

namespace mv::shell {

struct UpdateState {};

}  // namespace mv::shell
