// The command channel between the page and native code. The page reaches native code only
// through the shim that the web view injects into its top frame before any page script runs;
// the shim posts each call to one script message handler and gets a promise per call back.
#pragma once

#include "webview/text_result.h"

#include <sys/types.h>

#include <string>
#include <string_view>

#include "webview/acl.h"
#include "webview/command.h"

namespace mv::webview {

inline constexpr std::string_view kMessageHandlerName = "morvast";

// The shim that defines the frozen `window.__MORVAST__` (invoke, registerCallback,
// unregisterCallback, runCallback). It stamps every call with `token`, which lives only in
// the shim's closure, so a message that lacks it did not come through the top frame's shim.
std::string shim_script(std::string_view token);

// Where the token's randomness comes from: getrandom(2) in the program, a stand-in in tests.
using RandomFill = ssize_t (*)(void* buffer, size_t length, unsigned flags);
ssize_t system_random_fill(void* buffer, size_t length, unsigned flags);

// A new random token for shim_script. Interrupted reads are retried; any other failure of the
// random source is the failure, with the system's text (a window without a secret token could
// not tell its own page's calls from a frame's).
TextResult<std::string> new_channel_token(RandomFill fill = system_random_fill);

struct ChannelRoutes {
  const ResolvedAcl& acl;
  const ServiceTable& services;
  const CommandHandler& own;
};

// Hands one call to its command and makes sure it is answered:
// - an own command from a trusted sender (the top frame of a page of the application's origin)
//   goes to `own`; a name it does not know fails with "Command {} not found";
// - an own command from any other sender fails with "Command {} not allowed by ACL";
// - a service command must be granted to the window for the sender (trusted means a local
//   page), else it fails with the same text; a granted command without an implementation
//   fails with "Command {} not found".
void route_command(const ChannelRoutes& routes, CommandRequest request, bool trusted_sender);

}  // namespace mv::webview
