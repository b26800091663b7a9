// Starts the blur watcher from its main thread, waits until the monitor has started (it
// writes "monitor.pid" into the fakes' folder given as the argument) and exits: the monitor
// must not outlive it.
#include <unistd.h>

#include <memory>
#include <string>

#include "commands/desktop_commands.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  mv::commands::watch_desktop_blur(
      std::make_shared<const mv::shell::EventSender>([](std::string, std::string) {}));
  const std::string pid_file = std::string(argv[1]) + "/monitor.pid";
  for (int i = 0; i < 1000; ++i) {
    if (::access(pid_file.c_str(), F_OK) == 0) return 0;
    ::usleep(10000);
  }
  return 1;
}
