// The Folders view's copies through the commands on the real engine and the sandbox's Trash:
// a folder whose files went since the scan, by the files view, the Folders view itself or
// another window, is no longer listed as a copy, and no Trash or delete trusts it as the copy
// that stays. Emptying the Trash would otherwise lose the last copy of its files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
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
// one moved away, one emptied in part (refused for the file it lost); an untouched set copy
// and the larger side of a contained pair still let their folders go to the Trash.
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
            (std::map<std::string, std::string>{
                {root / "a", kGone},
                {root / "c",
                 "its surviving copy of f2 changed since the scan; rescan to compare the folders "
                 "again"}}));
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

// Why a Trash is refused for a file: it changed, its copy in the keeper changed or went, or
// the keeper's file at its place holds other bytes.
enum class Refusal { changed, copy_changed, no_identical };

// What one folder of a changes table does: the files it writes before the scan, what it
// changes after, the item and keeper the Trash is sent, and the file the refusal names (none:
// the folder goes to the Trash).
struct TrashCase {
  const char* name;
  std::function<void()> before;
  std::function<void()> after;
  std::string item;
  std::string keeper;
  std::string refused_for;
  Refusal refusal = Refusal::changed;
};

std::string refusal_text(const TrashCase& c) {
  const std::string changed = " changed since the scan; rescan to compare the folders again";
  switch (c.refusal) {
    case Refusal::changed:
      return c.refused_for + changed;
    case Refusal::copy_changed:
      return "its surviving copy of " + c.refused_for + changed;
    case Refusal::no_identical:
      break;
  }
  return c.refused_for +
         " has no identical file at its place in its surviving copy; move it from the Browser if "
         "it should go";
}

// How the table's scan runs: files from `min_size`, hidden ones or not, these never-scan names.
struct TableScan {
  uint64_t min_size = 1;
  bool include_hidden = false;
  std::vector<std::string> never_scan = {};
};

class FolderTrashChecks : public FolderKeepers {
 protected:
  // A file of its own content `n`, the same wherever n is the same; `bytes` long.
  void put(const std::string& path, int n, size_t bytes = 64 * 1024) {
    std::string text = "content " + std::to_string(n) + " ";
    text.resize(bytes, static_cast<char>('a' + n % 26));
    mv::test::write_file(root / path, text);
  }
  void put_both(const std::string& a, const std::string& b, const std::string& file, int n,
                size_t bytes = 64 * 1024) {
    put(a + "/" + file, n, bytes);
    put(b + "/" + file, n, bytes);
  }

  // Scans with the default excludes and the credential skip on, as `scan` says; after `cases`'
  // changes, each refused folder is refused by both the Trash and the permanent delete with
  // the reason naming its file, and moves nothing; every other one goes to the Trash.
  void run_table(const std::vector<TrashCase>& cases, const TableScan& scan) {
    for (const TrashCase& c : cases) c.before();
    // What was written before the scan must be older than its start, which the results keep
    // in whole seconds. Only a lower bound: a slow machine waits longer, never shorter.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::string never_scan;
    for (const std::string& name : scan.never_scan) {
      never_scan += std::string(never_scan.empty() ? "" : ",") + "\"" + name + "\"";
    }
    ProgramRun run;
    const Answer scanned = run.call_task(
        "start_scan", R"({"options":{"paths":[")" + root.path() + R"("],"min_size":)" +
                          std::to_string(scan.min_size) + R"(,"max_size":0,"include_hidden":)" +
                          (scan.include_hidden ? "true" : "false") +
                          R"(,"threads":0,"analyze_dirs":true,"use_default_excludes":true,)"
                          R"("skip_credentials":true,"excludes":[)" +
                          never_scan + "]}}");
    ASSERT_TRUE(scanned.ok) << scanned;
    for (const TrashCase& c : cases) {
      if (c.after) c.after();
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> all;
    std::vector<std::pair<std::string, std::vector<std::string>>> refused;
    std::map<std::string, std::string> reasons;
    for (const TrashCase& c : cases) {
      all.push_back({c.item, {c.keeper}});
      if (c.refused_for.empty()) continue;
      refused.push_back({c.item, {c.keeper}});
      reasons[root / c.item] = refusal_text(c);
    }
    const Answer trash = run.call_task("trash_folders", items(all));
    EXPECT_EQ(failure_reasons(trash), reasons) << trash;
    EXPECT_EQ(number_at(trash.text, "skipped_changed"), std::to_string(refused.size())) << trash;
    for (const TrashCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(exists(root / c.item), !c.refused_for.empty());
      EXPECT_EQ(mv::test::find_trashed(root / c.item).has_value(), c.refused_for.empty());
    }
    const Answer permanent = run.call_task("delete_folders_permanently", items(refused));
    EXPECT_EQ(failure_reasons(permanent), reasons) << permanent;
    EXPECT_EQ(number_at(permanent.text, "deleted"), "0") << permanent;
    for (const auto& [item, keepers] : refused) EXPECT_TRUE(exists(root / item)) << item;
  }
};

// Changes after the scan that a copy's file count and bytes cannot show, each refused for the
// file that would lose its last copy; and untouched folders whose extras the scan left out or
// kept no record of, which still go.
TEST_F(FolderTrashChecks, TheTrashNeedsAnUntouchedCopyOfEveryFile) {
  const std::vector<TrashCase> cases = {
      {"a kept photo edited at its size",
       [&] {
         put_both("edit/Pictures", "edit/Backup/Pictures", "2021/IMG_3.jpg", 1);
         // Both from another second than the edit's.
         mv::test::set_mtime(root / "edit/Pictures/2021/IMG_3.jpg", 1600000000);
         mv::test::set_mtime(root / "edit/Backup/Pictures/2021/IMG_3.jpg", 1600000000);
       },
       [&] { put("edit/Pictures/2021/IMG_3.jpg", 2); },
       "edit/Backup/Pictures", "edit/Pictures", "2021/IMG_3.jpg", Refusal::copy_changed},
      {"a kept photo edited larger",
       [&] { put_both("grow/Pictures", "grow/Backup/Pictures", "2021/IMG_3.jpg", 3); },
       [&] { put("grow/Pictures/2021/IMG_3.jpg", 4, 80 * 1024); },
       "grow/Backup/Pictures", "grow/Pictures", "2021/IMG_3.jpg", Refusal::copy_changed},
      {"a kept file removed, a larger one added",
       [&] {
         put_both("swap/a", "swap/b", "p1.jpg", 5);
         put_both("swap/a", "swap/b", "p2.jpg", 6);
       },
       [&] {
         ASSERT_EQ(::unlink((root / "swap/b/p2.jpg").c_str()), 0);
         put("swap/b/p3.jpg", 7, 70 * 1024);
       },
       "swap/a", "swap/b", "p2.jpg", Refusal::copy_changed},
      {"a kept letter removed beside a skipped Thumbs.db",
       [&] {
         put_both("thumbs/a", "thumbs/b", "letter.txt", 8);
         put_both("thumbs/a", "thumbs/b", "note.txt", 9);
         put_both("thumbs/a", "thumbs/b", "Thumbs.db", 10, 100 * 1024);
       },
       [&] { ASSERT_EQ(::unlink((root / "thumbs/b/letter.txt").c_str()), 0); },
       "thumbs/a", "thumbs/b", "letter.txt", Refusal::copy_changed},
      {"a file saved into the folder after the scan",
       [&] { put_both("saved/a", "saved/b", "notes.txt", 11); },
       [&] { put("saved/a/new-notes.txt", 12); },
       "saved/a", "saved/b", "new-notes.txt"},
      {"a credential file only in the folder",
       [&] {
         put_both("env/app", "env/Backup/app", "main.c", 13);
         put("env/app/.env", 14, 100);
       },
       nullptr, "env/app", "env/Backup/app", ".env", Refusal::no_identical},
      {"a key in a credential folder only in the folder",
       [&] {
         put_both("ssh/app", "ssh/Backup/app", "main.c", 15);
         put("ssh/app/.ssh/id_ed25519", 16, 400);
       },
       nullptr, "ssh/app", "ssh/Backup/app", ".ssh/id_ed25519", Refusal::no_identical},
      {"a contained side sent as the keeper of its container",
       [&] {
         put_both("o/big", "o/small", "g1", 17);
         put_both("o/big", "o/small", "g2", 18);
         put("o/big/g3", 19);
       },
       nullptr, "o/big", "o/small", "g3", Refusal::no_identical},
      {"a kept subfolder replaced by a link into the folder",
       [&] {
         put_both("linked/a", "linked/b", "top.txt", 20);
         put_both("linked/a", "linked/b", "sub/x.txt", 21);
       },
       [&] {
         ASSERT_EQ(::unlink((root / "linked/b/sub/x.txt").c_str()), 0);
         ASSERT_EQ(::rmdir((root / "linked/b/sub").c_str()), 0);
         ASSERT_EQ(::symlink((root / "linked/a/sub").c_str(), (root / "linked/b/sub").c_str()),
                   0);
       },
       "linked/a", "linked/b", "sub/x.txt", Refusal::copy_changed},
      {"untouched, with a skipped Thumbs.db and empty files",
       [&] {
         put_both("quiet/a", "quiet/b", "photo.jpg", 22);
         put_both("quiet/a", "quiet/b", "Thumbs.db", 23, 1000);
         put_both("quiet/a", "quiet/b", "empty", 0, 0);
         put("quiet/a/only-here-empty", 0, 0);
       },
       nullptr, "quiet/a", "quiet/b", ""},
      {"untouched, with hard-linked names also elsewhere in the keeper",
       [&] {
         put_both("links/a", "links/b", "x.bin", 24);
         for (const char* side : {"links/a", "links/b"}) {
           ASSERT_EQ(::mkdir((root / side + "/deep").c_str(), 0755), 0);
           ASSERT_EQ(::link((root / side + "/x.bin").c_str(),
                            (root / side + "/deep/x-again.bin").c_str()),
                     0);
         }
       },
       nullptr, "links/a", "links/b", ""},
      {"untouched, with node_modules and its .bin links",
       [&] {
         put_both("js/a", "js/b", "index.js", 25);
         put_both("js/a", "js/b", "node_modules/pkg/tool.js", 26);
         for (const char* side : {"js/a", "js/b"}) {
           ASSERT_EQ(::mkdir((root / side + "/node_modules/.bin").c_str(), 0755), 0);
           ASSERT_EQ(::symlink("../pkg/tool.js", (root / side + "/node_modules/.bin/tool").c_str()),
                     0);
         }
       },
       nullptr, "js/a", "js/b", ""},
      {"an untouched contained pair",
       [&] {
         put_both("p/big", "p/small", "h1", 27);
         put_both("p/big", "p/small", "h2", 28);
         put("p/big/h3", 32);
       },
       nullptr, "p/small", "p/big", ""},
      {"a folder whose only extra is a rebuildable folder",
       [&] {
         put_both("rust/a", "rust/b", "Cargo.toml", 29);
         put_both("rust/a", "rust/b", "main.rs", 30);
         put("rust/a/target/debug/app", 31);
       },
       nullptr, "rust/a", "rust/b", ""},
  };
  run_table(cases, TableScan{});
}

// From a scan that leaves out files under 1 MB, the results keep no record of the small files:
// each needs a file of the same bytes at its place in the keeper.
TEST_F(FolderTrashChecks, SmallFilesAScanLeftOutNeedAnIdenticalCopy) {
  constexpr int64_t kOld = 1600000000;
  const auto write_set = [&](const std::string& a, const std::string& b, int n) {
    put_both(a, b, "big.bin", n, 1100 * 1024);
    put_both(a, b, "small.txt", n + 1, 5000);
    put_both(a, b, ".small-dot", n + 2, 300);
    put_both(a, b, "Thumbs.db", n + 3, 2000);
    for (const std::string& side : {a, b}) {
      mv::test::set_mtime(root / side + "/big.bin", kOld);
      for (const char* f : {"/small.txt", "/.small-dot"}) mv::test::set_mtime(root / side + f, kOld - 100);
    }
  };
  const std::vector<TrashCase> cases = {
      {"a small kept file replaced by one of its size with an old time",
       [&] { write_set("old/a", "old/b", 40); },
       [&] {
         put("old/b/small.txt", 50, 5000);
         mv::test::set_mtime(root / "old/b/small.txt", kOld - 100);
       },
       "old/a", "old/b", "small.txt", Refusal::copy_changed},
      {"untouched small files beside a skipped Thumbs.db", [&] { write_set("new/a", "new/b", 60); },
       nullptr, "new/a", "new/b", ""},
  };
  run_table(cases, TableScan{1024 * 1024});
}

// Untouched pairs whose files the scan never read, for a never-scan name, a credential name,
// a tagged cache folder or a default-excluded name: the Trash reads them beside their copies
// and refuses where the bytes differ at the same size, which the permanent delete names too;
// where they are the same, or the keeper's copy was only touched or is another name of a
// listed file, the folder goes.
TEST_F(FolderTrashChecks, TheTrashComparesWhatTheScanDidNotCompare) {
  constexpr int64_t kOld = 1600000000;
  const auto write_venv = [&](const std::string& side) {
    mv::test::write_file(root / side + "/.venv/CACHEDIR.TAG",
                         "Signature: 8a477f597d28d172789f06886806bc55\n# made by a tool\n");
    mv::test::write_file(root / side + "/.venv/pyvenv.cfg", "home = /usr/bin\n");
    ASSERT_EQ(::mkdir((root / side + "/.venv/bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/usr/bin/python3", (root / side + "/.venv/bin/python").c_str()), 0);
  };
  const std::vector<TrashCase> cases = {
      {"a database under a never-scan name, other rows at its size",
       [&] {
         put_both("db/app", "db/Backup/app", "main.c", 40);
         put("db/app/data/state.db", 41, 8192);
         put("db/Backup/app/data/state.db", 42, 8192);
         for (const char* f : {"db/app/data/state.db", "db/Backup/app/data/state.db"})
           mv::test::set_mtime(root / f, kOld);
       },
       nullptr, "db/app", "db/Backup/app", "data/state.db", Refusal::no_identical},
      {"another .env at its size",
       [&] {
         put_both("envd/app", "envd/Backup/app", "main.c", 43);
         put("envd/app/.env", 44, 100);
         put("envd/Backup/app/.env", 45, 100);
       },
       nullptr, "envd/app", "envd/Backup/app", ".env", Refusal::no_identical},
      {"a home backup whose .gradle properties differ",
       [&] {
         put_both("gr/u", "gr/Backup/u", "notes.txt", 46);
         put("gr/u/.gradle/gradle.properties", 47, 200);
         put("gr/Backup/u/.gradle/gradle.properties", 48, 200);
       },
       nullptr, "gr/Backup/u", "gr/u", ".gradle/gradle.properties", Refusal::no_identical},
      {"thumbnails under a never-scan name, the same bytes a day newer",
       [&] {
         put_both("nas/a", "nas/b", "photo.jpg", 49);
         put_both("nas/a", "nas/b", "@eaDir/photo.jpg/SYNOPHOTO_THUMB_M.jpg", 50, 5000);
         for (const char* side : {"nas/a", "nas/b"}) {
           mv::test::set_mtime(root / side + "/photo.jpg", kOld);
           mv::test::set_mtime(root / side + "/@eaDir/photo.jpg/SYNOPHOTO_THUMB_M.jpg",
                               kOld + 86400);
         }
       },
       nullptr, "nas/a", "nas/b", ""},
      {"a virtual environment newer than the sources",
       [&] {
         put_both("py/a", "py/b", "app.py", 51);
         for (const char* side : {"py/a", "py/b"}) {
           mv::test::set_mtime(root / side + "/app.py", kOld);
           write_venv(side);
         }
       },
       nullptr, "py/a", "py/b", ""},
      {"the same .env",
       [&] {
         put_both("envs/app", "envs/Backup/app", "main.c", 52);
         put_both("envs/app", "envs/Backup/app", ".env", 53, 100);
       },
       nullptr, "envs/app", "envs/Backup/app", ""},
      {"a keeper file touched with the same bytes",
       [&] {
         put_both("touch/a", "touch/b", "doc.txt", 54);
         put_both("touch/a", "touch/b", "other.txt", 55);
       },
       [&] { mv::test::set_mtime(root / "touch/b/doc.txt", kOld); },
       "touch/a", "touch/b", ""},
      // The results list the other name, the smaller path, of each file of the keeper.
      {"a keeper of further names of listed files",
       [&] {
         put("hl/a/x.bin", 56);
         put("hl/0/x.bin", 56);
         mv::test::set_mtime(root / "hl/a/x.bin", kOld);
         ASSERT_EQ(::mkdir((root / "hl/keep").c_str(), 0755), 0);
         ASSERT_EQ(::link((root / "hl/0/x.bin").c_str(), (root / "hl/keep/x.bin").c_str()), 0);
       },
       nullptr, "hl/a", "hl/keep", ""},
  };
  run_table(cases, TableScan{1, true, {"data", "@eaDir"}});
}

}  // namespace
