/*
 * Turns a page request into a dispatcher call: it builds the environment the body runs with and
 * sends the one answer back through the request's responder. The arguments are moved out of the
 * request even when the result is false, so a caller can then still use only its name and
 * responder.
 */
#include "shell/dispatch.h"

#include "shell/updater_host.h"
#include "webview/app.h"

namespace mv::shell {

bool dispatch_command(const CommandDispatcher& commands, webview::CommandRequest& request) {
  // The App is never destroyed, so a sender that keeps a pointer to it stays valid.
  webview::App* app = request.app;
  const CommandEnv env{&app->state(), &app->runtime(),
                       std::make_shared<const EventSender>(
                           [app](std::string event, std::string payload) {
                             app->emit(std::move(event), std::move(payload));
                           }),
                       std::make_shared<ShellUpdaterHost>(*app)};
  // The responder is captured by copy because a task may answer after this call has returned.
  return commands.dispatch(env, request.name, std::move(request.args),
                           [responder = request.responder](bool ok, std::string text) {
                             if (ok) {
                               responder.json(std::move(text));
                             } else {
                               responder.fail(std::move(text));
                             }
                           });
}

}  // namespace mv::shell
