// Which names the dispatcher takes, how a task's arguments are read before its body runs, and
// that every command it takes gets exactly one answer.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "commands/commands.h"

namespace {

using mv::shell::CommandAnswer;
using mv::shell::CommandEnv;
using mv::shell::json_answer;
using mv::shell::JsonText;
using mv::test::Answer;
using mv::test::AnswerLog;

// Adds nothing to CommandTest, whose env and dispatcher the tests use; it gives them their suite
// name.
class Dispatcher : public mv::test::CommandTest {};

TEST_F(Dispatcher, TakesOnlyExactNamesWhoseBodyIsBuilt) {
  const mv::shell::CommandDispatcher& app = mv::commands::app_dispatcher();
  AnswerLog log;
  // Each near miss differs by case, a blank, a missing letter or a newline, so names are neither
  // trimmed nor folded before the lookup.
  for (const char* name : {"Get_version", "get_version ", " get_version", "get_versio", "",
                           "get_version\n", "nonexistent"}) {
    // A false return means that the name was not taken; the log must then stay empty, as checked
    // after the loop.
    EXPECT_FALSE(app.dispatch(env, name, "{}", log.respond())) << name;
  }
  EXPECT_TRUE(log.answers().empty());

  // The answer is read without waiting, so it must have been given by the time dispatch returns.
  // It is JSON text, hence the quotes inside the string.
  ASSERT_TRUE(app.dispatch(env, "get_version", "{}", log.respond()));
  EXPECT_EQ(log.answers(), (std::vector<Answer>{{true, "\"0.1.0-fake\""}}));
}

TEST_F(Dispatcher, ReadsTaskArgumentsInTableOrderBeforeTheBodyRuns) {
  // Atomic because the bodies count on another thread while the test reads here.
  std::atomic<int> runs{0};
  const std::thread::id main_thread = std::this_thread::get_id();
  // The body's parameter types decide what is accepted, here an unsigned 64-bit number. The name
  // index in the messages comes from the command table, as a lambda's parameter names cannot be
  // read.
  dispatcher.add_task("get_set_members", [&](const CommandEnv&, uint64_t index) -> CommandAnswer {
    ++runs;
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    return json_answer(index);
  });
  // The optional parameter is what allows selection to be missing or null. The last one is called
  // useTrash in the arguments and messages, whatever the lambda names it.
  dispatcher.add_task("delete_duplicates",
                      [&](const CommandEnv&, std::optional<std::vector<std::string>> selection,
                          std::vector<std::string> extra, bool use_trash) -> CommandAnswer {
                        ++runs;
                        // Writes the arguments back as read, joined by commas, for example
                        // null,["/a"],true. The result is not one JSON value; it only serves the
                        // comparison.
                        return JsonText{mv::shell::to_json_text(selection) + "," +
                                        mv::shell::to_json_text(extra) + "," +
                                        (use_trash ? "true" : "false")};
                      });

  // The start shared by the messages about index; the rows add the reason.
  const std::string members = "invalid args `index` for command `get_set_members`: ";
  const std::string del = "invalid args `extra` for command `delete_duplicates`: ";
  const struct {
    const char* command;
    const char* args;
    Answer answer;
  } cases[] = {
      {"get_set_members",
       "{}",
       {false, members + "command get_set_members missing required key index"}},
      // Arguments that are not an object name nothing.
      {"get_set_members",
       "[7]",
       {false, members + "command get_set_members missing required key index"}},
      {"get_set_members",
       R"({"index":"7"})",
       {false, members + R"(invalid type: string "7", expected u64)"}},
      {"get_set_members",
       R"({"index":null})",
       {false, members + "invalid type: null, expected u64"}},
      {"get_set_members",
       R"({"index":7.0})",
       {false, members + "invalid type: floating point `7.0`, expected u64"}},
      {"get_set_members",
       R"({"index":-7})",
       {false, members + "invalid value: integer `-7`, expected u64"}},
      {"get_set_members", R"({"index":7,"index":7})", {false, members + "duplicate field `index`"}},
      // Names the command does not take are ignored, repeated or not.
      {"get_set_members", R"({"foo":[1,{}],"index":7,"foo":2})", {true, "7"}},
      // Only the selection may be missing or null.
      {"delete_duplicates", R"({"extra":["/a"],"useTrash":true})", {true, R"(null,["/a"],true)"}},
      {"delete_duplicates",
       R"({"selection":null,"extra":[],"useTrash":false})",
       {true, "null,[],false"}},
      {"delete_duplicates",
       R"({"selection":["/k"],"extra":[],"useTrash":false})",
       {true, R"(["/k"],[],false)"}},
      // The first argument in the table's order is the one named, wherever the text has it.
      {"delete_duplicates",
       R"({"useTrash":"yes","selection":["/k"]})",
       {false, del + "command delete_duplicates missing required key extra"}},
      {"delete_duplicates",
       R"({"useTrash":true,"extra":[],"selection":5})",
       {false,
        "invalid args `selection` for command `delete_duplicates`: "
        "invalid type: integer `5`, expected a sequence"}},
      {"delete_duplicates",
       R"({"selection":[],"extra":[],"useTrash":1})",
       {false,
        "invalid args `useTrash` for command `delete_duplicates`: "
        "invalid type: integer `1`, expected a boolean"}},
  };
  // Counts the rows that expect success. Comparing it with runs after each row shows that refused
  // arguments kept the body from running.
  int expected_runs = 0;
  for (const auto& c : cases) {
    AnswerLog log;
    // Even refused arguments return true: the command was taken, and the refusal comes as its
    // answer.
    ASSERT_TRUE(dispatcher.dispatch(env, c.command, c.args, log.respond())) << c.args;
    // Task answers come from another thread, so the log has to be waited for.
    ASSERT_TRUE(log.wait_for(1)) << c.args;
    // The whole list is compared, so a second answer already in the log would fail too.
    EXPECT_EQ(log.answers(), std::vector<Answer>{c.answer}) << c.command << " " << c.args;
    if (c.answer.ok) ++expected_runs;
    EXPECT_EQ(runs, expected_runs) << c.args;
  }
}

TEST_F(Dispatcher, ArgumentsNestedWithoutEndAreRefusedAndTheNextCommandIsAnswered) {
  dispatcher.add_task("get_set_members",
                      [](const CommandEnv&, uint64_t index) -> CommandAnswer { return json_answer(index); });
  // Two depths far apart, so that the refusal does not depend on one size; both must give the same
  // message.
  for (size_t levels : {size_t{2000}, size_t{100000}}) {
    AnswerLog log;
    // The brackets are balanced, so the depth is the only thing wrong with the text.
    const std::string args =
        "{\"index\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    ASSERT_TRUE(dispatcher.dispatch(env, "get_set_members", args, log.respond()));
    ASSERT_TRUE(log.wait_for(1)) << levels;
    EXPECT_EQ(log.answers(),
              (std::vector<Answer>{{false,
                                    "invalid args `index` for command `get_set_members`: The JSON "
                                    "document was too deep (too many nested objects and arrays)"}}))
        << levels;
    // A fresh log on the same dispatcher: after the refusal it must still run tasks, with nothing
    // left over from the deep text.
    AnswerLog next;
    ASSERT_TRUE(dispatcher.dispatch(env, "get_set_members", R"({"index":3})", next.respond()));
    ASSERT_TRUE(next.wait_for(1));
    EXPECT_EQ(next.answers(), (std::vector<Answer>{{true, "3"}})) << levels;
  }
}

// An exception that leaves a body must become a failed answer carrying its what() text, for sync
// and task bodies alike.
TEST_F(Dispatcher, ABodyThatFailsInsideStillAnswersOnce) {
  dispatcher.add_sync("get_version",
                      [](const CommandEnv&) -> CommandAnswer { throw std::runtime_error("sync"); });
  // Not a runtime_error, so the handling must also cover other standard exceptions.
  dispatcher.add_task("removed_status",
                      [](const CommandEnv&) -> CommandAnswer { throw std::bad_alloc(); });
  AnswerLog log;
  ASSERT_TRUE(dispatcher.dispatch(env, "get_version", "{}", log.respond()));
  ASSERT_TRUE(dispatcher.dispatch(env, "removed_status", "{}", log.respond()));
  // The two commands share one log, so both answers are awaited before it is read.
  ASSERT_TRUE(log.wait_for(2));
  // The list is compared in order: the sync command is dispatched first and its answer must come
  // first. Exactly two entries mean one answer for each command.
  EXPECT_EQ(log.answers(),
            (std::vector<Answer>{
                {false, "The command stopped after an internal error: sync"},
                {false, "The command stopped after an internal error: std::bad_alloc"}}));
}

}  // namespace
