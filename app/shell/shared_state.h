// The four shared state objects that start-up registers empty and the commands look up by type.
#pragma once

#include <optional>

#include "shell/command_state.h"
#include "updater/update.h"
#include "webview/slot.h"

namespace mv::shell {

// The release the last successful update check offered, until an install takes it out.
struct UpdateState {
  webview::Slot<std::optional<updater::Update>> offered;
};

}  // namespace mv::shell
