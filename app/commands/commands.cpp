#include "commands/commands.h"

#include "commands/delete_progress_commands.h"
#include "commands/progress_commands.h"

namespace mv::commands {

void register_commands(shell::CommandDispatcher& dispatcher) {
  register_progress_commands(dispatcher);
  register_delete_progress_commands(dispatcher);
}

}  // namespace mv::commands
