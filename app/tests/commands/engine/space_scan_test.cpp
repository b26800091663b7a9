// The disk-space scan, its restore after a restart, the questions, the history and the trash
// job, end to end on the real engine over a small folder in the sandbox, with the per-user
// cache folder in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/trash_callback.h"
#include "engine_command_support.h"
#include "mv.h"

namespace {

using mv::shell::JsonValue;
using mv::test::Answer;
using mv::test::AnswerLog;
using mv::test::eventually;
using mv::test::failure_reasons;
using mv::test::member;
using mv::test::number_at;
using mv::test::parsed;
using mv::test::ProgramRun;
using mv::test::space_options_json;
using mv::test::TempDir;

// The fixed front of a completed scan's answer. What follows it is the overview and one closing
// brace, so the overview can be cut out as raw text and compared byte for byte.
const std::string kCompletedFront = R"({"status":"completed","overview":)";

// The overview inside a completed scan's answer.
std::string overview_of(const Answer& answer) {
  // An EXPECT does not end the function, so the same front is tested again below before the text
  // is cut.
  EXPECT_TRUE(answer.ok && answer.text.starts_with(kCompletedFront)) << answer;
  if (!answer.text.starts_with(kCompletedFront)) return "";
  // The 1 taken off is the brace that closes the outer object. With the overview {"files":4} the
  // answer is 45 characters long: 45 less the front's 33 less 1 leaves the overview's 11.
  return answer.text.substr(kCompletedFront.size(),
                            answer.text.size() - kCompletedFront.size() - 1);
}

// The items a children answer lists, by name, with their ids.
struct Listed {
  std::string name;
  std::string kind;
  // Kept as the number's text, since the trash requests paste it into their JSON without quotes.
  std::string id;
};

// Flattens the groups of the answer into one list, in the order answered. An answer without groups
// gives an empty list, and a group without items is passed over; a refused answer is recorded as a
// failure first.
std::vector<Listed> listed(const Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer;
  std::vector<Listed> out;
  const JsonValue v = parsed(answer.text);
  const JsonValue* groups = member(v, "groups");
  if (!groups) return out;
  for (const JsonValue& group : groups->items) {
    const JsonValue* items = member(group, "items");
    if (!items) continue;
    for (const JsonValue& item : items->items) {
      out.push_back({member(item, "name")->text, member(item, "kind")->text,
                     member(item, "id")->text});
    }
  }
  return out;
}

// Sorted, so that a comparison does not depend on the order in which the engine lists the items.
std::vector<std::string> names(const std::vector<Listed>& items) {
  std::vector<std::string> out;
  for (const Listed& item : items) out.push_back(item.name);
  std::sort(out.begin(), out.end());
  return out;
}

// What `space_children` of the folder `path` lists.
std::vector<Listed> children_of(ProgramRun& run, const std::string& path) {
  // The path goes into the JSON as it is, so it must hold no quote or backslash.
  return listed(run.call_task("space_children", R"({"query":{"path":")" + path + R"("}})"));
}

// Gives the error text when the overview is refused, so that a comparison with a number fails and
// shows the reason.
std::string removed_count(ProgramRun& run) {
  const Answer overview = run.call_task("space_overview");
  return overview.ok ? number_at(overview.text, "removed_count") : overview.text;
}

using DiskSpaceScan = mv::test::SpaceFolder;

// The inner block ends the first run before the second one starts, which stands for the restart.
// Only what the first run left on disk can reach the second.
TEST_F(DiskSpaceScan, ACompletedScanIsInstalledAnsweredAndRestoredAfterARestart) {
  std::string overview;
  {
    ProgramRun run;
    overview = overview_of(run.call_task("start_space_scan", space_options_json(root.path())));
    const JsonValue v = parsed(overview);
    // Compares the keys as a list: a missing, added or reordered key fails the test.
    EXPECT_EQ(v.keys, (std::vector<std::string>{
                          "roots", "generated_at", "scan_time_ns", "volume", "files", "dirs",
                          "bytes", "logical", "dataless_files", "dataless_logical", "hard_links",
                          "excluded", "errors", "incomplete_dirs", "removed_count",
                          "removed_bytes", "skipped", "types"}));
    EXPECT_EQ(number_at(overview, "files"), std::to_string(kFiles)) << overview;
    // The question must give the very text that the scan's own answer carried.
    EXPECT_EQ(run.call_task("space_overview"), (Answer{true, overview}));
    // The whole scan and the root folder list what the fixture holds.
    EXPECT_FALSE(listed(run.call_task("space_children", R"({"query":{}})")).empty());
    EXPECT_EQ(names(children_of(run, root.path())),
              (std::vector<std::string>{"a", "b", "four"}));
    // The duplicates side knows nothing of it.
    EXPECT_EQ(run.call_task("restore_last_scan"), (Answer{true, "null"}));
  }
  ProgramRun restarted;
  // Asked before the restore on purpose: a new run opens no results by itself.
  EXPECT_EQ(restarted.call_task("space_overview"), (Answer{false, "No scan results are open."}));
  // The whole text must match, generated_at and scan_time_ns with it, so a fresh scan of the same
  // folder would not pass for the saved one.
  EXPECT_EQ(restarted.call_task("restore_last_space_scan"), (Answer{true, overview}));
  // The restore also opens the results: the question refused two lines earlier is now answered.
  EXPECT_EQ(restarted.call_task("space_overview"), (Answer{true, overview}));
}

TEST_F(DiskSpaceScan, RestoreAnswersTheOpenResultsOrTheFileOrNull) {
  {
    // With nothing saved yet, the restore succeeds with null instead of failing.
    ProgramRun fresh;
    EXPECT_EQ(fresh.call_task("restore_last_space_scan"), (Answer{true, "null"}));
    struct stat folder {};
    // The folder for saved scans is there even though this run has scanned nothing.
    EXPECT_EQ(stat((cache / "com.larchfieldworks.morvast/scans").c_str(), &folder), 0);
  }
  ProgramRun run;
  const std::string overview =
      overview_of(run.call_task("start_space_scan", space_options_json(root.path())));
  // Open results are answered without the file.
  ASSERT_EQ(std::remove(store_path().c_str()), 0);
  EXPECT_EQ(run.call_task("restore_last_space_scan"), (Answer{true, overview}));

  // A store file that cannot be read as results counts as none: the restore answers null, not an
  // error, and the question after it shows that nothing was opened.
  mv::test::write_file(store_path(), "not a results file");
  ProgramRun restarted;
  EXPECT_EQ(restarted.call_task("restore_last_space_scan"), (Answer{true, "null"}));
  EXPECT_EQ(restarted.call_task("space_overview"),
            (Answer{false, "No scan results are open."}));
}

TEST_F(DiskSpaceScan, TheHistoryIsRecordedOnceInTheDataFolder) {
  TempDir data;
  // Set before the run is made, so that the run finds the temporary data folder from its start.
  mv::test::ScopedEnv data_env("XDG_DATA_HOME", data.path().c_str());
  const std::string folder = data / "com.larchfieldworks.morvast/space-history";
  ProgramRun run;
  // Without open results the history is refused, yet its folder exists afterwards.
  EXPECT_EQ(run.call_task("space_history"), (Answer{false, "No scan results are open."}));
  struct stat made {};
  EXPECT_EQ(stat(folder.c_str(), &made), 0);

  ASSERT_TRUE(run.call_task("start_space_scan", space_options_json(root.path())).ok);
  const Answer first = run.call_task("space_history");
  ASSERT_TRUE(first.ok) << first;
  const JsonValue report = parsed(first.text);
  ASSERT_NE(member(report, "previous"), nullptr) << first;
  // The key must be there and hold null: the first recorded scan has no earlier one to be compared
  // with.
  EXPECT_EQ(member(report, "previous")->type, JsonValue::Type::Null) << first;

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  struct stat before {};
  ASSERT_EQ(stat(files[0].c_str(), &before), 0);
  // Lets the clock move on, so that a rewrite of the file would show in its modification time.
  // Without the pause, a rewrite could fall on the same timestamp and go unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The same scan again records nothing new and leaves the file as it was.
  const Answer second = run.call_task("space_history");
  EXPECT_TRUE(second.ok) << second;
  struct stat after {};
  ASSERT_EQ(stat(files[0].c_str(), &after), 0);
  // Both parts of the time are compared, since a rewrite could change either one alone.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(DiskSpaceScan, ATrashedFileLandsInTheTrashAndLeavesTheResults) {
  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_space_scan", space_options_json(root.path())).ok);
  std::string id;
  for (const Listed& item : children_of(run, root / "a")) {
    if (item.name == "two") id = item.id;
  }
  // An empty id would make the request below malformed JSON, and the test would then fail for the
  // wrong reason.
  ASSERT_FALSE(id.empty());

  const Answer report =
      run.call_task("space_trash", R"({"items":[{"kind":"file","id":)" + id + "}]}");
  ASSERT_TRUE(report.ok) << report;
  EXPECT_EQ(number_at(report.text, "deleted"), "1") << report;
  // Looked up by the original path, because the name inside the Trash may differ from the file's
  // own; the content is then read under the name found.
  const std::optional<mv::test::Trashed> trashed = mv::test::find_trashed(root / "a/two");
  ASSERT_TRUE(trashed) << "no Trash entry for " << root / "a/two";
  EXPECT_EQ(mv::test::read_file(mv::test::trash_dir() + "/files/" + trashed->name),
            std::string(3000, 'b'));
  // The open results drop the file without a new scan, and the overview counts it as removed.
  EXPECT_EQ(names(children_of(run, root / "a")), std::vector<std::string>{"one"});
  EXPECT_EQ(removed_count(run), "1");
}

// Plays the trash job by hand: it holds the open results, starts a second scan, trashes a file
// through the old handle and then lets go. The new scan may be answered only after that, and must
// carry nothing of the job's bookkeeping.
TEST_F(DiskSpaceScan, ATrashJobOnTheSupersededResultsEndsBeforeTheNewScanInstalls) {
  {
    ProgramRun run;
    ASSERT_TRUE(run.call_task("start_space_scan", space_options_json(root.path())).ok);
    std::string id;
    for (const Listed& item : children_of(run, root.path())) {
      if (item.name == "four") id = item.id;
    }
    ASSERT_FALSE(id.empty());
    struct stat before {};
    // Remembers the store file's inode, by which the wait below tells the new file from the old
    // one.
    ASSERT_EQ(stat(store_path().c_str(), &before), 0);

    AnswerLog rescan;
    {
      // Held as a trash job on the open results holds it, for its whole run.
      auto open = mv::shell::use_open_results(*run.space);
      ASSERT_TRUE(open.ok());
      // Sent without waiting for the answer, which cannot come while this block holds the results.
      run.send("start_space_scan", space_options_json(root.path()), rescan);
      // The new scan's store file replaces the old one while the job still runs.
      ASSERT_TRUE(eventually(
          [&] {
            struct stat now {};
            // A different inode means that another file has taken the name. While stat fails the
            // condition is just not met yet, and the wait goes on.
            return stat(store_path().c_str(), &now) == 0 && now.st_ino != before.st_ino;
          },
          mv::test::kScanPatience));
      // Taken from the held results, so the job works on the old scan, to which the id belongs,
      // though the new scan's file is already in place.
      MvStoreHandle* superseded = (**open)->get();
      const std::string request = R"({"items":[{"kind":"file","id":)" + id + "}]}";
      const char* report =
          mv_space_trash(superseded, request.c_str(), mv::commands::trash_callback, nullptr);
      ASSERT_NE(report, nullptr) << mv_last_error(superseded);
      EXPECT_EQ(number_at(report, "deleted"), "1") << report;
      // The wait must run out: an answer within these 50 ms would mean that the new results were
      // installed under a running job. The end of the block releases the results and lets the scan
      // finish.
      EXPECT_FALSE(rescan.wait_for(1, std::chrono::milliseconds(50)));
    }
    ASSERT_TRUE(rescan.wait_for(1, std::chrono::seconds(60)));
    const std::string overview = overview_of(rescan.answers()[0]);
    // The job counted its removal on the old results, so the new ones start from zero.
    EXPECT_EQ(number_at(overview, "removed_count"), "0") << overview;
    // Scanned before the job removed its file, which the new results still count.
    EXPECT_EQ(number_at(overview, "files"), std::to_string(kFiles)) << overview;
  }
  ProgramRun restarted;
  ASSERT_TRUE(restarted.call_task("restore_last_space_scan").ok);
  // Read back from disk: the old job's removal did not get into the new scan's file either.
  EXPECT_EQ(removed_count(restarted), "0");
}

// Gives "0" for a missing name, after recording the failure, so that the request built from it
// stays valid JSON.
std::string id_in(ProgramRun& run, const std::string& folder, const std::string& name) {
  for (const Listed& item : children_of(run, folder)) {
    if (item.name == name) return item.id;
  }
  ADD_FAILURE() << name << " is not listed in " << folder;
  return "0";
}

// The saved results, settings and history live in the program's own folders: a clean-up of the
// home folder neither suggests them nor moves them, nor a folder holding one, to the Trash.
TEST_F(DiskSpaceScan, TheProgramsOwnFoldersAreNeitherSuggestedNorTrashed) {
  const std::string home = root.path();
  // The three variables place the program's own folders inside the scanned one, where the scan
  // will list them. They are set before the run is made.
  mv::test::ScopedEnv cache_home("XDG_CACHE_HOME", (root / ".cache").c_str());
  mv::test::ScopedEnv data_home("XDG_DATA_HOME", (root / ".local/share").c_str());
  mv::test::ScopedEnv config_home("XDG_CONFIG_HOME", (root / ".config").c_str());
  const std::string id = "com.larchfieldworks.morvast";
  const std::string own_cache = root / (".cache/" + id);
  const std::string own_data = root / (".local/share/" + id);
  const std::string own_config = root / (".config/" + id);
  mv::test::write_file(own_cache + "/webkit/blob", std::string(5000, 'k'));
  mv::test::write_file(own_data + "/space-history/h", std::string(900, 'h'));
  mv::test::write_file(own_config + "/settings", std::string(700, 's'));
  // Another program's cache beside the own one. It shows that the own folder is left out for what
  // it is, and not because caches in general are.
  mv::test::write_file(root / ".cache/thumbnails/t", std::string(6000, 't'));

  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_space_scan", space_options_json(home)).ok);
  // A change of the user's list keeps the own folders protected.
  const std::string user_list = R"({"paths":[")" + (root / "elsewhere") + R"("]})";
  const Answer set = run.call_task("set_protected_locations", user_list);
  ASSERT_TRUE(set.ok) << set;

  const Answer suggested = run.call_task("space_suggest", R"({"query":{}})");
  ASSERT_TRUE(suggested.ok) << suggested;
  std::vector<std::string> caches;
  const JsonValue answer = parsed(suggested.text);
  for (const JsonValue& kind : member(answer, "kinds")->items) {
    // The other kinds of suggestion are of no concern here.
    if (member(kind, "key")->text != "caches") continue;
    for (const JsonValue& item : member(kind, "items")->items) {
      caches.push_back(member(item, "path")->text);
    }
  }
  // Exactly one path: the own cache lies in the same .cache folder and must be missing from the
  // list.
  EXPECT_EQ(caches, std::vector<std::string>{root / ".cache/thumbnails"}) << suggested;

  auto dir = [](const std::string& n) { return R"({"kind":"dir","id":)" + n + "}"; };
  // Six items in one job: the three own folders, the .cache that holds one of them, a file inside
  // an own folder, and the thumbnails, the one item that may go.
  const std::string items =
      dir(id_in(run, root / ".cache", id)) + "," + dir(id_in(run, root / ".local/share", id)) +
      "," + dir(id_in(run, root / ".config", id)) + "," + dir(id_in(run, home, ".cache")) + "," +
      R"({"kind":"file","id":)" + id_in(run, own_cache + "/webkit", "blob") + "}," +
      dir(id_in(run, root / ".cache", "thumbnails"));
  ASSERT_TRUE(run.call_task("set_protected_locations", user_list).ok);
  const Answer report = run.call_task("space_trash", R"({"items":[)" + items + "]}");
  const std::string holds = "is, or holds, a protected location";
  // The map must match as a whole, so the thumbnails may not appear in it. A folder that is or
  // contains a protected one gets the first reason, an item below a protected one the second.
  EXPECT_EQ(failure_reasons(report), (std::map<std::string, std::string>{
                                  {own_cache, holds},
                                  {own_data, holds},
                                  {own_config, holds},
                                  {root / ".cache", holds},
                                  {own_cache + "/webkit/blob", "is in a protected location"},
                              }))
      << report;
  // Five of the six are refused, and the sixth still goes: a refusal does not stop the rest of the
  // job.
  EXPECT_EQ(number_at(report.text, "deleted"), "1") << report;
  EXPECT_TRUE(std::filesystem::exists(own_cache + "/webkit/blob"));
  EXPECT_FALSE(std::filesystem::exists(root / ".cache/thumbnails"));
}

// An entry the user wrote with ".." protects the folder it names and nothing it passes on the
// way: b stays, a goes to the Trash.
TEST_F(DiskSpaceScan, AProtectedEntryWithDotsProtectsOnlyTheFolderItNames) {
  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_space_scan", space_options_json(root.path())).ok);
  // The entry passes through a and names b. Protection by the text's leading part would wrongly
  // cover a as well.
  const std::string entry = root / "a/../b";
  const Answer set = run.call_task("set_protected_locations", R"({"paths":[")" + entry + R"("]})");
  ASSERT_TRUE(set.ok) << set;

  auto dir = [](const std::string& n) { return R"({"kind":"dir","id":)" + n + "}"; };
  const std::string items =
      dir(id_in(run, root.path(), "a")) + "," + dir(id_in(run, root.path(), "b"));
  const Answer report = run.call_task("space_trash", R"({"items":[)" + items + "]}");
  // Both folders are in the same job, and b alone may be refused.
  EXPECT_EQ(failure_reasons(report), (std::map<std::string, std::string>{
                                  {root / "b", "is, or holds, a protected location"},
                              }))
      << report;
  EXPECT_EQ(number_at(report.text, "deleted"), "1") << report;
  EXPECT_FALSE(std::filesystem::exists(root / "a"));
  // The file inside is checked, not just the folder, so a b emptied by the job would fail too.
  EXPECT_TRUE(std::filesystem::exists(root / "b/three"));
  EXPECT_TRUE(mv::test::find_trashed(root / "a")) << "no Trash entry for " << root / "a";
}

}  // namespace
