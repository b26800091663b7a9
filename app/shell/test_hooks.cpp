/*
 * In builds with MORVAST_TEST_HOOKS, matches a request's name against three commands, reads its
 * JSON arguments and answers through the request's responder; in other builds a stub claims no
 * name. Two commands hand their work to the runtime and answer from the spawned task, while the
 * environment lookup answers before returning. A true result means the name was recognised, even
 * when its arguments were refused.
 */
#include "shell/test_hooks.h"

#ifdef MORVAST_TEST_HOOKS
#include <cstdlib>
#include <string>

#include "webview/app.h"
#include "webview/command_args.h"
#include "webview/page_channel.h"
#include "webview/record_reader.h"
#endif

namespace mv::shell {

#ifdef MORVAST_TEST_HOOKS
bool dispatch_test_hook(webview::CommandRequest& r) {
  if (r.name == "test_emit_from_worker") {
    json::Reader reader;
    std::string_view event;
    std::string_view payload;
    webview::TextResult<void> args = webview::read_command_args(
        r, reader, {json::field("event", event, json::kRequired), json::field("payload", payload)});
    if (!args) {
      r.responder.fail(args.error());
      return true;
    }
    // A string_view does not own its text, so the task takes its own string of the event's name
    // and need not rely on the reader or the request outliving this call.
    r.app->runtime().spawn([app = r.app, event = std::string(event), json = to_json_text(payload),
                            responder = r.responder] {
      app->emit(event, json);
      responder.json("null");
    });
    return true;
  }
  if (r.name == "test_page_channel") {
    json::Reader reader;
    uint32_t channel = 0;
    uint32_t count = 0;
    webview::TextResult<void> args = webview::read_command_args(
        r, reader,
        {json::field("channel", channel, json::kRequired), json::field("count", count, json::kRequired)});
    if (!args) {
      r.responder.fail(args.error());
      return true;
    }
    r.app->runtime().spawn([app = r.app, channel, count, responder = r.responder] {
      std::shared_ptr<webview::PageChannel> page = webview::page_channel(*app, channel);
      std::string sent = "[";
      for (uint32_t i = 0; i < count; ++i) {
        bool ok = page->send("{\"n\":" + std::to_string(i) + "}");
        // The comma goes before each result but the first: three sends may give [true,false,true],
        // and a count of 0 leaves the plain [].
        sent += std::string(i ? "," : "") + (ok ? "true" : "false");
      }
      responder.json(sent + "]");
    });
    return true;
  }
  if (r.name == "test_environment") {
    json::Reader reader;
    std::string_view name;
    webview::TextResult<void> args =
        webview::read_command_args(r, reader, {json::field("name", name, json::kRequired)});
    if (!args) {
      r.responder.fail(args.error());
      return true;
    }
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) {
      r.responder.json("null");
      return true;
    }
    r.responder.json(to_json_text(std::string_view(value)));
    return true;
  }
  return false;
}
#else
bool dispatch_test_hook(webview::CommandRequest&) { return false; }
#endif

}  // namespace mv::shell
