#include "commands/commands.h"

#include "commands/progress_commands.h"

namespace mv::commands {

void register_commands(shell::CommandDispatcher& dispatcher) {
  register_progress_commands(dispatcher);
  // delete_progress and cancel_delete (delete_progress_commands.h) join when the engine has
  // its delete-job entries; the scan, report and results commands (scan_commands.h,
  // report_commands.h, results_commands.h) when it has its scan runs and queries.
}

}  // namespace mv::commands
