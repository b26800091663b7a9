/*
 * Collects the command bodies of the separate modules into the one dispatcher that the program
 * uses.
 */
#include "commands/commands.h"

#include "commands/action_commands.h"
#include "commands/browser_commands.h"
#include "commands/delete_commands.h"
#include "commands/delete_progress_commands.h"
#include "commands/desktop_commands.h"
#include "commands/progress_commands.h"
#include "commands/report_commands.h"
#include "commands/results_commands.h"
#include "commands/scan_commands.h"
#include "commands/settings_commands.h"
#include "commands/space_commands.h"
#include "commands/update_commands.h"

namespace mv::commands {

// Each call only adds its module's entries to the table passed in, so a new module needs its
// include above and a call here before the page can reach its commands.
void register_commands(shell::CommandDispatcher& dispatcher) {
  register_progress_commands(dispatcher);
  register_delete_progress_commands(dispatcher);
  register_scan_commands(dispatcher);
  register_space_commands(dispatcher);
  register_report_commands(dispatcher);
  register_results_commands(dispatcher);
  register_delete_commands(dispatcher);
  register_browser_commands(dispatcher);
  register_action_commands(dispatcher);
  register_desktop_commands(dispatcher);
  register_update_commands(dispatcher);
  register_settings_commands(dispatcher);
}

const shell::CommandDispatcher& app_dispatcher() {
  // The table is built on the first call, and the language guarantees that concurrent first
  // callers wait for it. It is const from then on, and every caller shares the same instance.
  static const shell::CommandDispatcher dispatcher = [] {
    shell::CommandDispatcher d;
    register_commands(d);
    return d;
  }();
  return dispatcher;
}

}  // namespace mv::commands
