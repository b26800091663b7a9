// The duplicate scan, its restore after a restart, the one-shot comparison and a delete on the
// superseded results, end to end on the real engine over small folders in the sandbox, with
// the per-user cache folder in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_command_support.h"
#include "mv.h"

namespace {

using mv::shell::JsonValue;
using mv::test::Answer;
using mv::test::AnswerLog;
using mv::test::eventually;
using mv::test::kContent;
using mv::test::member;
using mv::test::number_at;
using mv::test::options_json;
using mv::test::parsed;
using mv::test::protected_in_space;
using mv::test::ProgramRun;
using mv::test::TempDir;

// Answers whether the keys of each object in `v` rise strictly in byte order, so a repeated key
// fails as well. `items` holds object values and array elements alike, so the recursion reaches
// objects nested in either; a scalar, having neither keys nor items, passes.
bool keys_sorted_everywhere(const JsonValue& v) {
  for (size_t i = 1; i < v.keys.size(); ++i) {
    if (!(v.keys[i - 1] < v.keys[i])) return false;
  }
  for (const JsonValue& item : v.items) {
    if (!keys_sorted_everywhere(item)) return false;
  }
  return true;
}

// The strings of the array at `key` in `object`, sorted.
std::vector<std::string> sorted_strings(const JsonValue& object, std::string_view key) {
  // A missing key gives an empty list rather than a crash, so the caller's comparison with the
  // expected paths reports it.
  std::vector<std::string> out;
  if (const JsonValue* array = member(object, key)) {
    for (const JsonValue& item : array->items) out.push_back(item.text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first row of a page answered by a query command.
JsonValue first_row(const Answer& page) {
  // EXPECT and ADD_FAILURE are used because ASSERT returns without a value, which a function
  // returning a JsonValue can't do. An empty row comes back after a failure, and the caller's own
  // checks go on with it.
  EXPECT_TRUE(page.ok) << page;
  JsonValue v = parsed(page.text);
  const JsonValue* rows = member(v, "rows");
  if (!rows || rows->items.empty()) {
    ADD_FAILURE() << "no rows: " << page;
    return JsonValue{};
  }
  // `rows` points into the local `v`, so the row must leave by value.
  return rows->items[0];
}

using DuplicateScan = mv::test::ScannedFolder;

// The inner block ends the first run before `restarted` is built, so the second run has no state
// in memory to lean on and must find the summary through the cache folder. `summary` lives outside
// the block to be compared across the two runs.
TEST_F(DuplicateScan, ACompletedScanIsInstalledAndComesBackAfterARestart) {
  std::string summary;
  {
    ProgramRun run;
    const Answer answer = run.call_task("start_scan", options_json(root.path()));
    ASSERT_TRUE(answer.ok) << answer;
    const std::string front = R"({"status":"completed","overview":)";
    ASSERT_TRUE(answer.text.starts_with(front)) << answer;
    // Cuts the overview object out of the answer: `front` is 33 characters, so from an answer of
    // 133 characters this takes 99, leaving off the last brace, which closes the outer object. It
    // holds while the overview is the last key.
    summary = answer.text.substr(front.size(), answer.text.size() - front.size() - 1);
    EXPECT_EQ(number_at(summary, "duplicate_groups"), "1") << summary;
    // Compared as text, so the restore has to give the overview byte for byte as the scan did, key
    // order included.
    EXPECT_EQ(run.call_task("restore_last_scan"), (Answer{true, summary}));

    const JsonValue group = first_row(
        run.call_task("get_groups", R"({"query":{"offset":0,"limit":50,"sort":"savings"}})"));
    EXPECT_EQ(sorted_strings(group, "files"),
              (std::vector<std::string>{root / "a/f", root / "b/f", root / "c"}));
    // R/c shares the content but is a loose file, so it belongs to the group of files above and
    // not to the set of identical folders.
    const JsonValue set =
        first_row(run.call_task("get_identical_sets", R"({"query":{"offset":0,"limit":50}})"));
    std::vector<std::string> folders;
    if (const JsonValue* dirs = member(set, "dirs")) {
      for (const JsonValue& dir : dirs->items) folders.push_back(member(dir, "path")->text);
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{root / "a", root / "b"}));
  }
  ProgramRun restarted;
  EXPECT_EQ(restarted.call_task("restore_last_scan"), (Answer{true, summary}));
}

TEST_F(DuplicateScan, ACancelFromAnotherThreadKeepsTheEarlierResults) {
  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_scan", options_json(root.path())).ok);
  const Answer earlier = run.call_task("restore_last_scan");

  // Two big files of equal content keep the hashing busy long enough to be cancelled.
  TempDir big;
  // The cast to 64 bits matters: 2 << 30 is 2147483648, one more than a 32-bit int holds. Equal
  // sizes keep the two files candidates for each other.
  mv::test::make_sparse_file(big / "one", uint64_t{2} << 30);
  mv::test::make_sparse_file(big / "two", uint64_t{2} << 30);
  AnswerLog scanning;
  run.send("start_scan", options_json(big.path()), scanning);
  // A cancel sent before the scan is under way would have nothing to stop, so the test waits for
  // the running scan to show. The pointer is tested before it is followed because lock() can come
  // back empty.
  ASSERT_TRUE(eventually(
      [&] {
        auto running = run.scan->running_scan.lock();
        return running && **running;
      },
      mv::test::kScanPatience));
  EXPECT_EQ(run.call("cancel_scan"), (Answer{true, "true"}));
  ASSERT_TRUE(scanning.wait_for(1, std::chrono::seconds(60)));
  EXPECT_EQ(scanning.answers()[0], (Answer{true, R"({"status":"cancelled"})"}));
  // The cancelled scan must leave both the open results and the stored ones alone: this checks the
  // running program, and the restart below checks what is on disk.
  EXPECT_EQ(run.call_task("restore_last_scan"), earlier);

  ProgramRun restarted;
  EXPECT_EQ(restarted.call_task("restore_last_scan"), earlier);
}

TEST_F(DuplicateScan, ADeleteOnTheSupersededResultsLeavesNoRemovalsInTheNewScan) {
  {
    ProgramRun run;
    ASSERT_TRUE(run.call_task("start_scan", options_json(root.path())).ok);
    // The inode tells a replaced file from a rewritten one: a new file renamed over the same path
    // has another st_ino, while writing in place would keep it and let the wait below run out.
    struct stat before {};
    ASSERT_EQ(stat(store_path().c_str(), &before), 0);

    // Declared outside the block because the scan's answer may arrive after the old results are
    // let go.
    AnswerLog rescan;
    {
      // Held as a delete on the open results holds it, for its whole run.
      auto open = mv::shell::use_open_results(*run.scan);
      ASSERT_TRUE(open.ok());
      run.send("start_scan", options_json(root.path()), rescan);
      // The new scan's store file replaces the old one while the delete still runs.
      ASSERT_TRUE(eventually(
          [&] {
            struct stat now {};
            return stat(store_path().c_str(), &now) == 0 && now.st_ino != before.st_ino;
          },
          mv::test::kScanPatience));
      const std::string request = R"([{"path":")" + (root / "a") + R"(","keepers":[")" +
                                  (root / "b") + R"("],"bytes":)" +
                                  std::to_string(kContent.size()) + "}]";
      // The raw handle is valid while `open` holds the results, so it must not be used past this
      // block. The engine takes the bare array of items here, without the "items" object that
      // wraps it in the command's arguments.
      MvStoreHandle* superseded = (**open)->get();
      const char* report = mv_delete_folders(superseded, request.c_str(), 0, nullptr, nullptr);
      ASSERT_NE(report, nullptr) << mv_last_error(superseded);
      EXPECT_EQ(number_at(report, "deleted"), "1") << report;
      const char* status = mv_removed_status(superseded);
      ASSERT_NE(status, nullptr);
      // Shows that the delete was recorded on the old results; without this, the zero counts below
      // would prove nothing.
      EXPECT_NE(number_at(status, "count"), "0") << status;
    }
    // Waited for outside the block, so a scan that needs the old results released before it can
    // answer is not held up by this test.
    ASSERT_TRUE(rescan.wait_for(1, std::chrono::seconds(60)));
    EXPECT_TRUE(rescan.answers()[0].ok) << rescan.answers()[0];
    EXPECT_EQ(run.removed_count(), "0");
  }
  // The count is read again from the stored results, since a removal written to the new store file
  // would show up after a restart.
  ProgramRun restarted;
  ASSERT_TRUE(restarted.call_task("restore_last_scan").ok);
  EXPECT_EQ(restarted.removed_count(), "0");
}

// The user's part of the protected locations of the open duplicates results.
std::vector<std::string> user_protected(ProgramRun& run) {
  // Needs open results: with none the command answers null, which has no "user" key and would read
  // here as an empty list.
  const Answer answer = run.call_task("protected_locations");
  EXPECT_TRUE(answer.ok) << answer;
  return sorted_strings(parsed(answer.text), "user");
}

// The page sends its saved list at start-up, before any results are open: a list the engine
// would refuse must not be kept then, or every later scan would end in that refusal after
// replacing the saved results.
TEST_F(DuplicateScan, ARefusedProtectedListIsNeverKeptAndTheScansAfterItAreInstalled) {
  ProgramRun run;
  const std::string kept = root / "a";
  ASSERT_TRUE(run.call_task("set_protected_locations", R"({"paths":[")" + kept + R"("]})").ok);
  const struct {
    const char* args;
    const char* error;
  } refused[] = {
      {R"({"paths":["rel/x"]})", R"(protected location "rel/x" is not an absolute path)"},
      {R"({"paths":["/ok",""]})", R"(protected location "" is not an absolute path)"},
      {R"({"paths":["/a\u0000b"]})", "nul byte found in provided data at position: 2"},
  };
  auto refuse_each = [&](const char* when) {
    for (const auto& r : refused) {
      EXPECT_EQ(run.call_task("set_protected_locations", r.args), (Answer{false, r.error}))
          << when << ": " << r.args;
    }
  };
  const std::vector<std::string> in_force{kept};

  refuse_each("nothing open");
  EXPECT_EQ(run.call_task("protected_locations"), (Answer{true, "null"}));
  // The first round shows that the list accepted before any results were open is applied to both
  // kinds of scan, and the second that refusals made with results open did not disturb it. R/b is
  // the control: it must stay unprotected.
  for (int round = 0; round < 2; ++round) {
    const Answer scan = run.call_task("start_scan", options_json(root.path()));
    EXPECT_TRUE(scan.ok && scan.text.starts_with(R"({"status":"completed")")) << scan;
    const Answer space =
        run.call_task("start_space_scan", mv::test::space_options_json(root.path()));
    EXPECT_TRUE(space.ok && space.text.starts_with(R"({"status":"completed")")) << space;
    EXPECT_EQ(user_protected(run), in_force) << round;
    EXPECT_TRUE(protected_in_space(run, root.path(), "a")) << round;
    EXPECT_FALSE(protected_in_space(run, root.path(), "b")) << round;
    if (round == 0) refuse_each("results open");
  }
}

TEST(FolderComparison, ReportsWhatIsOnlyInOneFolderAndWhatChangedWithSortedKeys) {
  TempDir a;
  TempDir b;
  for (const TempDir* side : {&a, &b}) mv::test::write_file(*side / "same.txt", "same");
  mv::test::write_file(a / "only.txt", "only in a");
  // "before" and "after!" are both six bytes long, so the sizes alone cannot show the change.
  mv::test::write_file(a / "changed.txt", "before");
  mv::test::write_file(b / "changed.txt", "after!");
  ProgramRun run;
  const Answer answer =
      run.call_task("compare_folders", R"({"folderA":")" + a.path() + R"(","folderB":")" +
                                           b.path() + R"(","includeHidden":false})");
  ASSERT_TRUE(answer.ok) << answer;
  const JsonValue response = parsed(answer.text);
  // The outer object keeps its own order, success, data, error, which is not sorted; the
  // sorted-key rule is checked from `data` down.
  EXPECT_EQ(response.keys, (std::vector<std::string>{"success", "data", "error"}));
  const JsonValue* data = member(response, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(keys_sorted_everywhere(*data)) << answer;
  const JsonValue* summary = member(*data, "summary");
  ASSERT_NE(summary, nullptr) << answer;
  const struct {
    const char* key;
    const char* count;
  } counts[] = {{"identical_count", "1"},
                {"only_in_a_count", "1"},
                {"only_in_b_count", "0"},
                {"modified_count", "1"}};
  for (const auto& c : counts) {
    const JsonValue* n = member(*summary, c.key);
    ASSERT_NE(n, nullptr) << c.key;
    EXPECT_EQ(n->text, c.count) << c.key;
  }
}

// The report names files by the folders the scan read, so a page that opened a folder through
// a link needs the folder each of its roots became.
TEST(OneShotDuplicateReport, NamesEachRootAsTheScanReadItInTheOrderGiven) {
  TempDir t;
  mv::test::write_file(t / "real/a.bin", kContent);
  mv::test::write_file(t / "real/b.bin", kContent);
  mv::test::write_file(t / "other/c.bin", kContent);
  // The link's target is relative, so it resolves against the link's own folder, `t`.
  ASSERT_EQ(symlink("real", (t / "link").c_str()), 0);
  char buf[PATH_MAX];
  // The temporary folder may itself lie behind a link, so the expected paths are resolved too.
  // `buf` is used twice, which is why the first result is copied into `real` before the second
  // call.
  ASSERT_NE(realpath((t / "real").c_str(), buf), nullptr);
  const std::string real = buf;
  ASSERT_NE(realpath((t / "other").c_str(), buf), nullptr);
  const std::string other = buf;

  ProgramRun run;
  const Answer answer = run.call_task(
      "scan_duplicates", R"({"options":{"paths":[")" + t / "other/" + R"(",")" + t / "link" +
                             R"("],"min_size":1,"max_size":0,"include_hidden":false,"threads":0}})");
  ASSERT_TRUE(answer.ok) << answer;
  const JsonValue response = parsed(answer.text);
  const JsonValue* data = member(response, "data");
  ASSERT_NE(data, nullptr) << answer;
  const JsonValue* roots = member(*data, "resolved_roots");
  ASSERT_NE(roots, nullptr) << answer;
  std::vector<std::string> resolved;
  for (const JsonValue& root : roots->items) resolved.push_back(root.text);
  // Roots were given as other/ and then link: the trailing slash is gone and the link became its
  // target. Sorting by the given names would put link first and yield real before other, so this
  // order also shows that the request's order was kept.
  EXPECT_EQ(resolved, (std::vector<std::string>{other, real}));
  const JsonValue* groups = member(*data, "groups");
  ASSERT_TRUE(groups && groups->items.size() == 1) << answer;
  // All three copies form one group across the two roots, and the two reached through the link are
  // named under `real`. They are sorted because the test does not rely on the order within a
  // group.
  std::vector<std::string> files;
  for (const JsonValue& f : member(groups->items[0], "files")->items) {
    files.push_back(member(f, "path")->text);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{other + "/c.bin", real + "/a.bin", real + "/b.bin"}));
}

}  // namespace
