// Puts the program together: the shell runs the window, and every command body the program
// has answers the page.
#include "commands/commands.h"
#include "shell/start.h"

int main(int argc, char** argv) {
  mv::shell::program_entry(argc, argv, mv::webview::embedded_ui_assets(),
                           mv::commands::app_dispatcher());
}
