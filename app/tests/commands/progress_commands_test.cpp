// The commands answered at once: progress and cancel of scans and of the delete job, the
// engine's version and credential names, the home folder.
#include "commands/progress_commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "command_test_support.h"
#include "commands/delete_progress_commands.h"
#include "webview_test_support.h"

namespace {

using mv::shell::CommandAnswer;
using mv::shell::CommandEnv;
using mv::shell::OwnedScanContext;
using mv::shell::OwnedStore;
using mv::test::Answer;
using mv::test::break_slot;

// Answers are compared as whole strings, so the order of the keys counts as well as their values.
constexpr const char* kZeroProgress =
    R"({"phase":0,"files_found":0,"done":0,"total":0,"bytes_done":0,"bytes_total":0,)"
    R"("stalled_ms":0,"current_path":null})";
constexpr const char* kNoJob = R"({"running":false,"done":0,"total":0})";
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kReplacement = "\xEF\xBF\xBD";

// `text` between double quotes, as a JSON string without escapes is written.
std::string json_quoted(std::string_view text) {
  std::string q = "\"";
  q.append(text).append("\"");
  return q;
}

class ProgressCommands : public mv::test::CommandTest {
 protected:
  // Both sets are registered because the delete job's progress and cancel commands come from a
  // separate header.
  ProgressCommands() {
    mv::commands::register_progress_commands(dispatcher);
    mv::commands::register_delete_progress_commands(dispatcher);
  }

  // Puts a scan whose progress the test scripts into the running-scan slot of `state`.
  MvScanContext* start_scan(mv::shell::ResultsState& state) {
    // The slot keeps a share of the owner, so the returned raw pointer stays valid while the slot
    // is filled. What lock() returns is a temporary, gone at the end of the assignment, so later
    // commands can take the slot themselves.
    auto owner = std::make_shared<OwnedScanContext>(mv_options_new());
    **state.running_scan.lock() = owner;
    return owner->get();
  }

  // Fills the job slot and also marks the store's job as running. Both are needed, because a
  // filled slot whose store reports no running job makes cancel_delete answer false.
  MvStoreHandle* start_job() {
    auto owner = std::make_shared<OwnedStore>(mv::fake_engine::open_store());
    **del->current_job.lock() = owner;
    owner->get()->job_running = true;
    return owner->get();
  }
};

TEST_F(ProgressCommands, AnEmptyOrBrokenSlotReadsAsNothingRunning) {
  const struct {
    const char* command;
    const char* answer;
  } cases[] = {
      {"scan_progress", kZeroProgress}, {"space_scan_progress", kZeroProgress},
      {"cancel_scan", "false"},         {"cancel_space_scan", "false"},
      {"delete_progress", kNoJob},      {"cancel_delete", "false"},
  };
  // The intact slots have to come first, since nothing repairs a slot once it is broken.
  for (bool broken : {false, true}) {
    if (broken) {
      break_slot(scan->running_scan);
      break_slot(space->running_scan);
      break_slot(del->current_job);
    }
    for (const auto& c : cases) {
      EXPECT_EQ(call(c.command), (Answer{true, c.answer})) << c.command << " broken " << broken;
    }
  }
  // Checked once after both rounds: neither an empty nor a broken slot may lead to an engine call.
  EXPECT_TRUE(mv::fake_engine::calls().empty());
}

TEST_F(ProgressCommands, ShowTheRunningScansCountersAndTheEndOfItsPath) {
  MvScanContext* scanning = start_scan(*scan);
  // The 0 in second place shows up nowhere in the answer. The others are chosen to expose a lossy
  // conversion: the largest 64-bit unsigned value, and 2^53 + 1 = 9007199254740993, which a double
  // cannot hold. The shift binds tighter than the |, so the 1 is added to the shifted value.
  scanning->reading = {4, 0, 18446744073709551615u, 3, 9, 1u << 30, 1ull << 53 | 1, 5001};
  // 1976 + 1024 = 3000 bytes, of which exactly the last 1024 are shown after an ellipsis. A path
  // of exactly 1024 bytes is shown whole, without one.
  const std::string long_path = std::string(1976, '/') + std::string(1024, 'b');
  const std::string e_acute = "\xC3\xA9";
  // The limit counts bytes, not characters. Ten x, the three-byte euro sign and 1022 z make 1035
  // bytes; the last 1024 begin with the final two bytes of the sign, hence two replacements. The
  // two-byte letter followed by 1023 y leaves one.
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string path;
    std::string shown;  // as JSON
  } cases[] = {
      {"", "null"},
      {long_path, json_quoted(kEllipsis + std::string(1024, 'b'))},
      {std::string(1024, 'c'), json_quoted(std::string(1024, 'c'))},
      // Cut inside a character: each of its bytes left in front shows as U+FFFD.
      {std::string(10, 'x') + e_acute + std::string(1023, 'y'),
       json_quoted(kEllipsis + kReplacement + std::string(1023, 'y'))},
      {std::string(10, 'x') + euro + std::string(1022, 'z'),
       json_quoted(kEllipsis + kReplacement + kReplacement + std::string(1022, 'z'))},
      {"/d\xFF/\"q\"", json_quoted("/d" + kReplacement + "/\\\"q\\\"")},
  };
  for (const auto& c : cases) {
    // The same context stays in the slot for all cases; each call reads the path it holds at that
    // moment.
    scanning->current_path = c.path;
    EXPECT_EQ(call("scan_progress"),
              (Answer{true, R"({"phase":4,"files_found":18446744073709551615,"done":3,)"
                            R"("total":9,"bytes_done":1073741824,"bytes_total":9007199254740993,)"
                            R"("stalled_ms":5001,"current_path":)" +
                                c.shown + "}"}))
        << c.path.size();
  }
  // The other kind of scan is not running.
  EXPECT_EQ(call("space_scan_progress"), (Answer{true, kZeroProgress}));
}

TEST_F(ProgressCommands, CancelTellsTheRunningScanToStopAndDoesNotWait) {
  MvScanContext* scanning = start_scan(*space);
  // The scan sits in the slot of the space scan, so cancel_scan finds its own slot empty and must
  // leave this one untouched.
  EXPECT_EQ(call("cancel_scan"), (Answer{true, "false"}));
  EXPECT_FALSE(scanning->cancelled);
  // Until its task clears the slot, the scan stays there and may be told again.
  EXPECT_EQ(call("cancel_space_scan"), (Answer{true, "true"}));
  // A repeated request still answers true, because the answer tells whether a scan was there to be
  // told, not whether the flag changed.
  EXPECT_EQ(call("cancel_space_scan"), (Answer{true, "true"}));
  EXPECT_TRUE(scanning->cancelled);
}

TEST_F(ProgressCommands, AStopAfterTheJobEndedLeavesTheNextJobAlone) {
  MvStoreHandle* store = start_job();
  store->job_done = 3;
  store->job_total = 10;
  EXPECT_EQ(call("delete_progress"), (Answer{true, R"({"running":true,"done":3,"total":10})"}));
  EXPECT_EQ(call("cancel_delete"), (Answer{true, "true"}));
  EXPECT_TRUE(store->job_cancel);

  // The engine ended the job and cleared its flag; the job's task has not yet emptied the
  // slot.
  store->job_running = false;
  store->job_cancel = false;
  store->job_done = 10;
  // Drops the calls made while the job was running, so that the log compared below holds just
  // those of the next two commands.
  mv::fake_engine::reset();
  EXPECT_EQ(call("cancel_delete"), (Answer{true, "false"}));
  EXPECT_EQ(call("delete_progress"), (Answer{true, R"({"running":false,"done":10,"total":10})"}));
  // One entry is from each command: cancel_delete asks for the progress first and, seeing no
  // running job, sends no stop to the engine.
  EXPECT_EQ(mv::fake_engine::calls(),
            (std::vector<std::string>{"mv_delete_progress", "mv_delete_progress"}));

  // The next job on the same store starts without a stop request.
  store->job_running = true;
  // A stop request left over from the late cancel would still be set here and would end the new
  // job.
  EXPECT_FALSE(store->job_cancel);
}

TEST_F(ProgressCommands, AnswerTheEnginesVersionAndCredentialNames) {
  // A null version becomes a fixed word, and an invalid byte is replaced so that the answer
  // remains valid JSON.
  const struct {
    const char* version;
    const char* answer;
  } versions[] = {
      {"0.1.0", "\"0.1.0\""},
      {nullptr, "\"unknown\""},
      {"1.\xFF", "\"1.\xEF\xBF\xBD\""},
  };
  for (const auto& v : versions) {
    mv::fake_engine::set_version(v.version);
    EXPECT_EQ(call("get_version"), (Answer{true, v.answer}));
  }

  const struct {
    const char* list;
    Answer answer;
  } lists[] = {
      {" [ \".ssh\" , \"id_\\u0072sa\"]\n", {true, R"([".ssh","id_rsa"])"}},
      {"[]", {true, "[]"}},
      {R"({"a":1})", {false, "invalid type: map, expected a sequence"}},
      {R"(["a",1])", {false, "invalid type: integer `1`, expected a string"}},
      {R"(["a"] ["b"])",
       {false,
        "The JSON document has an improper structure: missing or superfluous commas, braces, "
        "missing keys, etc."}},
  };
  for (const auto& l : lists) {
    mv::fake_engine::set_credential_excludes(l.list);
    EXPECT_EQ(call("credential_excludes"), l.answer) << l.list;
  }
}

TEST_F(ProgressCommands, FindTheHomeFolderInHomeOrElseInThePasswordDatabase) {
  mv::test::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  // Copied into a string at once, because a later password lookup may overwrite the record
  // getpwuid returned.
  const std::string database_home = std::filesystem::weakly_canonical(user->pw_dir).string();

  const struct {
    std::optional<std::string> home;
    std::string answer;
  } cases[] = {
      {dir / "link/", json_quoted(dir / "real")},
      // A folder that cannot be resolved is answered as HOME has it.
      {dir / "gone/../x", json_quoted(dir / "gone/../x")},
      {"", json_quoted(database_home)},
      {std::nullopt, json_quoted(database_home)},
  };
  for (const auto& c : cases) {
    // A null value stands for HOME not being set. An empty HOME must lead to the same answer, the
    // folder from the password database.
    mv::test::ScopedEnv home("HOME", c.home ? c.home->c_str() : nullptr);
    EXPECT_EQ(call("get_home_dir"), (Answer{true, c.answer})) << c.home.value_or("(unset)");
  }
}

TEST_F(ProgressCommands, ScanProgressAnswersWhileATaskHoldsTheOpenResults) {
  MvScanContext* scanning = start_scan(*scan);
  scanning->reading.phase = 3;
  scanning->reading.files_found = 12;

  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  dispatcher.add_task("removed_status", [&](const CommandEnv& e) -> CommandAnswer {
    // Taken before the local mutex and held until the handler returns. The wait below releases
    // only the local mutex, so the open results stay locked all the while.
    auto results = e.get<mv::shell::ScanState>().open_results.lock();
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return mv::shell::JsonText{"null"};
  });
  mv::test::AnswerLog task;
  ASSERT_TRUE(dispatcher.dispatch(env, "removed_status", "{}", task.respond()));
  {
    std::unique_lock lock(mutex);
    // Progress must not be asked for before the task really holds the open results, or the test
    // would prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }

  // Asked from another thread, so that a progress command that waited for the open results
  // fails the test instead of hanging it.
  std::future<Answer> progress =
      std::async(std::launch::async, [&] { return call("scan_progress"); });
  // Only recorded here and checked after the release: leaving the test at this point would strand
  // the task in its wait, and the future's destructor would block on a progress call that is
  // stuck.
  const bool answered = progress.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The task has not answered yet, so it was still holding the open results when the progress call
  // finished.
  EXPECT_TRUE(task.answers().empty());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The handler refers to locals of this test, so the test may not end before the task has
  // answered.
  ASSERT_TRUE(task.wait_for(1));
  EXPECT_TRUE(answered);
  // The first 32 characters reach just past both scripted counters, up to the start of the next
  // key.
  EXPECT_EQ(progress.get().text.substr(0, 32), R"({"phase":3,"files_found":12,"don)");
}

}  // namespace
