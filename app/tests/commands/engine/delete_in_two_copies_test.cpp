// Deletes through the commands while another copy of the program, as a second window is, runs
// a job on the same results: that window's own job slot cannot see the other copy's job, so
// the engine refuses it and the page reads that another window's job runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "commands/delete_commands.h"
#include "commands/trash_callback.h"
#include "tests/deletion_harness.h"
#include "engine_command_support.h"
#include "shell/command_state.h"

namespace {

#ifdef MORVAST_TEST_HOOKS

using mv::test::Answer;
using mv::test::JobInOtherCopy;
using mv::test::kContent;
using mv::test::number_at;
using mv::test::options_json;
using mv::test::ProgramRun;

const std::string kBusy(mv::commands::kOtherWindowDeleteBusyText);

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The other copy's Trash: the real one, once the test lets the job go on.
int holding_trash(void* context, const char* const* paths, size_t count, char* error,
                  size_t capacity) {
  JobInOtherCopy::hold();
  return mv::commands::trash_callback(context, paths, count, error, capacity);
}

class DeleteInTwoCopies : public mv::test::ScannedFolder {
 protected:
  // The duplicates delete of `paths` for good, as the files view asks for it.
  std::string by_hand(const std::vector<std::string>& paths) {
    std::string extra;
    for (const std::string& p : paths) extra += (extra.empty() ? "\"" : ",\"") + p + "\"";
    return R"({"selection":null,"extra":[)" + extra + R"(],"useTrash":false})";
  }

  // The copies of the content still at their paths, checked whole.
  int copies_left() {
    int left = 0;
    for (const char* copy : {"a/f", "b/f", "c"}) {
      if (!exists(root / copy)) continue;
      ++left;
      EXPECT_EQ(mv::test::read_file(root / copy), kContent) << copy;
    }
    return left;
  }
};

// The other copy deletes a/f keeping the others; this one b/f and c, keeping a/f. Refused
// while the other runs, it runs once the other has ended or was killed (before its removal),
// and a copy stays.
TEST_F(DeleteInTwoCopies, ADeleteWaitsOutAnotherCopysJob) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "finished");
    for (const char* copy : {"a/f", "b/f", "c"}) mv::test::write_file(root / copy, kContent);
    ProgramRun run;
    ASSERT_TRUE(run.call_task("start_scan", options_json(root.path())).ok);
    const std::string theirs = R"({"rule":null,"extra":[")" + (root / "a/f") + R"("]})";
    JobInOtherCopy other(
        store_path(),
        [&](MvStoreHandle* h) { return mv_delete_duplicates(h, theirs.c_str(), 0, nullptr, nullptr); },
        1);
    ASSERT_EQ(other.wait_held(), "held");

    const std::string mine = by_hand({root / "b/f", root / "c"});
    EXPECT_EQ(run.call_task("delete_duplicates", mine), (Answer{false, kBusy}));
    EXPECT_EQ(copies_left(), 3);
    if (killed) {
      other.kill();
    } else {
      const std::string end = other.finish();
      EXPECT_TRUE(end.starts_with("report {\"deleted\":1,")) << end;
    }
    const Answer report = run.call_task("delete_duplicates", mine);
    ASSERT_TRUE(report.ok) << report;
    // After the other's end, its checks see a/f gone and keep both: the page chose a/f to stay.
    EXPECT_EQ(number_at(report.text, "deleted"), killed ? "2" : "0") << report;
    EXPECT_EQ(copies_left(), killed ? 1 : 2);
  }
}

// The id Disk Space lists R/a/f by.
std::string id_of_a_f(ProgramRun& run, const std::string& root) {
  const Answer listed =
      run.call_task("space_children", R"({"query":{"path":")" + root + R"(/a"}})");
  EXPECT_TRUE(listed.ok) << listed;
  const mv::test::JsonValue v = mv::test::parsed(listed.text);
  if (const mv::test::JsonValue* groups = mv::test::member(v, "groups")) {
    for (const mv::test::JsonValue& group : groups->items) {
      const mv::test::JsonValue* items = mv::test::member(group, "items");
      for (size_t i = 0; items && i < items->items.size(); ++i) {
        const mv::test::JsonValue& item = items->items[i];
        if (mv::test::member(item, "name")->text == "f") return mv::test::member(item, "id")->text;
      }
    }
  }
  ADD_FAILURE() << "a/f is not listed: " << listed;
  return "0";
}

// A Disk Space Trash on space.mvs and a duplicates delete on last.mvs, side by side in the
// scans folder, over the same files: whichever runs in the other copy, the other is refused.
TEST_F(DeleteInTwoCopies, ADiskSpaceTrashAndADuplicatesDeleteExcludeEachOther) {
  ProgramRun run;
  ASSERT_TRUE(run.call_task("start_scan", options_json(root.path())).ok);
  ASSERT_TRUE(run.call_task("start_space_scan", mv::test::space_options_json(root.path())).ok);
  const std::string trash_a =
      R"({"items":[{"kind":"file","id":)" + id_of_a_f(run, root.path()) + "}]}";
  {
    const std::string theirs = R"({"rule":null,"extra":[")" + (root / "c") + R"("]})";
    JobInOtherCopy other(
        store_path(),
        [&](MvStoreHandle* h) { return mv_delete_duplicates(h, theirs.c_str(), 0, nullptr, nullptr); },
        1);
    ASSERT_EQ(other.wait_held(), "held");
    EXPECT_EQ(run.call_task("space_trash", trash_a), (Answer{false, kBusy}));
    EXPECT_EQ(copies_left(), 3);
    EXPECT_TRUE(other.finish().starts_with("report {\"deleted\":1,"));
  }
  // The page keeps a/f and deletes b/f while the other copy moves a/f to the Trash: only one
  // may run, and a copy stays out of the Trash.
  const std::string space_store = cache / "com.larchfieldworks.morvast/scans/space.mvs";
  JobInOtherCopy other(space_store, [&](MvStoreHandle* h) {
    return mv_space_trash(h, trash_a.c_str(), holding_trash, nullptr);
  });
  ASSERT_EQ(other.wait_held(), "held");
  const std::string mine = by_hand({root / "b/f"});
  EXPECT_EQ(run.call_task("delete_duplicates", mine), (Answer{false, kBusy}));
  EXPECT_EQ(copies_left(), 2);
  const std::string end = other.finish();
  EXPECT_TRUE(end.starts_with("report {\"deleted\":1,")) << end;
  EXPECT_TRUE(mv::test::find_trashed(root / "a/f"));
  ASSERT_TRUE(run.call_task("delete_duplicates", mine).ok);
  EXPECT_TRUE(exists(root / "b/f"));
}

#endif  // MORVAST_TEST_HOOKS

}  // namespace
