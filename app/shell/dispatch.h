// The handler of the application's own commands. It takes every call whose name has no
// service prefix; a name it does not know is left to the channel, which answers
// "Command {name} not found".
#pragma once

#include "shell/dispatcher.h"
#include "webview/command.h"

namespace mv::shell {

// Takes the request and answers it with `commands` (at once or from a task) when it knows the
// name; false otherwise.
bool dispatch_command(const CommandDispatcher& commands, webview::CommandRequest& request);

}  // namespace mv::shell
