// Routing of the page's calls: own commands, service commands, the permission table, the
// sender check and the argument texts.
#include "webview/channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <optional>
#include <string>
#include <vector>

#include "shell/permissions.h"
#include "webview/command_args.h"
#include "webview_test_support.h"

namespace {

using mv::webview::CommandRequest;
using mv::webview::Responder;

// With ok false, text is the error message; otherwise it is the JSON of the result.
struct Answer {
  bool ok;
  std::string text;
};

// Sends one call through route_command and runs the main loop until it is answered.
struct Channel {
  mv::webview::ResolvedAcl acl = mv::shell::resolve_window_permissions().value();
  mv::webview::ServiceTable services;
  std::vector<std::string> own_seen;
  // The handler holds a pointer to this very object, so a Channel must not be copied or moved.
  // Returning false says the name is not one of its own, which the page sees as "not found".
  mv::webview::CommandHandler own = [this](CommandRequest& r) {
    if (r.name != "known") return false;
    own_seen.push_back(r.args);
    r.responder.json(R"({"big":[1,2,3]})");
    return true;
  };

  Channel() {
    services["app.version"] = [](CommandRequest& r) { r.responder.json("\"1.0.4\""); };
  }

  // The responder writes into a local of this call, so the loop is run here until the answer is
  // in. The request carries no application, so handlers used with this harness must not touch it.
  Answer call(std::string name, bool trusted, std::string args = "{}", std::string label = "main") {
    std::optional<Answer> answer;
    CommandRequest request{.name = std::move(name),
                           .args = std::move(args),
                           .window_label = std::move(label),
                           .responder = Responder([&](bool ok, std::string text) {
                             answer = Answer{ok, std::move(text)};
                           }),
                           .app = nullptr};
    mv::webview::route_command({acl, services, own}, std::move(request), trusted);
    EXPECT_TRUE(mv::test::run_main_loop_until([&] { return answer.has_value(); }));
    return answer.value_or(Answer{false, "no answer"});
  }
};

TEST(Channel, RoutesEachCallToOneAnswer) {
  // One Channel serves the whole table, so that the count after the loop covers every case: only
  // the first row reaches the handler under a name it knows, which gives 1.
  Channel ch;
  const struct {
    const char* name;
    bool trusted;
    const char* label;
    bool ok;
    const char* text;
  } cases[] = {
      {"known", true, "main", true, R"({"big":[1,2,3]})"},  // JSON passes through as text
      {"unknown", true, "main", false, "Command unknown not found"},
      {"Known", true, "main", false, "Command Known not found"},
      {"known ", true, "main", false, "Command known  not found"},
      {"known", false, "main", false, "Command known not allowed by ACL"},
      {"app.version", true, "main", true, "\"1.0.4\""},
      {"app.version", false, "main", false, "Command app.version not allowed by ACL"},
      {"app.version", true, "other", false, "Command app.version not allowed by ACL"},
      {"window.set_title", true, "main", false, "Command window.set_title not allowed by ACL"},
      {"lw-updater.install", true, "main", false, "Command lw-updater.install not allowed by ACL"},
      {"log.log", true, "main", false, "Command log.log not allowed by ACL"},
      // Granted, but the program has no such service.
      {"menu.new", true, "main", false, "Command menu.new not found"},
  };
  // The rows also fix the order of the checks. lw-updater.install has no service here, yet the
  // answer is the permission refusal, so permissions come before the lookup; menu.new passes them
  // and only then is not found. Names are matched exactly, so "known " keeps its space in the
  // message, next to the message's own.
  for (const auto& c : cases) {
    Answer a = ch.call(c.name, c.trusted, "{}", c.label);
    EXPECT_EQ(a.ok, c.ok) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
  EXPECT_EQ(ch.own_seen.size(), 1u);  // an untrusted sender never reached the handler
}

// Calls the argument reader directly, without routing. An empty expected text stands for success.
// Errors that concern the arguments as a whole, such as "5" or "{", are reported under the first
// field in the list, here event; swapping the two fields below would change those texts.
TEST(Channel, ArgumentTexts) {
  const struct {
    const char* args;
    const char* text;
  } cases[] = {
      {R"({"event":"a","eventId":3})", ""},
      {R"({"event":"a","eventId":3,"extra":[1]})", ""},  // unknown names are ignored
      {R"({"event":"a"})",
       "invalid args `eventId` for command `event.unlisten`: command event.unlisten missing "
       "required key eventId"},
      {R"({"event":1,"eventId":3})",
       "invalid args `event` for command `event.unlisten`: invalid type: the value is not of "
       "the type the argument takes"},
      {R"({"event":"a","eventId":-1})",
       "invalid args `eventId` for command `event.unlisten`: the number is out of range"},
      {R"({"event":"a","event":"b","eventId":3})",
       "invalid args `event` for command `event.unlisten`: duplicate field `event`"},
      {"5",
       "invalid args `event` for command `event.unlisten`: invalid type: the arguments are not "
       "an object, expected a map"},
      {"[]",
       "invalid args `event` for command `event.unlisten`: invalid type: the arguments are not "
       "an object, expected a map"},
      {"{", "invalid args `event` for command `event.unlisten`: the arguments are not valid JSON"},
  };
  for (const auto& c : cases) {
    CommandRequest request{.name = "event.unlisten",
                           .args = c.args,
                           .window_label = "main",
                           .responder = {},
                           .app = nullptr};
    // A new reader for each case, and it outlives the event view filled from it.
    mv::json::Reader reader;
    std::string_view event;
    // An unsigned 32-bit target is what makes -1 an error of range and not of type.
    uint32_t id = 0;
    mv::webview::TextResult<void> r =
        mv::webview::read_command_args(request, reader,
                                       {mv::json::field("event", event, mv::json::kRequired),
                                        mv::json::field("eventId", id, mv::json::kRequired)});
    EXPECT_EQ(r ? std::string() : r.error(), c.text) << c.args;
  }
}

TEST(Channel, ResponderAnswersOnce) {
  int answers = 0;
  Responder responder([&](bool, std::string) { ++answers; });
  // The first answer wins, whichever kind it is: the later failure must be dropped, not delivered
  // after it.
  responder.json("1");
  responder.fail("late");
  EXPECT_TRUE(mv::test::run_main_loop_until([&] { return answers > 0; }));
  // This wait is meant to time out. Running the loop for another 50 ms gives a second answer that
  // was merely queued the chance to show up.
  EXPECT_FALSE(
      mv::test::run_main_loop_until([&] { return answers > 1; }, std::chrono::milliseconds(50)));
  EXPECT_TRUE(responder.answered());
}

TEST(Channel, ShimHoldsTheTokenAndDefinesTheGlobal) {
  // Two tokens made one after the other must differ, as a fixed or reused token would pass the
  // length check alone.
  std::string token = *mv::webview::new_channel_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, *mv::webview::new_channel_token());
  std::string shim = mv::webview::shim_script(token);
  // The quotes are part of the search: the token has to stand in the script as a complete string
  // literal.
  EXPECT_NE(shim.find("\"" + token + "\""), std::string::npos);
  EXPECT_EQ(shim.find('@'), std::string::npos);  // no placeholder left
}

// The token's random source: interrupted reads are retried, other failures end the attempt
// at once with the system's text instead of looping.
int g_fill_calls = 0;
// Decides the third call's outcome: 0 lets it succeed, any other value becomes its errno.
int g_fill_errno = 0;
// Takes the place of the system's random call, with the same way of reporting: the byte count, or
// -1 with errno set. The first two calls are interrupted, and the third settles the attempt.
ssize_t failing_fill(void* buffer, size_t length, unsigned) {
  ++g_fill_calls;
  if (g_fill_calls <= 2) {
    errno = EINTR;
    return -1;
  }
  if (g_fill_errno == 0) {
    // A fixed byte makes the token predictable: 16 bytes of 0xab are written as "ab" 16 times, the
    // 32 characters expected below.
    std::memset(buffer, 0xab, length);
    return static_cast<ssize_t>(length);
  }
  errno = g_fill_errno;
  return -1;
}

TEST(Channel, TokenRetriesOnlyInterruptedReads) {
  for (int error : {0, ENOSYS, EFAULT}) {
    // The counter is global and keeps its value between cases, so without this reset the later
    // ones would see no interrupted calls.
    g_fill_calls = 0;
    g_fill_errno = error;
    auto token = mv::webview::new_channel_token(failing_fill);
    // Two interrupted calls and one that settles it. A count above 3 would mean that a lasting
    // error such as ENOSYS was tried again, a lower one that an interruption was taken as final.
    EXPECT_EQ(g_fill_calls, 3) << error;
    if (error == 0) {
      ASSERT_TRUE(token.ok());
      EXPECT_EQ(*token, "abababababababababababababababab");
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error(), "could not make the command channel's token: " +
                                   std::string(std::strerror(error)) + " (os error " +
                                   std::to_string(error) + ")");
    }
  }
}

}  // namespace
