#include "commands/commands.h"

namespace mv::commands {

void register_commands(shell::CommandDispatcher& /*dispatcher*/) {}

}  // namespace mv::commands
