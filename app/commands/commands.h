// Every command body the program has, registered with the dispatcher. Each module of this
// folder adds its own bodies; a command whose module is not built yet stays unregistered, so
// the page's call is answered "Command {name} not found".
#pragma once

#include "shell/dispatcher.h"

namespace mv::commands {

void register_commands(shell::CommandDispatcher& dispatcher);

// The program's dispatcher: the table with every body built so far.
const shell::CommandDispatcher& app_dispatcher();

}  // namespace mv::commands
