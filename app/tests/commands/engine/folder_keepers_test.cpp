// The Folders view's copies through the commands on the real engine and the sandbox's Trash:
// a folder whose files went since the scan, by the files view, the Folders view itself or
// another window, is no longer listed as a copy, and no Trash or delete trusts it as the copy
// that stays. Emptying the Trash would otherwise lose the last copy of its files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/delete_commands.h"
#include "engine_command_support.h"
#include "mv.h"
#include "shell/command_state.h"
#include "tests/deletion_harness.h"

namespace {

using mv::test::Answer;
using mv::test::failure_reasons;
using mv::test::member;
using mv::test::number_at;
using mv::test::options_json;
using mv::test::parsed;
using mv::test::ProgramRun;

const std::string kGone = "its surviving copies were deleted since the scan; rescan to see them";

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Big enough for the scan to compare, one distinct content per letter.
std::string content(char c) { return std::string(64 * 1024, c); }

class FolderKeepers : public ::testing::Test {
 protected:
  // `folder` under the root with the files `names`, the i-th holding content('a' + i).
  void write_folder(const std::string& folder, const std::vector<std::string>& names,
                    char first = 'a') {
    for (size_t i = 0; i < names.size(); ++i) {
      mv::test::write_file(root / (folder + "/" + names[i]), content(static_cast<char>(first + i)));
    }
  }

  void scan(ProgramRun& run) {
    const Answer answer = run.call_task("start_scan", options_json(root.path()));
    ASSERT_TRUE(answer.ok) << answer;
  }

  std::string store_path() const { return cache / "com.larchfieldworks.morvast/scans/last.mvs"; }

  // {"items":[...]} of the folder items (root-relative path, root-relative keepers), as the
  // Folders view sends them.
  std::string items(const std::vector<std::pair<std::string, std::vector<std::string>>>& list) {
    std::string out = R"({"items":[)";
    for (size_t i = 0; i < list.size(); ++i) {
      out += std::string(i ? "," : "") + R"({"path":")" + (root / list[i].first) +
             R"(","keepers":[)";
      for (size_t k = 0; k < list[i].second.size(); ++k) {
        out += std::string(k ? ",\"" : "\"") + (root / list[i].second[k]) + "\"";
      }
      out += R"(],"bytes":1})";
    }
    return out + "]}";
  }

  // Every folder path in the rows of a query page.
  static std::vector<std::string> listed(const Answer& page) {
    EXPECT_TRUE(page.ok) << page;
    std::vector<std::string> out;
    const mv::test::JsonValue v = parsed(page.text);
    const mv::test::JsonValue* rows = member(v, "rows");
    for (size_t r = 0; rows && r < rows->items.size(); ++r) {
      const mv::test::JsonValue& row = rows->items[r];
      if (const mv::test::JsonValue* dirs = member(row, "dirs")) {
        for (const mv::test::JsonValue& d : dirs->items) out.push_back(member(d, "path")->text);
      }
      for (const char* side : {"a", "b"}) {
        if (const mv::test::JsonValue* s = member(row, side)) out.push_back(member(*s, "path")->text);
      }
    }
    return out;
  }

  static constexpr const char* kPage = R"({"query":{"offset":0,"limit":100}})";

  mv::test::TempDir root;
  mv::test::TempDir cache;
  mv::test::ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
};

// The files view deletes b's copies of a's files; then a has no copy left: the Folders view
// lists no set, and neither its Trash nor its delete of a, keeping b, goes ahead.
TEST_F(FolderKeepers, AfterTheFilesViewDeletesAFoldersCopiesItsTwinIsNoLongerIdentical) {
  write_folder("a", {"f1", "f2"});
  write_folder("b", {"f1", "f2"});
  ProgramRun run;
  scan(run);
  ASSERT_EQ(listed(run.call_task("get_identical_sets", kPage)),
            (std::vector<std::string>{root / "a", root / "b"}));

  const Answer files = run.call_task(
      "delete_duplicates", R"({"selection":null,"extra":[")" + (root / "b/f1") + R"(",")" +
                               (root / "b/f2") + R"("],"useTrash":false})");
  ASSERT_EQ(number_at(files.text, "deleted"), "2") << files;

  const Answer sets = run.call_task("get_identical_sets", kPage);
  EXPECT_EQ(number_at(sets.text, "total"), "0") << sets;
  for (const char* command : {"trash_folders", "delete_folders_permanently"}) {
    SCOPED_TRACE(command);
    const Answer report = run.call_task(command, items({{"a", {"b"}}}));
    EXPECT_EQ(failure_reasons(report), (std::map<std::string, std::string>{{root / "a", kGone}}));
    EXPECT_EQ(number_at(report.text, "skipped_changed"), "1") << report;
    EXPECT_EQ(number_at(report.text, "deleted"), "0") << report;
  }
  EXPECT_EQ(mv::test::read_file(root / "a/f1"), content('a'));
  EXPECT_EQ(mv::test::read_file(root / "a/f2"), content('b'));
  EXPECT_FALSE(mv::test::find_trashed(root / "a"));
}

#ifdef MORVAST_TEST_HOOKS

// Another window deletes b for good, keeping a, while this one tries to delete a keeping b and
// is refused as busy; its retry in the Trash then finds its copy gone and moves nothing.
TEST_F(FolderKeepers, ATrashRetryAfterAnotherWindowDeletedTheCopyMovesNothing) {
  write_folder("a", {"f1", "f2"});
  write_folder("b", {"f1", "f2"});
  ProgramRun run;
  scan(run);
  const std::string theirs = R"([{"path":")" + (root / "b") + R"(","keepers":[")" +
                             (root / "a") + R"("],"bytes":1}])";
  mv::test::JobInOtherCopy other(
      store_path(),
      [&](MvStoreHandle* h) { return mv_delete_folders(h, theirs.c_str(), 0, nullptr, nullptr); },
      1);
  ASSERT_EQ(other.wait_held(), "held");
  EXPECT_EQ(run.call_task("delete_folders_permanently", items({{"a", {"b"}}})),
            (Answer{false, std::string(mv::commands::kOtherWindowDeleteBusyText)}));
  const std::string end = other.finish();
  ASSERT_TRUE(end.starts_with("report {\"deleted\":1,")) << end;
  ASSERT_FALSE(exists(root / "b"));

  const Answer retry = run.call_task("trash_folders", items({{"a", {"b"}}}));
  EXPECT_EQ(failure_reasons(retry), (std::map<std::string, std::string>{{root / "a", kGone}}));
  EXPECT_EQ(number_at(retry.text, "deleted"), "0") << retry;
  EXPECT_EQ(mv::test::read_file(root / "a/f1"), content('a'));
  EXPECT_FALSE(mv::test::find_trashed(root / "a"));
}

#endif  // MORVAST_TEST_HOOKS

// A photo library and its backup, with a third copy of one album: the Folders view deletes the
// library's and the old copy of that album, keeping the backup's. The library no longer holds
// all of the backup, so the pair is not listed, and the backup's Trash keeping the library is
// refused: it would take the album's last copy.
TEST_F(FolderKeepers, APairWhoseSideLostAFolderIsNoLongerListedNorTrashed) {
  write_folder("Pictures/Spring", {"s1", "s2"});
  write_folder("Pictures/2021", {"y1"}, 'c');
  write_folder("Pictures", {"only-here"}, 'd');
  write_folder("Backup/Pictures/Spring", {"s1", "s2"});
  write_folder("Backup/Pictures/2021", {"y1"}, 'c');
  write_folder("Old/Spring", {"s1", "s2"});
  ProgramRun run;
  scan(run);
  const Answer pairs = run.call_task("get_overlaps", kPage);
  const std::vector<std::string> before = listed(pairs);
  ASSERT_NE(std::find(before.begin(), before.end(), root / "Backup/Pictures"), before.end())
      << pairs;

  const Answer deleted = run.call_task(
      "delete_folders_permanently",
      items({{"Pictures/Spring", {"Backup/Pictures/Spring"}}, {"Old/Spring", {"Backup/Pictures/Spring"}}}));
  ASSERT_EQ(number_at(deleted.text, "deleted"), "2") << deleted;

  const Answer after = run.call_task("get_overlaps", kPage);
  for (const std::string& path : listed(after)) {
    EXPECT_NE(path, root / "Pictures") << after;
  }
  const Answer trash = run.call_task("trash_folders", items({{"Backup/Pictures", {"Pictures"}}}));
  EXPECT_EQ(failure_reasons(trash),
            (std::map<std::string, std::string>{{root / "Backup/Pictures", kGone}}));
  EXPECT_EQ(mv::test::read_file(root / "Backup/Pictures/Spring/s1"), content('a'));
  EXPECT_FALSE(mv::test::find_trashed(root / "Backup/Pictures"));
}

// Copies changed on the disk since the scan, as the Browser or another program changes them:
// one moved away, one emptied in part, refused; an untouched set copy and the larger side of
// a contained pair still let their folders go to the Trash.
TEST_F(FolderKeepers, TheTrashTrustsOnlyACopyThatStillHoldsWhatTheScanFound) {
  write_folder("a", {"f1", "f2"}, 'a');
  write_folder("b", {"f1", "f2"}, 'a');
  write_folder("c", {"f1", "f2"}, 'c');
  write_folder("d", {"f1", "f2"}, 'c');
  write_folder("e", {"f1", "f2"}, 'e');
  write_folder("f", {"f1", "f2"}, 'e');
  write_folder("small", {"g1", "g2"}, 'g');
  write_folder("big", {"g1", "g2", "g3"}, 'g');
  ProgramRun run;
  scan(run);
  const Answer pairs = run.call_task("get_overlaps", kPage);
  const std::vector<std::string> sides = listed(pairs);
  ASSERT_NE(std::find(sides.begin(), sides.end(), root / "small"), sides.end()) << pairs;

  ASSERT_EQ(::rename((root / "b").c_str(), (root / "b.moved").c_str()), 0);
  ASSERT_EQ(::unlink((root / "d/f2").c_str()), 0);
  const Answer report = run.call_task(
      "trash_folders", items({{"a", {"b"}}, {"c", {"d"}}, {"e", {"f"}}, {"small", {"big"}}}));
  EXPECT_EQ(failure_reasons(report),
            (std::map<std::string, std::string>{{root / "a", kGone}, {root / "c", kGone}}));
  EXPECT_EQ(number_at(report.text, "skipped_changed"), "2") << report;
  EXPECT_EQ(number_at(report.text, "deleted"), "2") << report;
  for (const char* kept : {"a", "c"}) {
    EXPECT_TRUE(exists(root / kept)) << kept;
    EXPECT_FALSE(mv::test::find_trashed(root / kept)) << kept;
  }
  for (const char* moved : {"e", "small"}) {
    EXPECT_FALSE(exists(root / moved)) << moved;
    EXPECT_TRUE(mv::test::find_trashed(root / moved)) << moved;
  }
}

}  // namespace
