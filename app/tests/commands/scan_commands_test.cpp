// The duplicate scan into the store file, its install in place of the open results, and the
// restore of the last scan after a restart, against the fake engine.
#include "commands/scan_commands.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "commands/progress_commands.h"
#include "commands/results_commands.h"
#include "scan_in_other_copy.h"
#include "store/removed_paths.h"
#include "store/side_files.h"
#include "util/unique_fd.h"
#include "webview_test_support.h"

namespace {

using mv::commands::ScanKind;
using mv::fake_engine::call_log;
using mv::shell::OwnedScanContext;
using mv::test::Answer;
using mv::test::AnswerLog;
using mv::test::break_slot;
using Log = std::vector<std::string>;

constexpr const char* kOptions =
    R"({"options":{"paths":["/r/a","/r/b"],"min_size":1,"max_size":0,"include_hidden":false,)"
    R"("threads":0}})";
constexpr const char* kBadNameOptions =
    R"({"options":{"paths":["/r"],"min_size":1,"max_size":0,"include_hidden":false,)"
    R"("threads":0,"excludes":["a/b"]}})";
constexpr const char* kBadNameText =
    "Could not use the Never Scan name \"a/b\": use a single file or folder name, not a path.";
constexpr const char* kSummary = R"({"duplicate_groups":1})";
const Answer kCancelled{true, R"({"status":"cancelled"})"};
const Answer kCompleted{true, R"({"status":"completed","overview":{"duplicate_groups":1}})"};

// The calls from the first of `name` on.
Log calls_from(const std::string& name) {
  Log log = call_log();
  auto first = std::find_if(log.begin(), log.end(),
                            [&](const std::string& c) { return c.starts_with(name + "("); });
  return Log(first, log.end());
}

bool contains_call(const std::string& name) { return !calls_from(name).empty(); }

size_t count_calls(const std::string& name) {
  return std::ranges::count_if(call_log(),
                               [&](const std::string& c) { return c.starts_with(name + "("); });
}

// One set of command states, with the per-user cache folder in a fresh folder.
struct ScanHarness : mv::test::FakeCommandHarness {
  ScanHarness() {
    mv::commands::register_scan_commands(dispatcher);
    mv::commands::register_progress_commands(dispatcher);
    mv::commands::register_results_commands(dispatcher);
  }

  std::string scans() const { return cache / "com.larchfieldworks.morvast/scans"; }
  std::string store_path() const { return scans() + "/last.mvs"; }

  bool scan_running() {
    auto guard = scan->running_scan.lock();
    return guard && **guard;
  }

  mv::test::TempDir cache;
  mv::test::ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
};

class ScanCommands : public ::testing::Test, public ScanHarness {};

TEST_F(ScanCommands, ACompletedScanReplacesTheOpenResultsWithTheProtectedListApplied) {
  mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
  open_into(*scan);
  **scan->protected_paths.lock() = {"/p"};

  EXPECT_EQ(call_task("start_scan", kOptions), kCompleted);
  EXPECT_EQ(open_id(), 2);
  EXPECT_FALSE(scan_running());
  // The superseded store closes in the swap; the context goes once the slot let go of it.
  const std::string path = store_path();
  EXPECT_EQ(
      calls_from("mv_scan_to_store"),
      (Log{"mv_scan_to_store(" + path + ")", "mv_store_open(" + path + R"(, ["/r/a","/r/b"]))",
           "mv_store_summary(#2)", R"(mv_set_protected_locations(#2, ["/p"]))",
           "mv_store_close(#1)", "mv_options_free()"}));

  struct stat folder {};
  ASSERT_EQ(stat(scans().c_str(), &folder), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(folder.st_mode & 0777, 0777 & ~mask);
}

TEST(ScanCommandFailures, EveryWayOutEmptiesTheRunningSlotAndAnswersItsText) {
  const std::string kUnreadable = "Could not read the results in ";
  const struct {
    const char* what;
    std::function<void(ScanHarness&)> arrange;
    const char* args;
    std::function<std::string(const ScanHarness&)> failure;  // empty: the cancelled answer
    int open_after;  // the previous results (1), none (0), or a broken slot (-1)
  } cases[] = {
      {"options refused", [](auto&) {}, kBadNameOptions, [](auto&) { return kBadNameText; }, 1},
      {"scan failed", [](auto&) { mv::fake_engine::set_scan_to_store(1); }, kOptions,
       [](auto&) { return "Could not complete the scan."; }, 1},
      {"mode cannot be stored", [](auto&) { mv::fake_engine::set_scan_to_store(3); }, kOptions,
       [](auto&) { return "This scan mode cannot save its results."; }, 1},
      {"cancelled",
       [](auto&) {
         mv::fake_engine::set_scan_to_store(0, [](MvScanContext* c) { mv_options_cancel(c); });
       },
       kOptions, nullptr, 1},
      {"worker failed",
       [](auto&) {
         mv::fake_engine::set_scan_to_store(
             0, [](MvScanContext*) { throw std::runtime_error("disk on fire"); });
       },
       kOptions, [](auto&) { return "The scan stopped after an internal error: disk on fire"; }, 1},
      {"cache folder not UTF-8",
       [](auto& h) { setenv("XDG_CACHE_HOME", (h.cache / "\xff").c_str(), 1); }, kOptions,
       [](auto&) { return "The results file path is not valid UTF-8."; }, 1},
      {"cache folder is a file",
       [](auto& h) {
         mv::test::write_file(h.cache / "file", "");
         setenv("XDG_CACHE_HOME", (h.cache / "file").c_str(), 1);
       },
       kOptions,
       [](auto& h) {
         return "Could not create " + (h.cache / "file") +
                "/com.larchfieldworks.morvast/scans: Not a directory (os error 20)";
       },
       1},
      // Once the new file is in place, the superseded store is let go as well: its removal
      // history would be written beside the new scan's store.
      {"new store unreadable", [](auto&) { mv::fake_engine::set_store_open(std::nullopt); },
       kOptions, [&](auto& h) { return kUnreadable + h.store_path() + "."; }, 0},
      {"summary failed", [](auto&) {}, kOptions,
       [](auto&) { return "The results could not be read."; }, 0},
      {"protected list broken",
       [](auto& h) {
         mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
         break_slot(h.scan->protected_paths);
       },
       kOptions,
       [](auto&) {
         return "Protected locations are unavailable after an internal error. Restart morvast.";
       },
       0},
      {"open results broken", [](auto& h) { break_slot(h.scan->open_results); }, kOptions,
       [](auto&) {
         return "Scan results are unavailable after an internal error. Restart morvast.";
       },
       -1},
  };
  for (const auto& c : cases) {
    ScanHarness h;
    h.open_into(*h.scan);
    c.arrange(h);
    const Answer expected = c.failure ? Answer{false, c.failure(h)} : kCancelled;
    EXPECT_EQ(h.call_task("start_scan", c.args), expected) << c.what;
    EXPECT_FALSE(h.scan_running()) << c.what;
    EXPECT_EQ(h.open_id(), c.open_after) << c.what;
    if (c.open_after == 0) {
      // The new store, when there was one, was closed too: nothing else is left open.
      EXPECT_TRUE(contains_call("mv_store_close")) << c.what;
    }
  }
}

TEST_F(ScanCommands, ACancelFromAnotherThreadEndsTheScanAndKeepsTheEarlierResults) {
  open_into(*scan);
  std::promise<void> started;
  mv::fake_engine::set_scan_to_store(0, [&](MvScanContext* context) {
    started.set_value();
    mv::test::eventually([&] { return context->cancelled.load(); }, std::chrono::seconds(10));
  });
  AnswerLog first;
  send("start_scan", kOptions, first);
  started.get_future().wait();

  // While it runs, good options are refused as busy and bad ones report their fault.
  EXPECT_EQ(call_task("start_scan", kOptions),
            (Answer{false, "A scan is already running. Wait for it to finish or cancel it."}));
  EXPECT_EQ(call_task("start_scan", kBadNameOptions), (Answer{false, kBadNameText}));
  EXPECT_TRUE(scan_running());

  EXPECT_EQ(call("cancel_scan"), (Answer{true, "true"}));
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.answers()[0], kCancelled);
  EXPECT_EQ(open_id(), 1);
  EXPECT_FALSE(scan_running());
  EXPECT_FALSE(contains_call("mv_store_open"));
}

// Two windows on one cache folder: while one copy scans, the other's scan is refused at once
// instead of replacing the file that the first is about to open, and the lock goes with the
// scan, whether it completes or its program is killed.
TEST_F(ScanCommands, AnotherCopysScanRefusesThisOnesUntilItEndsOrIsKilled) {
  mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
  ASSERT_TRUE(mv::commands::create_folders(scans()));
  const Answer busy{false, "A scan is already running. Wait for it to finish or cancel it."};
  // Held from the scan's start until its new store is installed.
  const struct {
    const char* hold_in;
    bool killed;
  } cases[] = {{"mv_scan_to_store", false}, {"mv_store_open", false}, {"mv_scan_to_store", true}};
  for (const auto& c : cases) {
    mv::test::ScanInOtherCopy other(ScanKind::Duplicates, store_path(), c.hold_in);
    EXPECT_EQ(other.wait_running(), mv::test::ScanInOtherCopy::kRunningLocked) << c.hold_in;
    const size_t scans_before = count_calls("mv_scan_to_store");
    EXPECT_EQ(call_task("start_scan", kOptions), busy) << c.hold_in << c.killed;
    EXPECT_EQ(count_calls("mv_scan_to_store"), scans_before) << c.hold_in;
    EXPECT_FALSE(scan_running());
    if (c.killed) {
      other.kill();
    } else {
      EXPECT_EQ(other.finish(), R"(ok {"status":"completed","overview":{"copy":2}})");
    }
    EXPECT_EQ(call_task("start_scan", kOptions), kCompleted) << c.hold_in << c.killed;
  }
  // Never written: nothing in it for another program to read or lose.
  const std::string lock = scans() + "/.last.mvs.mvscan";
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Where no lock can be had, the scan goes on as it would without one.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
  EXPECT_EQ(call_task("start_scan", kOptions), kCompleted);
}

// A tool that hard-links identical files links the scan's empty lock file with one of the
// journal's. The scan holds its lock while the engine stamps the old journal and opens the new
// store, each under the journal's locks: neither waits for the scan's own lock, and the file the
// link also named keeps its name.
TEST_F(ScanCommands, AScanLockLinkedToAJournalLockNeverMakesTheScanWaitForItself) {
  ASSERT_TRUE(mv::commands::create_folders(scans()));
  const std::string path = store_path();
  const std::string scan_lock = scans() + "/.last.mvs.mvscan";
  for (const char* suffix : {"mvlock", "mvwrite"}) {
    SCOPED_TRACE(suffix);
    const std::string journal_lock = scans() + "/.last.removed.json." + suffix;
    unlink(scan_lock.c_str());
    unlink(journal_lock.c_str());
    mv::test::write_file(scan_lock, "");
    ASSERT_EQ(link(scan_lock.c_str(), journal_lock.c_str()), 0);
    // From before journals named their store: the scan stamps it.
    mv::test::write_file(scans() + "/last.removed.json", R"({"overflowed":false,"paths_b64":[]})");
    mv::test::ChildCopy child([&](int to_parent, int) {
      mv::fake_engine::reset();
      mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
      // What the engine does beside the store in these calls, under the journal's locks.
      mv::fake_engine::set_hook("mv_scan_to_store", [&] { (void)mv::stamp_side_files(path); });
      mv::fake_engine::set_hook("mv_store_open", [&] {
        mv::RemovedPathSet set;
        (void)mv::load_removed_journal(set, path, true);
      });
      mv::shell::ScanState state;
      mv::commands::ScanOptions options;
      options.paths = {"/other"};
      const mv::shell::CommandAnswer answer = mv::commands::run_scan_into_results(
          state, ScanKind::Duplicates, mv_store_summary, path, options);
      mv::test::ChildCopy::say(to_parent,
                               answer ? "ok " + answer->text : "failed " + answer.error());
      _exit(0);
    });
    EXPECT_EQ(child.line(), "ok " + kCompleted.text);
    EXPECT_TRUE(mv::test::lexists(scan_lock));
    EXPECT_TRUE(mv::test::lexists(journal_lock));
  }
}

// Earlier versions left a journal lock beside each store file. Only one of the program's own
// shape that no one holds may go: a user's file at the name, or a link, stays as it was.
TEST(OldJournalLocks, GoOnlyWhenOfTheProgramsShapeAndUnheld) {
  const auto make = [](const std::string& path, std::string_view bytes, mode_t mode) {
    mv::test::write_file(path, bytes);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const struct {
    const char* what;
    // Makes the entry at the path; a lock it takes is held while the clean-up runs.
    std::function<mv::UniqueFd(const std::string& path)> arrange;
    bool removed;
    bool needs_root = false;  // to give the file away
  } cases[] = {
      {"empty", [&](auto& p) { make(p, "", 0600); return mv::UniqueFd(); }, true},
      {"a mark", [&](auto& p) { make(p, "12345678", 0600); return mv::UniqueFd(); }, true},
      {"held",
       [&](auto& p) {
         make(p, "12345678", 0600);
         mv::UniqueFd held(open(p.c_str(), O_RDONLY | O_CLOEXEC));
         EXPECT_EQ(flock(held.get(), LOCK_EX), 0);
         return held;
       },
       false},
      {"0644", [&](auto& p) { make(p, "", 0644); return mv::UniqueFd(); }, false},
      {"nine bytes", [&](auto& p) { make(p, "my notes\n", 0600); return mv::UniqueFd(); }, false},
      {"two links",
       [&](auto& p) {
         make(p + ".other", "12345678", 0600);
         EXPECT_EQ(link((p + ".other").c_str(), p.c_str()), 0);
         return mv::UniqueFd();
       },
       false},
      {"a link to one of that shape",
       [&](auto& p) {
         make(p + ".other", "12345678", 0600);
         mv::test::make_link(p + ".other", p);
         return mv::UniqueFd();
       },
       false},
      {"another user's",
       [&](auto& p) {
         make(p, "12345678", 0600);
         EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
         return mv::UniqueFd();
       },
       false, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    mv::test::TempDir scans;
    std::vector<mv::UniqueFd> held;
    for (const char* name : {"last.lock", "space.lock"}) held.push_back(c.arrange(scans / name));
    make(scans / "notes.lock", "", 0600);
    const std::string before = mv::test::read_file(scans / "last.lock");

    mv::commands::remove_old_journal_locks(scans.path());
    for (const char* name : {"last.lock", "space.lock"}) {
      EXPECT_EQ(mv::test::lexists(scans / name), !c.removed) << c.what << " " << name;
    }
    if (!c.removed) {
      EXPECT_EQ(mv::test::read_file(scans / "last.lock"), before) << c.what;
    }
    EXPECT_TRUE(mv::test::lexists(scans / "notes.lock")) << c.what;
    EXPECT_EQ(mv::test::lexists(scans / "last.lock.other"),
              std::string_view(c.what).find("link") != std::string_view::npos)
        << c.what;
  }
}

TEST_F(ScanCommands, TheNewStoreIsOpenedOnlyOnceTheHolderOfTheOpenResultsLetsGo) {
  mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
  open_into(*scan);
  AnswerLog answer;
  {
    // A delete runs on the previous results for as long as this is held; opening the new
    // store now would start its removal history while the delete still writes the old one.
    auto held = scan->open_results.lock();
    send("start_scan", kOptions, answer);
    mv::test::eventually([] { return contains_call("mv_scan_to_store"); },
                         std::chrono::seconds(10));
    EXPECT_FALSE(answer.wait_for(1, std::chrono::milliseconds(100)));
    EXPECT_FALSE(contains_call("mv_store_open"));
  }
  ASSERT_TRUE(answer.wait_for(1));
  EXPECT_EQ(answer.answers()[0], kCompleted);
  EXPECT_EQ(open_id(), 2);
}

TEST_F(ScanCommands, AListSentWhileAScanInstallsIsTheOneTheNewStoreKeeps) {
  mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
  open_into(*scan);
  **scan->protected_paths.lock() = {"/older"};
  **space->protected_paths.lock() = {"/older"};
  AnswerLog change;
  // The list changes while the new store is being opened, read and installed.
  mv::fake_engine::set_hook("mv_store_open", [&] {
    send("set_protected_locations", R"({"paths":["/newest"]})", change);
    EXPECT_FALSE(change.wait_for(1, std::chrono::milliseconds(100)));
  });
  EXPECT_EQ(call_task("start_scan", kOptions), kCompleted);
  ASSERT_TRUE(change.wait_for(1));
  EXPECT_EQ(
      change.answers()[0],
      (Answer{true, R"({"system":[],"home":[],"stores":[],"packages":[],"user":["/newest"]})"}));
  EXPECT_EQ(open_id(), 2);
  EXPECT_EQ((**scan->open_results.lock())->get()->protected_user, R"(["/newest"])");
  EXPECT_EQ(**scan->protected_paths.lock(), std::vector<std::string>{"/newest"});
  EXPECT_EQ(**space->protected_paths.lock(), std::vector<std::string>{"/newest"});
}

TEST(RestoreLastScan, AnswersTheOpenSummaryOrReopensTheFileOrNull) {
  const struct {
    const char* what;
    std::function<void(ScanHarness&)> arrange;
    bool ok;
    const char* answer;  // a failure without a text: the cache folder's
    Log calls;           // the store file's path as STORE
    int open_after;
  } cases[] = {
      {"nothing open, no file", [](auto&) {}, true, "null", {}, 0},
      {"results open",
       [](auto& h) {
         h.open_into(*h.scan);
         auto open = h.scan->open_results.lock();
         (**open)->get()->answers["mv_store_summary"] = kSummary;
       },
       true,
       kSummary,
       {"mv_store_summary(#1)"},
       1},
      // A restart: the file is there and the protected list was sent before.
      {"file reopened",
       [](auto& h) {
         mv::test::write_file(h.store_path(), "");
         **h.scan->protected_paths.lock() = {"/p"};
         mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
       },
       true,
       kSummary,
       {"mv_store_open(STORE, null)", "mv_store_summary(#1)",
        R"(mv_set_protected_locations(#1, ["/p"]))"},
       1},
      {"open results cannot say, file reopened",
       [](auto& h) {
         h.open_into(*h.scan);
         mv::test::write_file(h.store_path(), "");
         mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
       },
       true,
       kSummary,
       {"mv_store_summary(#1)", "mv_last_error(#1)", "mv_store_open(STORE, null)",
        "mv_store_summary(#2)", "mv_set_protected_locations(#2, [])", "mv_store_close(#1)"},
       2},
      {"file unreadable",
       [](auto& h) {
         mv::test::write_file(h.store_path(), "");
         mv::fake_engine::set_store_open(std::nullopt);
       },
       true,
       "null",
       {"mv_store_open(STORE, null)"},
       0},
      {"file without a summary",
       [](auto& h) { mv::test::write_file(h.store_path(), ""); },
       true,
       "null",
       {"mv_store_open(STORE, null)", "mv_store_summary(#1)", "mv_last_error(#1)",
        "mv_store_close(#1)"},
       0},
      {"open results broken",
       [](auto& h) {
         mv::test::write_file(h.store_path(), "");
         mv::fake_engine::set_store_open({{{"mv_store_summary", kSummary}}});
         break_slot(h.scan->open_results);
       },
       false,
       "Scan results are unavailable after an internal error. Restart morvast.",
       {"mv_store_open(STORE, null)", "mv_store_summary(#1)", "mv_store_close(#1)"},
       -1},
      {"cache folder is a file",
       [](auto& h) {
         mv::test::write_file(h.cache / "file", "");
         setenv("XDG_CACHE_HOME", (h.cache / "file").c_str(), 1);
       },
       false,
       "",
       {},
       0},
  };
  for (const auto& c : cases) {
    ScanHarness h;
    c.arrange(h);
    Answer expected{c.ok, c.answer};
    if (!expected.ok && expected.text.empty()) {
      expected.text = "Could not create " + (h.cache / "file") +
                      "/com.larchfieldworks.morvast/scans: Not a directory (os error 20)";
    }
    EXPECT_EQ(h.call_task("restore_last_scan"), expected) << c.what;
    Log calls = call_log();
    for (std::string& call : calls) {
      if (const size_t at = call.find(h.store_path()); at != std::string::npos) {
        call.replace(at, h.store_path().size(), "STORE");
      }
    }
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(h.open_id(), c.open_after) << c.what;
  }
}

}  // namespace
