/*
 * Hands the command line and embedded interface files to start-up.
 */
#include "shell/start.h"

int main(int argc, char** argv) {
  mv::shell::program_entry(argc, argv, mv::webview::embedded_ui_assets());
}
