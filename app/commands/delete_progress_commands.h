// The progress and cancel commands of the one delete or trash job, answered at once on the
// thread that delivers them. They take only DeleteState's slot, never the open results that
// the job holds for its whole run, and answer as if no job ran when the slot is broken.
#pragma once

#include "shell/dispatcher.h"

namespace mv::commands {

void register_delete_progress_commands(shell::CommandDispatcher& dispatcher);

}  // namespace mv::commands
