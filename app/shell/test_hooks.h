// Commands that only test builds answer, so that end-to-end tests can reach what the page
// alone cannot: an event or a channel's messages sent from a worker thread, and the environment
// the program runs in.
#pragma once

#include "webview/command.h"

namespace mv::shell {

// "test_emit_from_worker" {event, payload}: sends the event from a task worker, then answers
// null. "test_page_channel" {channel, count}: sends {"n": 0} to {"n": count - 1} through the
// page channel of that callback id from a task worker, answering what each send reported.
// "test_environment" {name}: the variable's value, or null when absent. False for any other
// name, and for every name outside test builds.
bool dispatch_test_hook(webview::CommandRequest& request);

}  // namespace mv::shell
