// The duplicate and folder deletes, against the fake engine: the request texts the engine gets,
// the argument complaints, every way out ending the job, and a slow delete holding back what
// must wait for it.
#include "commands/delete_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "commands/delete_progress_commands.h"
#include "commands/duplicate_records.h"
#include "commands/results_commands.h"
#include "commands/scan_commands.h"
#include "webview_test_support.h"

namespace {

using mv::fake_engine::call_log;
using mv::shell::OwnedStore;
using mv::test::Answer;
using mv::test::AnswerLog;
using mv::test::break_slot;
using mv::test::Latch;
using Log = std::vector<std::string>;

// The default records as their own tests pin them; here they only need to be in place.
const std::string kFilters = mv::shell::to_json_text(mv::commands::Filters{});
const std::string kKeep = mv::shell::to_json_text(mv::commands::KeepSpec{});
// The uneven space after the first colon is useful: a report that was parsed and written again
// would lose it, so equality with this text shows that the engine's own text was passed on.
constexpr const char* kReport =
    R"({"deleted": 0, "freed_bytes":0,"skipped_changed":0,"failed_count":0,"failed":[]})";
// This text is for a job registered in this process; the next one is for a refusal that comes from
// the engine while no job is registered here.
constexpr const char* kBusy = "A delete is already running. Wait for it to finish or stop it.";
constexpr const char* kOtherWindowBusy =
    "A delete is already running in another window. Wait for it to finish.";

// The calls of the delete entries, in order.
Log delete_calls() {
  // Other engine calls, such as setting the protected list or asking for the last error, are
  // filtered out so that a test can count deletes alone.
  Log log = call_log();
  std::erase_if(log, [](const std::string& c) {
    return !c.starts_with("mv_delete_duplicates(") && !c.starts_with("mv_delete_folders(");
  });
  return log;
}

// The name must be followed by the opening bracket, so a longer entry that merely starts with the
// same letters does not count. The size is checked first to keep the index in range.
bool logged(std::string_view entry) {
  Log log = call_log();
  return std::any_of(log.begin(), log.end(), [&](const std::string& c) {
    return c.starts_with(entry) && c.size() > entry.size() && c[entry.size()] == '(';
  });
}

// Kept apart from the gtest fixture so that a test can build a new one for each case. Besides the
// deletes it registers the progress, results and scan commands, which the tests run against a
// delete in progress.
struct DeleteHarness : mv::test::FakeCommandHarness {
  DeleteHarness() {
    mv::commands::register_delete_commands(dispatcher);
    mv::commands::register_delete_progress_commands(dispatcher);
    mv::commands::register_results_commands(dispatcher);
    mv::commands::register_scan_commands(dispatcher);
  }

  // Opens a store as the duplicates results, answering `report` to both delete entries.
  MvStoreHandle* open_results(const std::string& report = kReport) {
    // Answers are looked up by entry name. A test that clears them makes the delete entries
    // refuse, and last_error then supplies the reason.
    MvStoreHandle* store = open_into(*scan);
    store->answers = {{"mv_delete_duplicates", report}, {"mv_delete_folders", report}};
    return store;
  }

  // The store registered as the running job, null for none; broken counts as none.
  MvStoreHandle* job() {
    // The lock is released on return, so the pointer is meant for comparing with a known store and
    // keeps nothing alive.
    auto guard = del->current_job.lock();
    return guard && **guard ? (**guard)->get() : nullptr;
  }
};

class DeleteCommands : public ::testing::Test, public DeleteHarness {};

TEST_F(DeleteCommands, EachCommandSendsItsRequestWithDefaultsAndPassesTheReportOnUnchanged) {
  const std::string one_folder = R"({"items":[{"path":"/f","keepers":["/k"]}]})";
  // The input leaves out bytes, and the request carries it as 0.
  const std::string folder_text = R"([{"path":"/f","keepers":["/k"],"bytes":0}])";
  // A null or missing selection becomes a null rule. A list fills the fields by position, so
  // [{"min_bytes":5}] sets the filters and leaves the other two at their defaults; ["/g",[],7]
  // likewise reads as path, keepers and bytes. Unknown keys such as `other` are ignored, fields
  // come out in a fixed order whatever order the page used, and paths keep theirs. Mode 1 goes
  // together with the trash callback, mode 0 with null.
  const struct {
    const char* command;
    std::string args;
    std::string call;  // as the fake engine logs it, the handle being #1
  } cases[] = {
      {"delete_duplicates", R"({"selection":null,"extra":[],"useTrash":false})",
       R"(mv_delete_duplicates(#1, {"rule":null,"extra":[]}, 0, null, null))"},
      // A missing selection is none; the extra paths keep the page's order.
      {"delete_duplicates", R"({"extra":["/z","/a"],"useTrash":true})",
       R"(mv_delete_duplicates(#1, {"rule":null,"extra":["/z","/a"]}, 1, trash_callback, null))"},
      {"delete_duplicates", R"({"selection":[{"min_bytes":5}],"extra":[],"useTrash":false})",
       R"(mv_delete_duplicates(#1, {"rule":{"filters":{"text":"","min_bytes":5,)"
       R"("redundant_only":false,"under":null,"name":null,"ext":null},"excluded":[],"keep":)" +
           kKeep + R"(},"extra":[]}, 0, null, null))"},
      {"delete_duplicates",
       R"({"selection":{"keep":{"fallback":"newest"},"other":1,"excluded":["/b","/a"],)"
       R"("filters":{}},"extra":["/x"],"useTrash":true})",
       R"(mv_delete_duplicates(#1, {"rule":{"filters":)" + kFilters +
           R"(,"excluded":["/b","/a"],"keep":{"prefer_under":[],"avoid_under":[],)"
           R"("fallback":"newest","by_type":[],"pins":[],"delete_only_under":[]}},)"
           R"("extra":["/x"]}, 1, trash_callback, null))"},
      // The two folder commands send the same text; only the mode and the callback differ.
      {"delete_folders_permanently", one_folder,
       "mv_delete_folders(#1, " + folder_text + ", 0, null, null)"},
      {"trash_folders", one_folder,
       "mv_delete_folders(#1, " + folder_text + ", 1, trash_callback, null)"},
      {"trash_folders", R"({"items":[["/g",[],7],{"keepers":["/k2","/k1"],"path":"/a"}]})",
       R"(mv_delete_folders(#1, [{"path":"/g","keepers":[],"bytes":7},)"
       R"({"path":"/a","keepers":["/k2","/k1"],"bytes":0}], 1, trash_callback, null))"},
      {"delete_folders_permanently", R"({"items":[]})",
       "mv_delete_folders(#1, [], 0, null, null)"},
  };
  open_results();
  for (const auto& c : cases) {
    // The reset empties the log, while the store opened before the loop keeps its number and its
    // answers, so each row expects #1.
    mv::fake_engine::reset();
    EXPECT_EQ(call_task(c.command, c.args), (Answer{true, kReport})) << c.args;
    // The whole log is compared, so a successful delete may make no engine call besides its own.
    EXPECT_EQ(call_log(), Log{c.call}) << c.args;
    // The job must be gone by the time the answer arrives, or the next row would be refused as
    // busy.
    EXPECT_EQ(job(), nullptr) << c.args;
  }
}

// The answer goes to the page as text, so the stray byte FF is replaced by EF BF BD, the UTF-8
// form of U+FFFD, and the rest of the report stays as it was.
TEST_F(DeleteCommands, AReportThatIsNotValidUtf8IsRepaired) {
  // The literal is split around the byte because a hex escape takes in every hex digit that
  // follows, and the b of the path is one.
  open_results(R"({"failed":[["/a)" "\xff" R"(b","gone"]]})");
  EXPECT_EQ(call_task("trash_folders", R"({"items":[]})"),
            (Answer{true, R"({"failed":[["/a)" "\xEF\xBF\xBD" R"(b","gone"]]})"}));
}

TEST_F(DeleteCommands, AnUnreadableArgumentFailsBeforeTheResultsAreWaitedFor) {
  open_results();
  // Held as a running delete holds it: a command that took the lock would not answer.
  auto held = scan->open_results.lock();
  // The prefix names the argument and the command; what follows is the complaint about the value
  // itself.
  const std::string dup = "invalid args `selection` for command `delete_duplicates`: ";
  const std::string perm = "invalid args `items` for command `delete_folders_permanently`: ";
  const std::string trash = "invalid args `items` for command `trash_folders`: ";
  // An empty list is refused for `selection` although a list of one is accepted, and more than
  // three elements are too many. The row with the doubled `filters` also passes a number for
  // useTrash, yet the answer is about `selection`, the argument that is read first.
  const struct {
    const char* command;
    const char* args;
    std::string failure;
  } cases[] = {
      {"delete_duplicates", R"({"selection":[],"extra":[],"useTrash":true})",
       dup + "invalid length 0, expected struct BulkSelection with 3 elements"},
      {"delete_duplicates", R"({"selection":[{},[],{},1],"extra":[],"useTrash":true})",
       dup + "invalid length 4, expected fewer elements in array"},
      {"delete_duplicates", R"({"selection":"all","extra":[],"useTrash":true})",
       dup + "invalid type: string \"all\", expected struct BulkSelection"},
      {"delete_duplicates", R"({"selection":{"excluded":[]},"extra":[],"useTrash":true})",
       dup + "missing field `filters`"},
      {"delete_duplicates", R"({"selection":{"filters":{},"filters":{}},"extra":[],"useTrash":1})",
       dup + "duplicate field `filters`"},
      {"delete_duplicates", R"({"selection":null,"useTrash":true})",
       "invalid args `extra` for command `delete_duplicates`: command delete_duplicates missing "
       "required key extra"},
      {"delete_duplicates", R"({"selection":null,"extra":[]})",
       "invalid args `useTrash` for command `delete_duplicates`: command delete_duplicates "
       "missing required key useTrash"},
      {"delete_folders_permanently", R"({"items":[["/f"]]})",
       perm + "invalid length 1, expected struct FolderDelete with 3 elements"},
      {"delete_folders_permanently", R"({"items":[["/f",[],0,1]]})",
       perm + "invalid length 4, expected fewer elements in array"},
      {"trash_folders", R"({"items":[{}]})", trash + "missing field `path`"},
      {"trash_folders", R"({"items":[{"path":"/f"}]})", trash + "missing field `keepers`"},
      {"trash_folders", R"({"items":[7]})",
       trash + "invalid type: integer `7`, expected struct FolderDelete"},
      {"trash_folders", R"({"items":[{"path":"/f","keepers":[],"bytes":-1}]})",
       trash + "invalid value: integer `-1`, expected u64"},
      {"trash_folders", R"({"items":null})", trash + "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_task(c.command, c.args), (Answer{false, c.failure})) << c.args;
  }
  // The arguments are read in full before any engine call, so a bad request leaves no trace in the
  // log.
  EXPECT_TRUE(call_log().empty());
}

// Eight situations are crossed with three commands, which makes 24 runs, each on its own harness.
// A slot broken in one run must not be seen by the next.
TEST(DeleteFailures, EveryWayOutAnswersItsTextAndLeavesNoJobOfItsOwn) {
  // Opened once and shared, so that the final check can compare pointers and show that the very
  // job put in the slot is still there.
  const std::shared_ptr<OwnedStore> space_job =
      std::make_shared<OwnedStore>(mv::fake_engine::open_store());
  // engine_called tells refusals made before the engine is reached from those that come out of it;
  // the number of logged delete calls is checked against it.
  const struct {
    const char* what;
    std::function<void(DeleteHarness&)> arrange;
    std::string failure;
    bool engine_called;
  } situations[] = {
      {"nothing open", [](auto&) {}, std::string(mv::shell::kNoResultsText), false},
      {"results broken", [](auto& h) { break_slot(h.scan->open_results); },
       std::string(mv::shell::kResultsBrokenText), false},
      {"deleting broken",
       [](auto& h) {
         // The results are opened first so that the lookup of the store succeeds and the broken
         // job slot is what stops the command.
         h.open_results();
         break_slot(h.del->current_job);
       },
       std::string(mv::shell::kDeletingBrokenText), false},
      // A disk-space trash job holds the one job of the process.
      {"trash job running",
       [&](auto& h) {
         // The results are open here as well, so the refusal can come only from the occupied slot.
         // That slot holds a store other than the one the command would delete from.
         h.open_results();
         **h.del->current_job.lock() = space_job;
       },
       kBusy, false},
      {"engine refuses",
       [](auto& h) {
         // Without an answer the entry fails, and the reason given by the engine reaches the page
         // word for word.
         MvStoreHandle* store = h.open_results();
         store->answers.clear();
         store->last_error = "no Trash callback was provided";
       },
       "no Trash callback was provided", true},
      // Its own job was refused above: the engine's refusal is another window's.
      {"another window's job running",
       [](auto& h) {
         MvStoreHandle* store = h.open_results();
         store->answers.clear();
         // This engine text is the one that is not passed on as it stands: it is replaced by the
         // wording for another window.
         store->last_error = "A delete is already running";
       },
       kOtherWindowBusy, true},
      {"engine refuses silently", [](auto& h) { h.open_results()->answers.clear(); },
       "The results could not be read.", true},
      {"worker fails",
       [](auto& h) {
         h.open_results();
         // Both entries get the hook because each situation is run with all three commands. The
         // exception is thrown inside the engine call and must come back as a failed answer, with
         // its text at the end.
         for (const char* entry : {"mv_delete_duplicates", "mv_delete_folders"}) {
           mv::fake_engine::set_hook(entry, [] { throw std::runtime_error("worker lost"); });
         }
       },
       "The delete stopped after an internal error: worker lost", true},
  };
  // The arguments are valid for every command, so a failure comes from the situation and not from
  // the parsing.
  const struct {
    const char* command;
    const char* args;
  } commands[] = {
      {"delete_duplicates", R"({"selection":null,"extra":["/a"],"useTrash":true})"},
      {"delete_folders_permanently", R"({"items":[["/f",["/k"]]]})"},
      {"trash_folders", R"({"items":[["/f",["/k"]]]})"},
  };
  for (const auto& s : situations) {
    for (const auto& c : commands) {
      DeleteHarness h;
      s.arrange(h);
      EXPECT_EQ(h.call_task(c.command, c.args), (Answer{false, s.failure}))
          << s.what << ": " << c.command;
      // The call is logged even when the hook throws, so the failing worker still counts as one
      // delete.
      EXPECT_EQ(delete_calls().size(), s.engine_called ? 1u : 0u) << s.what << ": " << c.command;
      // A broken slot gives no guard and has nothing to compare, so that situation is skipped
      // here.
      auto job = h.del->current_job.lock();
      if (job) {
        // Only the other kind's job may still be there, untouched.
        EXPECT_EQ(**job, std::string_view(s.what) == "trash job running" ? space_job : nullptr)
            << s.what << ": " << c.command;
      }
    }
  }
}

// Another window protected /new, which this window's page has not sent yet: each job refuses
// it too, and the list in force is the page's again once the job is done.
TEST_F(DeleteCommands, EachJobAddsTheFoldersTheSettingsFileProtectsForItsLength) {
  mv::test::TempDir data;
  // Set before the first command so that the settings file is looked for in the temporary folder
  // and not in the user's own data.
  mv::test::ScopedEnv data_env{"XDG_DATA_HOME", data.path().c_str()};
  const std::string file = data / "com.larchfieldworks.morvast/settings.json";
  MvStoreHandle* store = open_results();
  // This is the list the page has sent, and the one that must be in force again after each job.
  ASSERT_TRUE(call_task("set_protected_locations", R"({"paths":["/kept"]})").ok);
  const std::string wider = R"(mv_set_protected_locations(#1, ["/kept","/new"]))";
  const std::string in_force = R"(mv_set_protected_locations(#1, ["/kept"]))";
  const std::string the_delete = "(the delete)";
  // In the first record only /kept and /new count: the others are relative, not a string, empty,
  // or contain a NUL. /kept is in force already, so /new is the one addition. Where the file adds
  // nothing, no list is sent at all and the log shows the delete alone.
  const struct {
    const char* record;
    Log calls;
  } cases[] = {
      // What is not an absolute path protects nothing, as the page has it.
      {R"({"protectedFolders":["/kept","rel","/new",7,"","/n\u0000ul"]})",
       {wider, the_delete, in_force}},
      {R"({"protectedFolders":["/kept"],"other":["/new"]})", {the_delete}},
      {R"({"protectedFolders":null})", {the_delete}},
      // Not the program's: left for a window's load to set aside.
      {R"(["/new"])", {the_delete}},
  };
  const char* commands[][2] = {
      {"delete_duplicates", R"({"selection":null,"extra":["/new/f"],"useTrash":false})"},
      {"delete_folders_permanently", R"({"items":[["/new",["/k"]]]})"},
      {"trash_folders", R"({"items":[["/new",["/k"]]]})"},
  };
  for (const auto& c : cases) {
    // The file is replaced between jobs with no command to announce it, so a job that relied on an
    // earlier reading would fail the next record.
    mv::test::write_file(file, c.record);
    for (const auto& [command, args] : commands) {
      mv::fake_engine::reset();
      EXPECT_EQ(call_task(command, args), (Answer{true, kReport})) << c.record << command;
      Log calls = call_log();
      // Only the list and delete calls matter here, and their order is kept.
      std::erase_if(calls, [](const std::string& call) {
        return !call.starts_with("mv_set_protected_locations(") &&
               !call.starts_with("mv_delete_");
      });
      for (std::string& call : calls) {
        // The request text differs for each command, so it is swapped for a fixed word and one
        // expected list serves all three.
        if (call.starts_with("mv_delete_")) call = the_delete;
      }
      EXPECT_EQ(calls, c.calls) << c.record << command;
      // The log shows which calls were made; this shows what the store is left with, also in the
      // cases where no list was sent.
      EXPECT_EQ(store->protected_user, R"(["/kept"])") << c.record << command;
    }
  }

  // The wider list refused: no delete runs without it.
  mv::test::write_file(file, R"({"protectedFolders":["/new"]})");
  mv::fake_engine::reset();
  // The status makes the first step, sending the wider list, fail. The answer carries the engine's
  // reason, and the job is ended although its delete never started.
  store->protect_status = -1;
  store->last_error = "out of memory";
  EXPECT_EQ(call_task("trash_folders", R"({"items":[["/new",["/k"]]]})"),
            (Answer{false, "out of memory"}));
  EXPECT_EQ(delete_calls(), Log{});
  EXPECT_EQ(job(), nullptr);
}

// The running delete holds the open results from start to end. Commands that need them queue up
// behind it, while the progress query has to answer at once.
TEST_F(DeleteCommands, WhileADeleteRunsItsJobIsVisibleAndASecondDeleteAndAQueryWait) {
  MvStoreHandle* store = open_results();
  store->answers["mv_get_groups"] = R"({"rows":[]})";
  // These fields script what the engine says about its job, which is where the progress answer
  // gets its numbers.
  store->job_running = true;
  store->job_total = 3;
  Latch latch;
  // Both entries are held, so a second delete that slipped through would also stop in the engine
  // and be seen in the call count.
  latch.hold({"mv_delete_duplicates", "mv_delete_folders"});

  // Two logs keep the running delete's answer apart from those of the commands that wait for it.
  AnswerLog first;
  AnswerLog later;
  send("delete_duplicates", R"({"selection":null,"extra":["/a"],"useTrash":true})", first);
  // From here on the delete is known to be inside the engine with its job registered. This can be
  // called once per latch, since a promise hands out its future a single time.
  latch.wait_started();
  EXPECT_EQ(job(), store);
  // The answer comes while the delete is still blocked, so this command must not wait for the open
  // results.
  EXPECT_EQ(call("delete_progress"), (Answer{true, R"({"running":true,"done":0,"total":3})"}));
  send("trash_folders", R"({"items":[["/f",["/k"]]]})", later);
  send("get_groups", R"({"query":{"offset":0,"limit":50,"sort":"savings"}})", later);
  // Neither waiting command may answer yet, and the count on the next line shows that the second
  // delete has not reached the engine either.
  EXPECT_FALSE(later.wait_for(1, std::chrono::milliseconds(200)));
  EXPECT_EQ(delete_calls().size(), 1u);

  latch.release();
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(later.wait_for(2));
  EXPECT_EQ(first.answers()[0], (Answer{true, kReport}));
  // The waiting delete runs normally; it is not refused as busy.
  std::vector<Answer> answers = later.answers();
  // Which of the two waiting commands gets the results first is left open, so the answers are
  // sorted by text: the report starts with "deleted" and comes before "rows".
  std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return a.text < b.text; });
  EXPECT_EQ(answers, (std::vector<Answer>{{true, kReport}, {true, R"({"rows":[]})"}}));
  EXPECT_EQ(delete_calls().size(), 2u);
  EXPECT_EQ(job(), nullptr);
  store->job_running = false;
  // With no job running the counts are given as 0, although the test set the total to 3 before.
  EXPECT_EQ(call("delete_progress"), (Answer{true, R"({"running":false,"done":0,"total":0})"}));
}

// The scan itself may run beside the delete, but opening and installing its store must wait until
// the delete has let go of the old one.
TEST_F(DeleteCommands, AScanCompletedDuringADeleteInstallsOnceTheDeleteEnds) {
  mv::test::TempDir cache;
  // The scan works with the cache folder, so it is pointed at a temporary one for the length of
  // the test.
  mv::test::ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
  // Scripts the store that the finished scan will open; its summary is what comes back as the
  // overview in the scan's answer.
  mv::fake_engine::set_store_open({{{"mv_store_summary", R"({"duplicate_groups":1})"}}});
  open_results();
  Latch latch;
  latch.hold({"mv_delete_duplicates", "mv_delete_folders"});

  AnswerLog deleting;
  AnswerLog scanning;
  send("trash_folders", R"({"items":[["/f",["/k"]]]})", deleting);
  latch.wait_started();
  send("start_scan",
       R"({"options":{"paths":["/r"],"min_size":1,"max_size":0,"include_hidden":false,)"
       R"("threads":0}})",
       scanning);
  // Polled because the scan runs on its own thread. Once this call is logged, the scan has got
  // past the point where a delete could have held it up, and the checks below are about the
  // install.
  ASSERT_TRUE(mv::test::eventually([] { return logged("mv_scan_to_store"); },
                                   std::chrono::seconds(10)));
  // The wait gives an install that ignores the delete time to show itself before the log is
  // checked for an open.
  EXPECT_FALSE(scanning.wait_for(1, std::chrono::milliseconds(200)));
  // Not even opened: its removal history would start while the delete still writes the old.
  EXPECT_FALSE(logged("mv_store_open"));

  latch.release();
  ASSERT_TRUE(deleting.wait_for(1));
  ASSERT_TRUE(scanning.wait_for(1));
  EXPECT_EQ(deleting.answers()[0], (Answer{true, kReport}));
  EXPECT_EQ(scanning.answers()[0],
            (Answer{true, R"({"status":"completed","overview":{"duplicate_groups":1}})"}));
  // The scan's store #2 has taken the place of #1, while the delete logged below was carried out
  // on #1, the store it started with.
  EXPECT_EQ(open_id(), 2);
  EXPECT_EQ(delete_calls(),
            Log{R"(mv_delete_folders(#1, [{"path":"/f","keepers":["/k"],"bytes":0}], 1, )"
                "trash_callback, null)"});
  EXPECT_EQ(job(), nullptr);
}

}  // namespace
