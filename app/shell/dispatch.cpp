#include "shell/dispatch.h"

namespace mv::shell {

bool dispatch_command(webview::CommandRequest& /*request*/) {
  // No command of the application's own is registered yet; each arrives with its module.
  return false;
}

}  // namespace mv::shell
