// The disk-space commands against the fake engine: the scan into "space.mvs" and its restore,
// the questions, the history and the trash job, what each hands the engine, and what waits for
// what while a scan or a trash job runs.
#include "commands/space_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "commands/delete_commands.h"
#include "commands/delete_progress_commands.h"
#include "commands/progress_commands.h"
#include "commands/results_commands.h"
#include "scan_in_other_copy.h"
#include "webview_test_support.h"

namespace {

using mv::fake_engine::call_log;
using mv::test::Answer;
using mv::test::AnswerLog;
using mv::test::break_slot;
using mv::test::Latch;
using Log = std::vector<std::string>;

constexpr const char* kOverview = R"({"roots":["/r/a","/r/b"],"files":3})";
constexpr const char* kEarlier = R"({"roots":["/old"],"files":1})";
constexpr const char* kNoResults = "No scan results are open.";
constexpr const char* kBroken =
    "Scan results are unavailable after an internal error. Restart morvast.";
constexpr const char* kDeleteBusy =
    "A delete is already running. Wait for it to finish or stop it.";
constexpr const char* kReport = R"({"deleted":1,"freed_bytes":4,"failed":[]})";
const Answer kCancelled{true, R"({"status":"cancelled"})"};
const Answer kCompleted{true, std::string(R"({"status":"completed","overview":)") + kOverview + "}"};

// Every setter a disk-space scan could be given, and some it must leave alone.
constexpr const char* kOptions =
    R"({"options":{"paths":["/r/a","/r/b"],"min_size":4096,"max_size":9,"include_hidden":true,)"
    R"("threads":3,"analyze_dirs":true,"use_default_excludes":true,"skip_credentials":true,)"
    R"("excludes":["node_modules"],"exclude_paths":["/r/a/tmp"]}})";
constexpr const char* kBadNameOptions =
    R"({"options":{"paths":["/r"],"min_size":0,"max_size":0,"include_hidden":true,)"
    R"("threads":0,"excludes":["a/b"]}})";
constexpr const char* kBadNameText =
    "Could not use the Never Scan name \"a/b\": use a single file or folder name, not a path.";

// The calls from the first of `name` on.
Log calls_from(const std::string& name) {
  Log log = call_log();
  auto first = std::find_if(log.begin(), log.end(),
                            [&](const std::string& c) { return c.starts_with(name + "("); });
  return Log(first, log.end());
}

bool logged(const std::string& name) { return !calls_from(name).empty(); }

// The calls of the disk-space entries, in order.
Log space_calls() {
  Log log = call_log();
  std::erase_if(log, [](const std::string& c) { return !c.starts_with("mv_space_"); });
  return log;
}

// One run's command states, with the per-user cache and data folders in fresh folders.
struct SpaceHarness : mv::test::FakeCommandHarness {
  SpaceHarness() {
    mv::commands::register_space_commands(dispatcher);
    mv::commands::register_progress_commands(dispatcher);
    mv::commands::register_delete_progress_commands(dispatcher);
    mv::commands::register_delete_commands(dispatcher);
  }

  std::string scans() const { return cache / "com.larchfieldworks.morvast/scans"; }
  std::string store_path() const { return scans() + "/space.mvs"; }
  std::string history() const { return data / "com.larchfieldworks.morvast/space-history"; }

  // Opens a fake store as the disk-space results, answering `overview`.
  MvStoreHandle* open_space(const char* overview = kEarlier) {
    MvStoreHandle* store = open_into(*space);
    store->answers["mv_space_overview"] = overview;
    return store;
  }

  // The id of the store open for disk space, 0 for none, -1 when the slot is broken.
  int space_id() {
    auto guard = space->open_results.lock();
    if (!guard) return -1;
    return **guard ? (**guard)->get()->id : 0;
  }

  bool scan_running() {
    auto guard = space->running_scan.lock();
    return guard && **guard;
  }

  MvStoreHandle* job() {
    auto guard = del->current_job.lock();
    return guard && **guard ? (**guard)->get() : nullptr;
  }

  mv::test::TempDir cache;
  mv::test::ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
  mv::test::TempDir data;
  mv::test::ScopedEnv data_env{"XDG_DATA_HOME", data.path().c_str()};
};

class SpaceCommands : public ::testing::Test, public SpaceHarness {};

TEST(SpaceScan, SetsUpADiskSpaceScanAndInstallsItsStoreBeforeTheRunningSlotEmpties) {
  const std::string roots = R"(["/r/a","/r/b"])";
  const struct {
    bool earlier;  // results open before
    const char* options;
    Log setters;
  } cases[] = {
      {true, kOptions,
       {"mv_options_set_mode(2)", "mv_options_set_include_hidden(1)",
        "mv_options_set_threads(3)", "mv_options_set_skip_credentials(1)",
        "mv_options_add_never_scan_name(node_modules)",
        "mv_options_add_never_scan_path(/r/a/tmp)", "mv_options_add_root(/r/a)",
        "mv_options_add_root(/r/b)"}},
      // Threads 0 leave the engine's choice alone.
      {false,
       R"({"options":{"paths":["/r/a","/r/b"],"min_size":0,"max_size":0,"include_hidden":false,)"
       R"("threads":0}})",
       {"mv_options_set_mode(2)", "mv_options_set_include_hidden(0)",
        "mv_options_set_skip_credentials(0)", "mv_options_add_root(/r/a)",
        "mv_options_add_root(/r/b)"}},
  };
  for (const auto& c : cases) {
    SpaceHarness h;
    if (c.earlier) h.open_space();
    **h.space->protected_paths.lock() = {"/p"};
    mv::fake_engine::set_store_open({{{"mv_space_overview", kOverview}}});
    // Still running while the new store is read: the slot empties only after the install.
    mv::fake_engine::set_hook("mv_space_overview", [&] { EXPECT_TRUE(h.scan_running()); });

    EXPECT_EQ(h.call_task("start_space_scan", c.options), kCompleted);
    EXPECT_FALSE(h.scan_running());
    const int fresh = c.earlier ? 2 : 1;
    EXPECT_EQ(h.space_id(), fresh);
    EXPECT_EQ(h.open_id(), 0);  // the duplicates side is not touched

    Log expected = c.setters;
    expected.insert(expected.begin(), "mv_options_new()");
    const std::string id = "#" + std::to_string(fresh);
    for (const std::string& call :
         {"mv_scan_to_store(" + h.store_path() + ")",
          "mv_store_open(" + h.store_path() + ", " + roots + ")", "mv_space_overview(" + id + ")",
          "mv_set_protected_locations(" + id + R"(, ["/p"]))"}) {
      expected.push_back(call);
    }
    if (c.earlier) expected.push_back("mv_store_close(#1)");
    expected.push_back("mv_options_free()");
    EXPECT_EQ(call_log(), expected) << c.options;
  }
}

TEST_F(SpaceCommands, WhileAScanRunsASecondStartIsRefusedAndTheFirstFinishes) {
  mv::fake_engine::set_store_open({{{"mv_space_overview", kOverview}}});
  std::promise<void> started;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  mv::fake_engine::set_scan_to_store(0, [&](MvScanContext*) {
    started.set_value();
    going.wait();
  });
  AnswerLog first;
  send("start_space_scan", kOptions, first);
  started.get_future().wait();

  // Bad options are told as such; good ones are busy. Neither touches the running scan.
  EXPECT_EQ(call_task("start_space_scan", kBadNameOptions), (Answer{false, kBadNameText}));
  EXPECT_EQ(call_task("start_space_scan", kOptions),
            (Answer{false, "A disk space scan is already running. Wait for it to finish or "
                           "cancel it."}));
  EXPECT_TRUE(scan_running());
  // The duplicates side has a slot of its own.
  EXPECT_EQ(call("scan_progress").text.find(R"("phase":0)"), 1u);

  go.set_value();
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.answers()[0], kCompleted);
  EXPECT_FALSE(scan_running());
  EXPECT_EQ(call_task("space_overview"), (Answer{true, kOverview}));
}

// Two windows on one cache folder: the other copy's disk-space scan refuses this one's until
// its program is killed, while its duplicate scan, which writes another file, does not.
TEST_F(SpaceCommands, AnotherCopysDiskSpaceScanRefusesThisOnesButItsDuplicateScanDoesNot) {
  using mv::commands::ScanKind;
  using mv::test::ScanInOtherCopy;
  mv::fake_engine::set_store_open({{{"mv_space_overview", kOverview}}});
  ASSERT_TRUE(mv::commands::create_folders(scans()));
  {
    ScanInOtherCopy duplicates(ScanKind::Duplicates, scans() + "/last.mvs");
    EXPECT_EQ(duplicates.wait_running(), ScanInOtherCopy::kRunningLocked);
    EXPECT_EQ(call_task("start_space_scan", kOptions), kCompleted);
  }
  ScanInOtherCopy other(ScanKind::DiskSpace, store_path());
  EXPECT_EQ(other.wait_running(), ScanInOtherCopy::kRunningLocked);
  EXPECT_EQ(call_task("start_space_scan", kOptions),
            (Answer{false, "A disk space scan is already running. Wait for it to finish or "
                           "cancel it."}));
  other.kill();
  EXPECT_EQ(call_task("start_space_scan", kOptions), kCompleted);
  EXPECT_TRUE(mv::test::lexists(scans() + "/.space.mvs.mvscan"));
}

TEST(SpaceScan, ACancelledScanKeepsWhateverWasOpenBefore) {
  for (const bool earlier : {true, false}) {
    SpaceHarness h;
    if (earlier) h.open_space();
    std::promise<void> started;
    mv::fake_engine::set_scan_to_store(0, [&](MvScanContext* context) {
      started.set_value();
      mv::test::eventually([&] { return context->cancelled.load(); }, std::chrono::seconds(10));
    });
    AnswerLog scanning;
    h.send("start_space_scan", kOptions, scanning);
    started.get_future().wait();
    EXPECT_EQ(h.call("cancel_space_scan"), (Answer{true, "true"}));
    ASSERT_TRUE(scanning.wait_for(1));
    EXPECT_EQ(scanning.answers()[0], kCancelled);
    EXPECT_FALSE(h.scan_running());
    const Answer before = earlier ? Answer{true, kEarlier} : Answer{false, kNoResults};
    EXPECT_EQ(h.call_task("space_overview"), before);
    EXPECT_FALSE(logged("mv_store_open"));
  }
}

TEST_F(SpaceCommands, APollerNeverSeesTheScanEndedWhileTheOldOverviewIsStillOpen) {
  open_space();
  mv::fake_engine::set_store_open({{{"mv_space_overview", kOverview}}});
  mv::fake_engine::set_scan_to_store(0, [](MvScanContext* context) {
    context->reading.files_found = 1;
  });
  // The scan has ended; the install, holding the results, waits in the store's opening.
  std::promise<void> opening;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  mv::fake_engine::set_hook("mv_store_open", [&] {
    opening.set_value();
    released.wait();
  });
  AnswerLog scanning;
  send("start_space_scan", kOptions, scanning);
  opening.get_future().wait();

  // Only the progress is asked for here: the overview waits for the held results.
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(call("space_scan_progress").text.find(R"("files_found":1,)"), std::string::npos)
        << "the scan was told ended before its results were in";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  mv::fake_engine::set_hook("mv_store_open", {});
  release.set_value();
  ASSERT_TRUE(scanning.wait_for(1));
  EXPECT_EQ(scanning.answers()[0], kCompleted);
  EXPECT_EQ(call("space_scan_progress").text.find(R"("files_found":1,)"), std::string::npos);
  EXPECT_EQ(call_task("space_overview"), (Answer{true, kOverview}));
}

// A delete holds the duplicates results for its whole run, and a change of the protected list
// waits for them. The disk-space results are another store's: a restore and a finished
// disk-space scan go on meanwhile, and the waiting list reaches both stores all the same.
TEST_F(SpaceCommands, ADuplicatesDeleteHoldingItsResultsStallsNoDiskSpaceRestoreOrScan) {
  mv::commands::register_results_commands(dispatcher);
  open_space(kOverview);
  open_into(*scan);
  mv::fake_engine::set_store_open({{{"mv_space_overview", kOverview}}});
  AnswerLog change, restore, scanning;
  {
    auto held = scan->open_results.lock();
    send("set_protected_locations", R"({"paths":["/p"]})", change);
    // Applied to the disk-space store, the change goes on to wait for the held results.
    ASSERT_TRUE(mv::test::eventually([] { return logged("mv_set_protected_locations"); },
                                     std::chrono::seconds(10)));
    send("restore_last_space_scan", "{}", restore);
    send("start_space_scan", kOptions, scanning);
    // Milliseconds of work each; only a wait for the held results could take this long.
    EXPECT_TRUE(restore.wait_for(1, std::chrono::seconds(20)));
    EXPECT_TRUE(scanning.wait_for(1, std::chrono::seconds(20)));
    EXPECT_FALSE(change.wait_for(1, std::chrono::milliseconds(0)));
  }
  ASSERT_TRUE(change.wait_for(1));
  EXPECT_TRUE(change.answers()[0].ok) << change.answers()[0];
  ASSERT_EQ(restore.answers().size(), 1u);
  EXPECT_EQ(restore.answers()[0], (Answer{true, kOverview}));
  ASSERT_EQ(scanning.answers().size(), 1u);
  EXPECT_EQ(scanning.answers()[0], kCompleted);
  EXPECT_EQ((**space->open_results.lock())->get()->protected_user, R"(["/p"])");
  EXPECT_EQ((**scan->open_results.lock())->get()->protected_user, R"(["/p"])");
}

TEST(SpaceFailures, AScanThatFailsAfterCompletingLetsTheSupersededResultsGoToo) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::function<std::string(const SpaceHarness&)> failure;
    int open_after;
  } cases[] = {
      {"scan failed", [] { mv::fake_engine::set_scan_to_store(1); },
       [](auto&) { return "Could not complete the scan."; }, 1},
      {"new store unreadable", [] { mv::fake_engine::set_store_open(std::nullopt); },
       [](auto& h) { return "Could not read the results in " + h.store_path() + "."; }, 0},
      // The engine's own reason, as it gave it.
      {"overview failed",
       [] { mv::fake_engine::set_store_open(std::map<std::string, std::string>{}); },
       [](auto&) { return "The results could not be read."; }, 0},
  };
  for (const auto& c : cases) {
    SpaceHarness h;
    h.open_space();
    c.arrange();
    EXPECT_EQ(h.call_task("start_space_scan", kOptions), (Answer{false, c.failure(h)})) << c.what;
    EXPECT_FALSE(h.scan_running()) << c.what;
    EXPECT_EQ(h.space_id(), c.open_after) << c.what;
  }
}

TEST(SpaceRestore, AnswersTheOpenOverviewOrReopensSpaceMvsOrNull) {
  const struct {
    const char* what;
    std::function<void(SpaceHarness&)> arrange;
    struct {
      bool ok;
      const char* text;
    } answer;  // plain text: GCC 12 takes strings in a table of this shape for uninitialised reads
    Log calls;  // the store file's path as STORE
    int open_after;
  } cases[] = {
      {"nothing open, no file", [](auto&) {}, {true, "null"}, {}, 0},
      {"results open, file gone", [](auto& h) { h.open_space(kOverview); }, {true, kOverview},
       {"mv_space_overview(#1)"}, 1},
      {"file reopened",
       [](auto& h) {
         mv::test::write_file(h.store_path(), "");
         mv::fake_engine::set_store_open({{{"mv_space_overview", kOverview}}});
       },
       {true, kOverview},
       {"mv_store_open(STORE, null)", "mv_space_overview(#1)",
        "mv_set_protected_locations(#1, [])"},
       1},
      {"file damaged",
       [](auto& h) {
         mv::test::write_file(h.store_path(), "damaged");
         mv::fake_engine::set_store_open(std::nullopt);
       },
       {true, "null"},
       {"mv_store_open(STORE, null)"},
       0},
  };
  for (const auto& c : cases) {
    SpaceHarness h;
    c.arrange(h);
    EXPECT_EQ(h.call_task("restore_last_space_scan"), (Answer{c.answer.ok, c.answer.text}))
        << c.what;
    Log calls = call_log();
    for (std::string& call : calls) {
      if (const size_t at = call.find(h.store_path()); at != std::string::npos) {
        call.replace(at, h.store_path().size(), "STORE");
      }
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(h.space_id(), c.open_after) << c.what;
    // Looking for the file makes the scans folder, also when there is none.
    struct stat folder {};
    if (c.calls.empty()) {
      EXPECT_EQ(stat(h.scans().c_str(), &folder), 0) << c.what;
    }
  }
}

TEST_F(SpaceCommands, EachQuestionHandsTheEngineItsWholeRequestAndPassesTheAnswerOn) {
  MvStoreHandle* store = open_space();
  const struct {
    const char* command;
    const char* entry;
    const char* request;
  } cases[] = {
      {"space_children", "mv_space_children",
       R"({"node":null,"path":null,"by":"folder","limit":150,"per_group":40,"depth":1,)"
       R"("nested_limit":16})"},
      {"space_largest", "mv_space_largest",
       R"({"node":null,"path":null,"kind":"files","type":null,"limit":100})"},
      {"space_suggest", "mv_space_suggest",
       R"({"node":null,"path":null,"limit":50,"stale_days":365,"stale_min_bytes":104857600})"},
      {"space_skipped", "mv_space_skipped",
       R"({"node":null,"path":null,"reason":null,"limit":100,"offset":0})"},
  };
  for (const auto& c : cases) {
    // Not valid UTF-8 as the engine gave it; the page receives it repaired.
    store->answers[c.entry] = std::string(R"({"name":"a)") + "\xff" + R"("})";
    EXPECT_EQ(call_task(c.command, R"({"query":{}})"),
              (Answer{true, R"({"name":"a)" "\xEF\xBF\xBD" R"("})"}))
        << c.command;
    EXPECT_EQ(space_calls().back(), std::string(c.entry) + "(#1, " + c.request + ")");
  }
  // The protected list goes to a store when it is installed or changed, never with a
  // question, so neither an entry the engine refuses nor a slow mount in it reaches one.
  const Log calls = call_log();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) {
                            return call.starts_with("mv_set_protected_locations");
                          }),
            0)
      << ::testing::PrintToString(calls);
  store->protect_status = -1;
  EXPECT_TRUE(call_task("space_children", R"({"query":{}})").ok);

  // A node past 32 bits reaches the engine, which refuses it in its own words.
  store->answers.erase("mv_space_children");
  store->last_error = "disk-space query is not valid JSON";
  EXPECT_EQ(call_task("space_children", R"({"query":{"node":4294967296}})"),
            (Answer{false, "disk-space query is not valid JSON"}));
  EXPECT_EQ(space_calls().back(),
            R"(mv_space_children(#1, {"node":4294967296,"path":null,"by":"folder","limit":150,)"
            R"("per_group":40,"depth":1,"nested_limit":16}))");
}

TEST_F(SpaceCommands, AMalformedArgumentIsRefusedBeforeAnythingReachesTheEngine) {
  open_space();
  const std::string children = "invalid args `query` for command `space_children`: ";
  const std::string items = "invalid args `items` for command `space_trash`: ";
  const struct {
    const char* command;
    const char* args;
    std::string answer;
  } cases[] = {
      {"space_children", R"({"query":{"depth":256}})",
       children + "invalid value: integer `256`, expected u8"},
      {"space_children", R"({"query":{"limit":null}})",
       children + "invalid type: null, expected u64"},
      {"space_children", R"({"query":{"by":"Size"}})",
       children + "unknown variant `Size`, expected one of `folder`, `type`, `size`"},
      {"space_children", R"({"query":{"node":1,"node":2}})",
       children + "duplicate field `node`"},
      {"space_children", R"({"query":[null,null,"folder",1,2,3,4,5,null,null]})",
       children + "invalid length 10, expected fewer elements in array"},
      {"space_largest", R"({"query":{"limit":-1}})",
       "invalid args `query` for command `space_largest`: invalid value: integer `-1`, "
       "expected u64"},
      {"space_suggest", R"({"query":{"stale_days":0.5}})",
       "invalid args `query` for command `space_suggest`: invalid type: floating point `0.5`, "
       "expected u32"},
      {"space_skipped", R"({"query":{"offset":"0"}})",
       R"(invalid args `query` for command `space_skipped`: invalid type: string "0", )"
       "expected u64"},
      {"space_trash", R"({"items":[{"kind":"folder","id":3}]})",
       items + "unknown variant `folder`, expected one of `dir`, `file`"},
      {"space_trash", R"({"items":[{"id":3}]})", items + "missing field `kind`"},
      {"space_trash", R"({})", items + "command space_trash missing required key items"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_task(c.command, c.args), (Answer{false, c.answer})) << c.args;
  }
  EXPECT_EQ(space_calls(), Log{});
  EXPECT_EQ(job(), nullptr);
}

TEST(SpaceWithoutResults, EveryCallOnTheResultsAnswersWhyAndTouchesNothing) {
  const char* commands[][2] = {
      {"space_overview", "{}"},
      {"space_children", R"({"query":{}})"},
      {"space_largest", R"({"query":{}})"},
      {"space_suggest", R"({"query":{}})"},
      {"space_skipped", R"({"query":{}})"},
      {"space_history", "{}"},
      {"space_trash", R"({"items":[]})"},
  };
  for (const bool broken : {false, true}) {
    SpaceHarness h;
    // Duplicates results are no disk-space results.
    h.open_into(*h.scan);
    if (broken) break_slot(h.space->open_results);
    for (const auto& [command, args] : commands) {
      EXPECT_EQ(h.call_task(command, args), (Answer{false, broken ? kBroken : kNoResults}))
          << command;
      EXPECT_EQ(h.job(), nullptr) << command;
    }
    EXPECT_EQ(space_calls(), Log{});
    // The history folder is made before the results are looked at.
    struct stat folder {};
    EXPECT_EQ(stat(h.history().c_str(), &folder), 0);
  }
}

TEST(SpaceHistory, HandsTheEngineTheFolderBytesOrTellsWhyItCannotBeMade) {
  SpaceHarness h;
  MvStoreHandle* store = h.open_space();
  store->answers["mv_space_history"] = R"({"previous":null})";

  // A data folder that is not UTF-8 reaches the engine byte for byte.
  const std::string odd = h.data / "\xff";
  setenv("XDG_DATA_HOME", odd.c_str(), 1);
  EXPECT_EQ(h.call_task("space_history"), (Answer{true, R"({"previous":null})"}));
  const std::string folder = odd + "/com.larchfieldworks.morvast/space-history";
  EXPECT_EQ(space_calls(), Log{"mv_space_history(#1, " + folder + ")"});
  struct stat made {};
  EXPECT_EQ(stat(folder.c_str(), &made), 0);

  // A plain file in the folder's place.
  mv::test::write_file(h.history(), "");
  setenv("XDG_DATA_HOME", h.data.path().c_str(), 1);
  EXPECT_EQ(h.call_task("space_history"),
            (Answer{false, "Could not create " + h.history() + ": Not a directory (os error 20)"}));
  EXPECT_EQ(space_calls().size(), 1u);

  // The engine's reason for refusing, as it gave it.
  std::remove(h.history().c_str());
  store->answers.erase("mv_space_history");
  store->last_error = "these results are not a disk-space scan";
  EXPECT_EQ(h.call_task("space_history"),
            (Answer{false, "these results are not a disk-space scan"}));
}

TEST_F(SpaceCommands, TrashSendsTheItemsInTheirOrderAndPassesTheReportOn) {
  MvStoreHandle* store = open_space();
  store->answers["mv_space_trash"] = kReport;
  const struct {
    const char* args;
    const char* request;
  } cases[] = {
      {R"({"items":[]})", R"({"items":[]})"},
      {R"({"items":[{"kind":"file","id":4},["dir",2],{"kind":"file","id":4}]})",
       R"({"items":[{"kind":"file","id":4},{"kind":"dir","id":2},{"kind":"file","id":4}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_task("space_trash", c.args), (Answer{true, kReport})) << c.args;
    EXPECT_EQ(space_calls().back(),
              std::string("mv_space_trash(#1, ") + c.request + ", trash_callback, null)");
    EXPECT_EQ(job(), nullptr);
  }
  store->answers.erase("mv_space_trash");
  store->last_error = "too many items at once (10001; at most 10000)";
  EXPECT_EQ(call_task("space_trash", R"({"items":[]})"),
            (Answer{false, "too many items at once (10001; at most 10000)"}));
  EXPECT_EQ(job(), nullptr);
}

// What the settings file protects is refused beside the program's own folders and the page's
// list, for the trash job alone; another window's job is named as such.
TEST_F(SpaceCommands, TrashAddsTheFoldersTheSettingsFileProtectsAndNamesAnotherWindowsJob) {
  mv::commands::register_results_commands(dispatcher);
  MvStoreHandle* store = open_space();
  store->answers["mv_space_trash"] = kReport;
  ASSERT_TRUE(call_task("set_protected_locations", R"({"paths":["/kept"]})").ok);
  mv::test::write_file(data / "com.larchfieldworks.morvast/settings.json",
                       R"({"protectedFolders":["/new"]})");
  mv::fake_engine::reset();
  EXPECT_EQ(call_task("space_trash", R"({"items":[["file",1]]})"), (Answer{true, kReport}));
  Log calls = call_log();
  std::erase_if(calls, [](const std::string& c) {
    return !c.starts_with("mv_set_protected_locations(") && !c.starts_with("mv_space_trash(");
  });
  EXPECT_EQ(calls, (Log{R"(mv_set_protected_locations(#1, ["/kept","/new"]))",
                        R"(mv_space_trash(#1, {"items":[{"kind":"file","id":1}]}, )"
                        "trash_callback, null)",
                        R"(mv_set_protected_locations(#1, ["/kept"]))"}));

  store->answers.clear();
  store->last_error = "A delete is already running";
  EXPECT_EQ(call_task("space_trash", R"({"items":[["file",1]]})"),
            (Answer{false, "A delete is already running in another window. Wait for it to "
                           "finish."}));
  EXPECT_EQ(job(), nullptr);
}

TEST_F(SpaceCommands, WhileATrashJobRunsQuestionsAndASecondJobWaitAndADuplicatesDeleteIsBusy) {
  MvStoreHandle* store = open_space();
  store->answers = {{"mv_space_trash", kReport}, {"mv_space_children", R"({"groups":[]})"}};
  store->job_running = true;
  store->job_done = 1;
  store->job_total = 2;
  MvStoreHandle* duplicates = open_into(*scan);
  duplicates->answers["mv_delete_duplicates"] = kReport;
  Latch latch;
  latch.hold({"mv_space_trash"});

  AnswerLog first;
  AnswerLog later;
  send("space_trash", R"({"items":[["file",1]]})", first);
  latch.wait_started();
  EXPECT_EQ(job(), store);
  EXPECT_EQ(call("delete_progress"), (Answer{true, R"({"running":true,"done":1,"total":2})"}));
  EXPECT_EQ(call_task("delete_duplicates", R"({"selection":null,"extra":[],"useTrash":true})"),
            (Answer{false, kDeleteBusy}));
  send("space_children", R"({"query":{}})", later);
  send("space_trash", R"({"items":[["dir",2]]})", later);
  EXPECT_FALSE(later.wait_for(1, std::chrono::milliseconds(200)));
  EXPECT_EQ(space_calls().size(), 1u);

  latch.release();
  ASSERT_TRUE(first.wait_for(1));
  ASSERT_TRUE(later.wait_for(2));
  EXPECT_EQ(first.answers()[0], (Answer{true, kReport}));
  std::vector<Answer> answers = later.answers();
  std::sort(answers.begin(), answers.end(), [](auto& a, auto& b) { return a.text < b.text; });
  EXPECT_EQ(answers, (std::vector<Answer>{{true, kReport}, {true, R"({"groups":[]})"}}));
  EXPECT_EQ(job(), nullptr);
  EXPECT_FALSE(logged("mv_delete_duplicates"));
}

}  // namespace
