/*
 * Builds the script that gives the page its way to call native code, makes the token that script
 * stamps on calls, and routes each received call to a handler. The token is created first and
 * written into the script text. Routing takes the sender's trust as a ready-made flag and does not
 * look at the token itself.
 */
#include "webview/channel.h"

#include <cstring>

#include <cerrno>

#include <sys/random.h>

#include <cstdint>
#include <cstdio>

namespace mv::webview {
namespace {

// Arguments travel as JSON text inside the message, and undefined ones become "{}". Callback ids
// run from 1 to 0xffffffff and then start at 1 again, so 0 is never handed out. A once-only
// callback is removed before it runs, so a nested call with its id returns false.
constexpr std::string_view kShim = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.@HANDLER@;
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const callbacks = new Map();
  let next = 1;
  const text = (e) =>
    typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e);
  const shim = {
    invoke(cmd, args, options) {
      let body;
      try {
        body = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(text(e));
      }
      if (body === undefined) body = "{}";
      return post({ token, cmd: String(cmd), args: body }).then(
        (answer) => JSON.parse(answer),
        (e) => {
          throw text(e);
        },
      );
    },
    registerCallback(callback, once) {
      const id = next;
      next = next >= 0xffffffff ? 1 : next + 1;
      callbacks.set(id, { callback, once: !!once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, payload) {
      const entry = callbacks.get(id);
      if (!entry) return false;
      if (entry.once) callbacks.delete(id);
      // The answer tells native code the callback is still there, even when it throws.
      try {
        entry.callback(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
      return true;
    },
  };
  Object.defineProperty(window, "__MORVAST__", {
    value: Object.freeze(shim),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing the marker is not
  // expanded again. The marker must not be empty, or the loop may never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace

std::string shim_script(std::string_view token) {
  std::string script(kShim);
  replace_all(script, "@HANDLER@", kMessageHandlerName);
  // The token lands unescaped in a quoted script string, so it must hold no quotes, backslashes or
  // line breaks; hex digits meet this.
  replace_all(script, "@TOKEN@", token);
  return script;
}

ssize_t system_random_fill(void* buffer, size_t length, unsigned flags) {
  return getrandom(buffer, length, flags);
}

TextResult<std::string> new_channel_token(RandomFill fill) {
  uint8_t bytes[16] = {};
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = fill(bytes + have, sizeof bytes - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    // A return of zero sets no errno, so it is reported as EIO instead of a stale value.
    const int error = n < 0 ? errno : EIO;
    if (n < 0 && error == EINTR) continue;
    return failure("could not make the command channel's token: " +
                   std::string(std::strerror(error)) + " (os error " + std::to_string(error) +
                   ")");
  }
  std::string token;
  for (uint8_t b : bytes) {
    char hex[3];
    // Two digits and the terminator fill the array; byte 10 becomes "0a", so 16 bytes always give
    // 32 characters.
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

void route_command(const ChannelRoutes& routes, CommandRequest request, bool trusted_sender) {
  if (is_own_command(request.name)) {
    if (!trusted_sender) {
      request.responder.fail(not_allowed(request.name));
      return;
    }
    // Kept aside because the failure answer still needs both after the request went to the
    // handler.
    Responder responder = request.responder;
    std::string name = request.name;
    if (!routes.own || !routes.own(request)) responder.fail(command_not_found(name));
    return;
  }
  // The grant is checked before the lookup, so an ungranted name is refused the same way whether
  // or not a service has it.
  TextResult<void> granted =
      check_command(routes.acl, request.name,
                    Caller{.local_page = trusted_sender, .window_label = request.window_label});
  if (!granted) {
    request.responder.fail(granted.error());
    return;
  }
  auto it = routes.services.find(request.name);
  if (it == routes.services.end()) {
    request.responder.fail(command_not_found(request.name));
    return;
  }
  it->second(request);
}

}  // namespace mv::webview
