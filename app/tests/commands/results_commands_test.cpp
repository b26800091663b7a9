// The queries over the open duplicates results and the protected-location commands, against
// the fake engine.
#include "commands/results_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "webview/record_reader.h"

namespace {

using mv::fake_engine::call_log;
using mv::shell::OwnedStore;
using mv::test::Answer;
using mv::test::AnswerLog;
using mv::test::break_slot;
using Log = std::vector<std::string>;
using Paths = std::vector<std::string>;

// The filters text the engine is expected to receive when the page sends none. get_groups below
// passes no filters at all, yet its expected call carries this full object, so the defaults are
// filled in before the engine is called.
constexpr const char* kFilters =
    R"({"text":"","min_bytes":0,"redundant_only":false,"under":null,"name":null,"ext":null})";
// The default keep rule, as it appears in a get_groups or bulk_plan call whose arguments leave it
// out. The two literals join into one JSON object.
constexpr const char* kKeep =
    R"({"prefer_under":[],"avoid_under":[],"fallback":"oldest","by_type":[],"pins":[],)"
    R"("delete_only_under":[]})";
constexpr const char* kNoResults = "No scan results are open.";
constexpr const char* kResultsBroken =
    "Scan results are unavailable after an internal error. Restart morvast.";
constexpr const char* kProtectedBroken =
    "Protected locations are unavailable after an internal error. Restart morvast.";
// What removed_status answers when there are no readable results: a success with a zero count, not
// a failure.
constexpr const char* kNothingRemoved = R"({"count":0,"needs_rescan":false})";

// Gives the concatenations below a std::string operand, since two C strings cannot be joined with
// +.
std::string str(const char* a) { return a; }

// Copies the list while the temporary guard still holds the slot's lock. The outer dereference
// assumes the lock was obtained, so on a slot that may be broken the caller has to test lock()
// first.
Paths list_in(mv::shell::ResultsState& state) { return **state.protected_paths.lock(); }

// Kept apart from the gtest fixture so that table tests can build a fresh set of command states
// for each row.
struct ResultsHarness : mv::test::FakeCommandHarness {
  ResultsHarness() { mv::commands::register_results_commands(dispatcher); }
};

class ResultsCommands : public ::testing::Test, public ResultsHarness {};

// Shared by two tests: one compares the engine call with the arguments, the other runs the same
// commands where the results cannot be read. A row added here is therefore expected to fail with
// the situation's text there, unless it is removed_status.
const struct QueryCase {
  const char* command;
  const char* args;
  // Both the expected log line and the source of the fake's answer key, which is the part before
  // the first parenthesis. The key order and the filled-in defaults count, because the text is
  // compared as a whole.
  std::string engine_call;  // as the fake engine logs it, the handle being #1
} kQueries[] = {
    {"get_groups", R"({"query":{"offset":0,"limit":50,"sort":"size"}})",
     R"(mv_get_groups(#1, {"offset":0,"limit":50,"sort":"size","filters":)" + str(kFilters) +
         R"(,"bulk":null,"keep":)" + kKeep + "})"},
    {"get_identical_sets", R"({"query":{"offset":5,"limit":100,"sort":"count"}})",
     R"(mv_get_identical_sets(#1, {"offset":5,"limit":100,"filters":)" + str(kFilters) +
         R"(,"sort":"count"}))"},
    // As the page asks for overlaps: without a sort, and with a key the record does not have.
    {"get_overlaps", R"({"query":{"offset":0,"limit":100,"extra":1}})",
     R"(mv_get_overlaps(#1, {"offset":0,"limit":100,"filters":)" + str(kFilters) +
         R"(,"sort":"reclaim"}))"},
    {"get_facets", R"({"query":{"kind":"sets","by":"type","limit":100}})",
     R"(mv_get_facets(#1, {"kind":"sets","by":"type","filters":)" + str(kFilters) +
         R"(,"limit":100}))"},
    {"bulk_plan", R"({"query":{"filters":{"ext":""}}})",
     R"(mv_bulk_plan(#1, {"filters":{"text":"","min_bytes":0,"redundant_only":false,)"
     R"("under":null,"name":null,"ext":""},"excluded":[],"keep":)" +
         str(kKeep) + R"(,"under":null,"limit":20}))"},
    {"bulk_summary", R"({"filters":{}})", "mv_bulk_summary(#1, " + str(kFilters) + ")"},
    {"get_set_members", R"({"index":3})", "mv_get_set_members(#1, 3)"},
    {"removed_status", "{}", "mv_removed_status(#1)"},
};

TEST_F(ResultsCommands, EachQueryHandsTheEngineItsWholeRequestAndPassesTheAnswerOnUnchanged) {
  // Opened once for the whole table: the store keeps its number #1 through the resets in the loop,
  // which is why the rows can name it.
  MvStoreHandle* store = open_into(*scan);
  for (const QueryCase& q : kQueries) {
    mv::fake_engine::reset();
    // Cuts the entry point's name out of the expected call: "mv_get_set_members(#1, 3)" gives
    // "mv_get_set_members".
    const std::string entry = q.engine_call.substr(0, q.engine_call.find('('));
    // Neither minified nor sorted: the page gets the engine's bytes.
    store->answers[entry] = R"({"rows": [ ], "b":1, "a":"x"})";
    EXPECT_EQ(call_task(q.command, q.args), (Answer{true, R"({"rows": [ ], "b":1, "a":"x"})"}))
        << q.command;
    // Compares the whole log, so a query that made a second engine call would fail here too.
    EXPECT_EQ(call_log(), Log{q.engine_call}) << q.command;
  }
}

TEST(ResultsQueryFailures, WithoutReadableResultsEveryQueryFailsButRemovedStatusReadsZero) {
  const struct {
    const char* what;
    std::function<void(ResultsHarness&)> arrange;
    const char* failure;
  } situations[] = {
      {"nothing open", [](auto&) {}, kNoResults},
      {"results broken", [](auto& h) { break_slot(h.scan->open_results); }, kResultsBroken},
      // Open, but the engine refuses: its own reason, or the fallback sentence.
      {"engine refuses",
       [](auto& h) { h.open_into(*h.scan)->last_error = "group query is not valid JSON"; },
       "group query is not valid JSON"},
      {"engine refuses silently", [](auto& h) { h.open_into(*h.scan); },
       "The results could not be read."},
      // Disk-space results are no duplicates results.
      {"only disk space open", [](auto& h) { h.open_into(*h.space); }, kNoResults},
  };
  for (const auto& s : situations) {
    // A fresh harness per situation, so that a slot broken for one row does not carry over into
    // the next.
    ResultsHarness h;
    s.arrange(h);
    for (const QueryCase& q : kQueries) {
      // removed_status is expected to succeed in all five situations, even when the engine
      // refuses. The string_view makes this a comparison of text; two plain C strings would be
      // compared by address.
      const Answer expected = std::string_view(q.command) == "removed_status"
                                  ? Answer{true, kNothingRemoved}
                                  : Answer{false, s.failure};
      EXPECT_EQ(h.call_task(q.command, q.args), expected) << s.what << ": " << q.command;
    }
  }
}

TEST_F(ResultsCommands, AnUnreadableArgumentFailsBeforeTheResultsAreWaitedFor) {
  open_into(*scan);
  // Held as a running delete holds it: a query that took the lock would not answer.
  auto held = scan->open_results.lock();
  // The index has to be a whole number from zero up, so -1 and 1.5 are refused with different
  // reasons. bulk_plan insists on filters, although get_groups does without them, and a single
  // path given as a string is not taken as a list of one.
  const struct {
    const char* command;
    const char* args;
    const char* failure;
  } cases[] = {
      {"get_set_members", R"({"index":-1})",
       "invalid args `index` for command `get_set_members`: invalid value: integer `-1`, "
       "expected u64"},
      {"get_set_members", R"({"index":1.5})",
       "invalid args `index` for command `get_set_members`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"bulk_plan", R"({"query":{}})",
       "invalid args `query` for command `bulk_plan`: missing field `filters`"},
      {"set_protected_locations", R"({"paths":"/p"})",
       "invalid args `paths` for command `set_protected_locations`: invalid type: string "
       "\"/p\", expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_task(c.command, c.args), (Answer{false, c.failure})) << c.args;
  }
  // The refused calls left no trace: the engine was not asked, and "/p" was not stored. Reading
  // the list is possible here because it has its own lock, separate from the results held above.
  EXPECT_TRUE(call_log().empty());
  EXPECT_TRUE(list_in(*scan).empty());
}

TEST_F(ResultsCommands, AQueryWaitsForTheHolderAndAnswersFromTheStoreInstalledMeanwhile) {
  // The answer that would come back if the query picked its store before it had the lock.
  open_into(*scan)->answers["mv_get_groups"] = "old";
  AnswerLog answer;
  {
    auto held = scan->open_results.lock();
    send("get_groups", R"({"query":{"offset":0,"limit":50,"sort":"savings"}})", answer);
    // The absence of an answer can only be watched for a limited time. A slow machine cannot make
    // this check fail, since a late answer is what it expects.
    EXPECT_FALSE(answer.wait_for(1, std::chrono::milliseconds(100)));
    auto replacement = std::make_shared<OwnedStore>(mv::fake_engine::open_store());
    replacement->get()->answers["mv_get_groups"] = R"({"rows":[],"total":0,"offset":0})";
    **held = replacement;
  }
  // Outside the block, because the query can only go on once the guard is released.
  ASSERT_TRUE(answer.wait_for(1));
  EXPECT_EQ(answer.answers()[0], (Answer{true, R"({"rows":[],"total":0,"offset":0})"}));
}

// What the fake engine lists for a store whose user list is `user`.
std::string listing(const std::string& user) {
  // The user list is inserted as it is, so it must already be JSON text, such as ["/p"].
  return R"({"system":[],"home":[],"stores":[],"packages":[],"user":)" + user + "}";
}

// Unlike the queries, this command turns a broken slot or a failed listing into a successful null.
// Disk-space results give null as well, since the listing comes from the duplicates store.
TEST(ProtectedLocations, ListsTheOpenDuplicatesStoresLocationsOrNull) {
  const struct {
    const char* what;
    std::function<void(ResultsHarness&)> arrange;
    std::string answer;
  } cases[] = {
      {"nothing open", [](auto&) {}, "null"},
      {"only disk space open", [](auto& h) { h.open_into(*h.space); }, "null"},
      {"results broken", [](auto& h) { break_slot(h.scan->open_results); }, "null"},
      {"listing fails", [](auto& h) { h.open_into(*h.scan)->locations_fail = true; }, "null"},
      {"open", [](auto& h) { h.open_into(*h.scan)->protected_user = R"(["/p"])"; },
       listing(R"(["/p"])")},
  };
  for (const auto& c : cases) {
    ResultsHarness h;
    c.arrange(h);
    EXPECT_EQ(h.call_task("protected_locations"), (Answer{true, c.answer})) << c.what;
  }
}

// For each kind of results the list is stored first and applied to the open store second, disk
// space before duplicates. The lists and calls expected after a failure show how far the command
// got: with the disk-space results broken, its list is already new while the duplicates list is
// still old.
TEST(SetProtectedLocations, StoresAndAppliesTheListDiskSpaceFirstAndStopsAtTheFirstFailure) {
  const std::string kNew = R"({"paths":["/new","/two"]})";
  const Paths new_list{"/new", "/two"};
  const Paths old_list{"/old"};
  const std::string both_listing = listing(R"(["/new","/two"])");
  const struct {
    const char* what;
    std::function<void(ResultsHarness&)> arrange;
    bool ok;
    const char* answer;
    // The lists expected afterwards. The empty value in a row with a broken list is a placeholder
    // and is not compared.
    Paths space_after, scan_after;
    Log calls;
  } cases[] = {
      {"nothing open", [](auto&) {}, true, "null", new_list, new_list, {}},
      {"only disk space open",
       [](auto& h) { h.open_into(*h.space); },
       true,
       "null",
       new_list,
       new_list,
       {R"(mv_set_protected_locations(#1, ["/new","/two"]))"}},
      {"both open",
       [](auto& h) {
         // The order of opening gives the numbers: disk space becomes #1 and duplicates #2 in the
         // expected calls.
         h.open_into(*h.space);
         h.open_into(*h.scan);
       },
       true,
       both_listing.c_str(),
       new_list,
       new_list,
       {R"(mv_set_protected_locations(#1, ["/new","/two"]))",
        R"(mv_set_protected_locations(#2, ["/new","/two"]))", "mv_protected_locations(#2)"}},
      // A list the engine refuses for want of memory stays stored where it got to; later
      // installs apply it again.
      {"disk-space store refuses",
       [](auto& h) {
         // The refusal ends the command before the duplicates side is touched, so that list stays
         // old and #2 does not appear in the calls.
         MvStoreHandle* store = h.open_into(*h.space);
         store->protect_status = -1;
         store->last_error = "out of memory";
         h.open_into(*h.scan);
       },
       false,
       "out of memory",
       new_list,
       old_list,
       {R"(mv_set_protected_locations(#1, ["/new","/two"]))", "mv_last_error(#1)"}},
      {"duplicates store refuses silently",
       [](auto& h) { h.open_into(*h.scan)->protect_status = -1; },
       false,
       "The results could not be read.",
       new_list,
       new_list,
       {R"(mv_set_protected_locations(#1, ["/new","/two"]))", "mv_last_error(#1)"}},
      {"listing fails",
       [](auto& h) { h.open_into(*h.scan)->locations_fail = true; },
       false,
       "The results could not be read.",
       new_list,
       new_list,
       {R"(mv_set_protected_locations(#1, ["/new","/two"]))", "mv_protected_locations(#1)",
        "mv_last_error(#1)"}},
      {"disk-space list broken",
       [](auto& h) { break_slot(h.space->protected_paths); },
       false,
       kProtectedBroken,
       {},
       old_list,
       {}},
      {"disk-space results broken",
       [](auto& h) { break_slot(h.space->open_results); },
       false,
       kResultsBroken,
       new_list,
       old_list,
       {}},
      {"duplicates list broken",
       [](auto& h) { break_slot(h.scan->protected_paths); },
       false,
       kProtectedBroken,
       new_list,
       {},
       {}},
      {"duplicates results broken",
       [](auto& h) { break_slot(h.scan->open_results); },
       false,
       kResultsBroken,
       new_list,
       new_list,
       {}},
  };
  for (const auto& c : cases) {
    ResultsHarness h;
    **h.space->protected_paths.lock() = old_list;
    **h.scan->protected_paths.lock() = old_list;
    // Runs after the old lists are stored, because a row may break the very slot they are written
    // to.
    c.arrange(h);
    EXPECT_EQ(h.call_task("set_protected_locations", kNew), (Answer{c.ok, c.answer})) << c.what;
    EXPECT_EQ(call_log(), c.calls) << c.what;
    // A broken list cannot be read back; the other one can.
    if (h.space->protected_paths.lock()) {
      EXPECT_EQ(list_in(*h.space), c.space_after) << c.what;
    }
    if (h.scan->protected_paths.lock()) {
      EXPECT_EQ(list_in(*h.scan), c.scan_after) << c.what;
    }
  }
}

// Sends many changes at once and then checks that both lists and both stores agree on a single
// one. Which one wins is left open, as the order of the calls is not fixed.
TEST_F(ResultsCommands, OverlappingCallsLeaveOneListInForceEverywhere) {
  // Opened first, so this is #1 and the duplicates store is #2, the number the log search below
  // relies on.
  MvStoreHandle* space_store = open_into(*space);
  MvStoreHandle* scan_store = open_into(*scan);
  // Interleavings are up to the scheduler: a few rounds of 100 give a mix-up many chances.
  for (int round = 0; round < 5; ++round) {
    // Empties the log, so that the search for the last apply sees this round's calls only.
    mv::fake_engine::reset();
    AnswerLog answers;
    constexpr size_t kCalls = 100;
    for (size_t i = 0; i < kCalls; ++i) {
      // The first path makes each list distinct: call 7 sends ["/l7","/common"]. A list or store
      // left with another call's value is therefore noticed.
      send("set_protected_locations", R"({"paths":["/l)" + std::to_string(i) + R"(","/common"]})",
           answers);
    }
    // The lists and stores are read only after all 100 answers are in; before that, a running call
    // could still change them.
    ASSERT_TRUE(answers.wait_for(kCalls));
    for (const Answer& a : answers.answers()) EXPECT_TRUE(a.ok) << a;

    const Paths final_list = list_in(*scan);
    EXPECT_EQ(list_in(*space), final_list);
    const std::string final_json = mv::shell::to_json_text(final_list);
    EXPECT_EQ(space_store->protected_user, final_json);
    EXPECT_EQ(scan_store->protected_user, final_json);
    // The list left in force is the one applied last.
    Log log = call_log();
    // Searches from the end of the log, so the first match is the latest apply to the duplicates
    // store.
    auto last_apply = std::find_if(log.rbegin(), log.rend(), [](const std::string& c) {
      return c.starts_with("mv_set_protected_locations(#2, ");
    });
    // Has to stop the test when nothing was found, as the next line dereferences the result.
    ASSERT_NE(last_apply, log.rend());
    EXPECT_EQ(*last_apply, "mv_set_protected_locations(#2, " + final_json + ")");
  }

  // One after another, the last one sent wins.
  for (const char* paths : {R"(["/a"])", R"(["/b"])", "[]"}) {
    // Each call is answered before the next is sent, so here the winner is known. The last list is
    // empty, which must clear the earlier one and not count as no change.
    EXPECT_TRUE(call_task("set_protected_locations", R"({"paths":)" + str(paths) + "}").ok);
  }
  EXPECT_EQ(list_in(*space), Paths{});
  EXPECT_EQ(list_in(*scan), Paths{});
  EXPECT_EQ(space_store->protected_user, "[]");
  EXPECT_EQ(scan_store->protected_user, "[]");
}

// A call that reaches the store after a newer call kept its list puts the newer list on it: a
// delete judging in between never sees the older one.
TEST_F(ResultsCommands, ACallLateToTheStoreAppliesTheNewestKeptList) {
  MvStoreHandle* scan_store = open_into(*scan);
  AnswerLog answers;
  {
    // Stops the command between its two steps: it can store its list, but cannot reach the
    // duplicates store until this guard goes.
    auto held = scan->open_results.lock();
    send("set_protected_locations", R"({"paths":["/older"]})", answers);
    // Kept, so it waits for the held results now.
    ASSERT_TRUE(mv::test::eventually([&] { return list_in(*scan) == Paths{"/older"}; },
                                     std::chrono::seconds(60)));
    // Plays the newer call without a second command. Its generation is drawn after the older list
    // was kept, so it ranks as newer, and keeping a list does not need the results that are held
    // here.
    ASSERT_TRUE(mv::shell::keep_protected_list(*scan, {"/newer"},
                                               mv::shell::next_protected_generation())
                    .ok());
  }
  ASSERT_TRUE(answers.wait_for(1));
  // The overtaken call still reports success, although the list it applied is not the one it was
  // sent with.
  EXPECT_TRUE(answers.answers()[0].ok) << answers.answers()[0];
  EXPECT_EQ(scan_store->protected_user, R"(["/newer"])");
  EXPECT_EQ(list_in(*scan), Paths{"/newer"});
}

}  // namespace
