/*
 * Sets the process-wide SIGPIPE disposition, with a once flag against repetition.
 */
#include "updater/signals.h"

#include <signal.h>

#include <mutex>

namespace mv::updater {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace mv::updater
