#include "shell/dispatch.h"

#include "shell/dispatcher.h"
#include "webview/app.h"

namespace mv::shell {

bool dispatch_command(webview::CommandRequest& request) {
  const CommandEnv env{&request.app->state(), &request.app->runtime()};
  return dispatch_command(env, request.name, std::move(request.args),
                          [responder = request.responder](bool ok, std::string text) {
                            if (ok) {
                              responder.json(std::move(text));
                            } else {
                              responder.fail(std::move(text));
                            }
                          });
}

}  // namespace mv::shell
