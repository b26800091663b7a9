#include "store/removed_paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "counting_resource.h"
#include "engine_handles.h"
#include "mv.h"
#include "query/group_selection.h"
#include "store/store_handle.h"
#include "store_fixture.h"
#include "test_support.h"
#include "util/base64.h"

namespace mv {
namespace {

using test::TempDir;

std::set<std::string> contents(const RemovedPathSet& set) {
  return std::set<std::string>(set.paths.begin(), set.paths.end());
}

// The program's own scans folder, where whatever lies at a side file's name is the program's.
std::string own_scans_folder() {
  const std::string folder = std::string(std::getenv("XDG_CACHE_HOME")) +
                             "/com.larchfieldworks.morvast/scans";
  std::filesystem::create_directories(folder);
  return folder;
}

// In the program's own scans folder every journal is read as it always was; elsewhere only one
// of the program's shape is read, and anything else at its name refuses the load and stays.
TEST(RemovedJournal, LoadKeepsGoodJournalsAndDiscardsMalformedOnesWhole) {
  const struct {
    std::string_view journal;
    std::set<std::string> paths;
    bool overflowed;
    bool shaped;
  } cases[] = {
      {R"({"overflowed":false,"paths_b64":["YQ=="]})", {"a"}, false, true},
      {R"( { "overflowed" : true , "paths_b64" : [ ] } )", {}, true, true},
      {R"({"overflowed":false,"paths_b64":["YQ=="],"later":{"x":[1,{"y":null}]}})", {"a"}, false,
       true},
      // A bad length or padding is skipped; the empty string is the empty path.
      {R"({"paths_b64":["YQ=","","YWI=","YR==","YQ==","YQ=="]})", {"", "ab", "a"}, false, false},
      {R"({"overflowed":true,"paths_b64":[]})", {}, true, true},
      {R"({"paths_b64":["YQ=="],"later":{"x":[1,{"y":null}]}})", {"a"}, false, false},
      {R"({"overflowed":true})", {}, true, false},
      {R"({})", {}, false, false},
      {R"({"paths_b64":["YQ==",3]})", {}, false, false},
      {R"({"overflowed":true,"overflowed":true,"paths_b64":["YQ=="]})", {}, false, false},
      {R"({"paths_b64":[],"paths_b64":[]})", {}, false, false},
      {R"({"overflowed":null,"paths_b64":["YQ=="]})", {}, false, false},
      {R"({"overflowed":"true"})", {}, false, false},
      {R"({"paths_b64":"YQ=="})", {}, false, false},
      {R"(["YQ=="])", {}, false, false},
      {R"({"overflowed":true} x)", {}, false, false},
      {R"({"paths_b64":["YQ==")", {}, false, false},
  };
  TempDir dir;
  for (const bool own_folder : {true, false}) {
    const std::string folder = own_folder ? own_scans_folder() : dir.path();
    const std::string store = folder + "/last.mvs";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.journal) + (own_folder ? " in the own folder" : ""));
      test::write_file(folder + "/last.removed.json", c.journal);
      RemovedPathSet set;
      const std::vector<std::string_view> stale = {"stale"};
      record_removed_paths(set, stale);  // a load starts from an empty set
      set.overflowed = !c.overflowed;
      const bool read = own_folder || c.shaped;
      EXPECT_EQ(load_removed_journal(set, store, false), read);
      EXPECT_EQ(contents(set), read ? c.paths : std::set<std::string>());
      if (read) {
        EXPECT_EQ(set.overflowed, c.overflowed);
      }
      EXPECT_EQ(set.version, 2u);
      EXPECT_EQ(set.journal_path, folder + "/last.removed.json");
      EXPECT_EQ(test::read_file(folder + "/last.removed.json"), c.journal);
    }
  }
}

TEST(RemovedJournal, MissingJournalGivesAnEmptySetAndFreshStoreDeletesIt) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  RemovedPathSet set;
  load_removed_journal(set, store, false);
  EXPECT_TRUE(set.paths.empty());
  EXPECT_FALSE(set.overflowed);

  test::write_file(journal, R"({"overflowed":true,"paths_b64":["YQ=="]})");
  load_removed_journal(set, store, true);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_TRUE(set.paths.empty());
  EXPECT_FALSE(set.overflowed);
  EXPECT_EQ(set.version, 2u);

  // The path is kept, so the first removal against the new scan writes a new journal.
  const std::vector<std::string_view> removed = {"F/a"};
  EXPECT_TRUE(record_removed_paths(set, removed));
  EXPECT_EQ(test::read_file(journal), R"({"overflowed":false,"paths_b64":["Ri9h"]})");
}

// A journal too large to write must not leave the older one to be trusted after a restart.
TEST(RemovedJournal, AFailedRewriteLeavesAJournalThatAsksForARescan) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  const std::string out = test::run_in_child([&]() -> std::string {
    RemovedPathSet set;
    load_removed_journal(set, store, true);
    const std::vector<std::string_view> first = {"/a"};
    if (!record_removed_paths(set, first) || set.journal_failed) return "first write failed";
    // Past this size every write fails, as on a full disk.
    if (!test::limit_file_size(100)) return "SKIP: no file size limit";
    const std::string long_path = std::string("/").append(200, 'b');
    const std::vector<std::string_view> more = {long_path};
    (void)record_removed_paths(set, more);
    return set.journal_failed ? "" : "the large write went through";
  });
  MV_SKIP_IF_ASKED(out);
  ASSERT_EQ(out, "");
  RemovedPathSet reopened;
  load_removed_journal(reopened, store, false);
  EXPECT_TRUE(removed_needs_rescan(reopened));
}

// Recorded a batch at a time, the set tests and journals every path as if recorded at once.
TEST(RemovedJournal, BatchesAddUpToTheWholeSet) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  RemovedPathSet set;
  load_removed_journal(set, store, true);
  std::vector<std::string> all;
  for (int i = 0; i < 700; ++i) {
    all.push_back("/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  }
  for (size_t start = 0; start < all.size(); start += 90) {
    std::vector<std::string_view> batch;
    for (size_t i = start; i < std::min(all.size(), start + 90); ++i) batch.push_back(all[i]);
    batch.push_back(all[start / 2]);  // known already
    ASSERT_TRUE(record_removed_paths(set, batch));
  }
  for (const std::string& p : all) EXPECT_TRUE(is_removed(set, p + "/below")) << p;
  EXPECT_FALSE(is_removed(set, "/d1/f0"));
  RemovedPathSet reopened;
  load_removed_journal(reopened, store, false);
  EXPECT_EQ(std::set<std::string_view>(reopened.paths.begin(), reopened.paths.end()),
            std::set<std::string_view>(set.paths.begin(), set.paths.end()));
  EXPECT_FALSE(removed_needs_rescan(reopened));
}

TEST(RemovedJournal, RecordedPathsSurviveAReopenByteForByte) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  const std::vector<std::string_view> removed = {std::string_view("/x/\xff\x00y", 6), "/x/b",
                                                 "/x/b"};
  {
    RemovedPathSet set;
    load_removed_journal(set, store, true);
    EXPECT_TRUE(record_removed_paths(set, removed));
    EXPECT_EQ(set.version, 2u);
    EXPECT_EQ(set.paths.size(), 2u);
  }
  struct stat st {};
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RemovedPathSet again;
  load_removed_journal(again, store, false);
  EXPECT_EQ(contents(again), (std::set<std::string>{std::string(removed[0]), "/x/b"}));
  EXPECT_TRUE(is_removed(again, removed[0]));
  for (std::string_view other : {"/x", "/X/B", "/x/\xff"}) {
    EXPECT_FALSE(is_removed(again, other)) << other;
  }
}

// A job writes its batch as pending before it goes: at the next load, what is gone went.
TEST(RemovedJournal, PendingPathsLoadAsRemovedOnlyWhenNothingIsThere) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  test::write_file(dir / "here", "x");
  const std::string here = dir / "here";
  const std::string gone = dir / "gone";
  const std::string under_file = dir / "here/x";  // ENOTDIR: nothing can be there
  // Its folder is missing too, as on a volume that is not mounted: it may still be there.
  const std::string unmounted = dir / "volume/f";
  RemovedPathSet set;
  load_removed_journal(set, store, true);
  const std::vector<std::string_view> removed = {"/r"};
  const std::vector<std::string_view> pending = {here, gone, under_file, unmounted, "/r"};
  ASSERT_TRUE(record_removed_paths(set, removed, pending));
  EXPECT_EQ(contents(set), (std::set<std::string>{"/r"}));  // pending is no removal yet
  ASSERT_TRUE(record_removed_paths(set, {}));               // pending stays with the job
  const std::string text = test::read_file(journal);
  EXPECT_EQ(text.rfind(R"({"overflowed":false,"paths_b64":["L3I="],"pending_b64":[")", 0), 0u)
      << text;

  RemovedPathSet reopened;
  load_removed_journal(reopened, store, false);
  EXPECT_EQ(contents(reopened), (std::set<std::string>{"/r", gone, under_file}));
  EXPECT_FALSE(removed_needs_rescan(reopened));

  // The job's last write names nothing pending: the journal is as it was before the key.
  const std::vector<std::string_view> last = {"/s"};
  ASSERT_TRUE(record_removed_paths(set, last, std::span<const std::string_view>()));
  EXPECT_EQ(test::read_file(journal), R"({"overflowed":false,"paths_b64":["L3I=","L3M="]})");
}

// The folder above a pending path is named beside it: while another folder stands at its
// place, as the mount point of a volume that is not mounted does, the path is not gone. A
// journal without the key, or with null or a list of another length, is read as before it.
TEST(RemovedJournal, APendingPathIsGoneOnlyWhileTheFolderAboveItIsTheSame) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  const std::string journal = dir / "s.removed.json";
  std::filesystem::create_directories(dir / "in");
  struct stat in {};
  ASSERT_EQ(::stat((dir / "in").c_str(), &in), 0);
  // Built by appending, which the release build's string copy check does not misread.
  const auto folder_text = [&](uint64_t inode) {
    std::string text("[");
    text.append(std::to_string(in.st_dev)).append(",").append(std::to_string(inode)).append("]");
    return text;
  };
  const std::string same = folder_text(in.st_ino);
  const std::string other = folder_text(in.st_ino + 1);
  const std::string gone = dir / "in/gone";
  std::string gone_b64;
  base64_append_encoded(gone, gone_b64);
  const struct {
    std::string parents;
    bool removed;
  } cases[] = {
      {"", true},
      {R"(,"pending_parents":[null])", true},
      {",\"pending_parents\":[" + same + "]", true},
      {",\"pending_parents\":[" + other + "]", false},
      {",\"pending_parents\":[" + other + ",null]", true},
  };
  for (const auto& c : cases) {
    test::write_file(journal, R"({"overflowed":false,"paths_b64":[],"pending_b64":[")" + gone_b64 +
                                  "\"]" + c.parents + "}");
    RemovedPathSet set;
    load_removed_journal(set, store, false);
    EXPECT_EQ(set.paths.contains(gone), c.removed) << c.parents;
  }

  // Written with each pending path, looked at when the caller did not.
  RemovedPathSet set;
  load_removed_journal(set, store, true);
  const std::vector<std::string_view> pending = {gone};
  ASSERT_TRUE(record_removed_paths(set, {}, pending));
  EXPECT_NE(test::read_file(journal).find(",\"pending_parents\":[" + same + "]}"),
            std::string::npos)
      << test::read_file(journal);
  const std::vector<std::optional<FolderIdentity>> told = {
      FolderIdentity{static_cast<uint64_t>(in.st_dev), in.st_ino + 1}};
  ASSERT_TRUE(record_removed_paths(set, {}, pending, told));
  RemovedPathSet reopened;
  load_removed_journal(reopened, store, false);
  EXPECT_FALSE(reopened.paths.contains(gone));
}

// Two sets on one store file stand for two running copies of the program.
struct TwoCopies {
  TwoCopies() {
    test::StoreFixture f;
    f.groups = {{10, {"/d/a", "/d/b"}}};
    const std::string bytes = f.bytes();
    test::write_file(store, bytes);
    identity = store_identity(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), kStoreHeaderSize));
    load_removed_journal(first, store, true, identity);
    load_removed_journal(second, store, false, identity);
  }

  std::set<std::string> reopened() const {
    RemovedPathSet set;
    load_removed_journal(set, store, false, identity);
    return contents(set);
  }

  TempDir dir;
  const std::string store = dir / "s.mvs";
  StoreIdentity identity;
  RemovedPathSet first;
  RemovedPathSet second;
};

TEST(RemovedJournal, EachCopyKeepsWhatTheOtherWrote) {
  TwoCopies c;
  const std::vector<std::string_view> a = {"/a"};
  const std::vector<std::string_view> b = {"/b"};
  ASSERT_TRUE(record_removed_paths(c.first, a));
  ASSERT_TRUE(record_removed_paths(c.second, b));
  EXPECT_EQ(contents(c.second), (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(c.reopened(), (std::set<std::string>{"/a", "/b"}));

  // What the other copy is removing stays pending in this one's writes.
  test::write_file(c.dir / "p", "x");
  const std::string p = c.dir / "p";
  const std::vector<std::string_view> pending = {p};
  ASSERT_TRUE(record_removed_paths(c.first, {}, pending));
  ASSERT_TRUE(record_removed_paths(c.second, b));
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_EQ(c.reopened(), (std::set<std::string>{"/a", "/b", p}));

  // An overflow is the other's too.
  c.second.capacity = 2;
  const std::vector<std::string_view> more = {"/c"};
  EXPECT_FALSE(record_removed_paths(c.second, more));
  EXPECT_FALSE(record_removed_paths(c.first, a));
  EXPECT_TRUE(c.first.overflowed);
}

// What comes to the journal's name after the open and is not the program's stays as it is;
// the write that meets it asks for a rescan, whether or not the set wrote before, and whether it
// came by a rename, as an editor saves, or was written into the journal's own file, as
// `echo … > s.removed.json` does.
TEST(RemovedJournal, AUsersFileThatComesToTheJournalsNameStaysAndTheResultsAskForARescan) {
  const std::string notes = R"({"my":"list of removed chapters - do not lose"})";
  const struct {
    bool wrote_before, in_place;
  } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message()
                 << (k.wrote_before ? "after a write of its own" : "at the first write")
                 << (k.in_place ? ", written in place" : ", renamed there"));
    TwoCopies c;
    const std::vector<std::string_view> a = {"/a"};
    if (k.wrote_before) {
      ASSERT_TRUE(record_removed_paths(c.first, a));
    }
    const std::string journal = c.dir / "s.removed.json";
    if (k.in_place) {
      test::write_file(journal, notes);
    } else {
      test::write_file(c.dir / "notes", notes);
      ASSERT_EQ(std::rename((c.dir / "notes").c_str(), journal.c_str()), 0);
    }
    const std::vector<std::string_view> b = {"/b"};
    (void)record_removed_paths(c.first, b);
    EXPECT_TRUE(removed_needs_rescan(c.first));
    EXPECT_EQ(test::read_file(journal), notes);
  }
}

// The journal a failed write leaves behind names its store: a store that replaced it does not
// take it for its own.
TEST(RemovedJournal, TheJournalOfAFailedWriteNamesItsStore) {
  TwoCopies c;
  const std::string out = test::run_in_child([&]() -> std::string {
    const std::vector<std::string_view> first = {"/a"};
    if (!record_removed_paths(c.first, first) || c.first.journal_failed) return "first write failed";
    if (!test::limit_file_size(120)) return "SKIP: no file size limit";
    const std::string long_path = std::string("/").append(200, 'b');
    const std::vector<std::string_view> more = {long_path};
    (void)record_removed_paths(c.first, more);
    return c.first.journal_failed ? "" : "the large write went through";
  });
  MV_SKIP_IF_ASKED(out);
  ASSERT_EQ(out, "");
  RemovedPathSet same;
  load_removed_journal(same, c.store, false, c.identity);
  EXPECT_TRUE(same.overflowed);
  StoreIdentity other = c.identity;
  other.digits[0] = other.digits[0] == '0' ? '1' : '0';
  RemovedPathSet replaced;
  load_removed_journal(replaced, c.store, false, other);
  EXPECT_FALSE(removed_needs_rescan(replaced));
}

TEST(RemovedTest, FoldersTakeEverythingBelowThemOnASlashBoundary) {
  // Folders whose lengths sit on either side of 64-byte steps of the length index.
  const std::string f63 = std::string("/").append(62, 'a');
  const std::string f64 = std::string("/").append(63, 'b');
  const std::string f128 = f64 + "/" + std::string(63, 'c');
  const std::string below_f64 = f64 + "/x";
  const std::string beside_f64 = f64 + "x/y";
  const std::string below_f128 = f128 + "/z";
  const std::string beside_f128 = f128.substr(0, 127) + "/z";
  const struct {
    std::vector<std::string_view> entries;
    std::string_view path;
    bool removed;
  } cases[] = {
      {{"/t/dir"}, "/t/dir", true},
      {{"/t/dir"}, "/t/dir/a", true},
      {{"/t/dir"}, "/t/dir/sub/b.txt", true},
      {{"/t/dir"}, "/t/dir/", true},
      {{"/t/dir"}, "/t/dirx/a", false},
      {{"/t/dir"}, "/t/di", false},
      {{"/t/dir"}, "/t", false},
      {{"/t/dir"}, "t/dir/a", false},
      // One trailing '/' of an entry is ignored.
      {{"/u/trail/"}, "/u/trail", true},
      {{"/u/trail/"}, "/u/trail/x", true},
      {{"/u/trail/"}, "/u/trailx", false},
      {{"/u/two//"}, "/u/two/x", false},
      {{"/u/two//"}, "/u/two//x", true},
      // A file entry removes the file only; many entries of many lengths do not confuse it.
      {{"/f/a.txt", "/f/b", "/g/h/i/j"}, "/f/a.txt", true},
      {{"/f/a.txt", "/f/b", "/g/h/i/j"}, "/f/a.tx", false},
      {{"/f/a.txt", "/f/b", "/g/h/i/j"}, "/f", false},
      {{"/f/a.txt", "/f/b", "/g/h/i/j"}, "/g/h/i/j/k/l", true},
      {{"/f/a.txt", "/f/b", "/g/h/i/j"}, "/g/h/i/jk/l", false},
      // Same length and the same last bytes are no match.
      {{"/aaaa/0123456789abcdef"}, "/bbbb/0123456789abcdef", false},
      {{"/aaaa/0123456789abcdef"}, "/aaaa/0123456789abcdef/x", true},
      // The root folder holds every absolute path; an empty entry removes only the empty path.
      {{"/"}, "/a/b", true},
      {{"/"}, "a/b", false},
      {{""}, "/a", false},
      {{""}, "", true},
      {{}, "/a", false},
      {{f64}, below_f64, true},
      {{f64}, beside_f64, false},
      {{f63, f128}, below_f128, true},
      {{f63, f128}, beside_f128, false},
      {{f63, "/b"}, below_f128, false},
      {{"/q", f64}, below_f128, true},
  };
  for (const auto& c : cases) {
    RemovedPathSet set;
    record_removed_paths(set, c.entries);
    EXPECT_EQ(is_removed(set, c.path), c.removed)
        << c.path << " against " << (c.entries.empty() ? "nothing" : c.entries[0]);
  }
}

TEST(RemovedTest, ReloadedJournalTestsFoldersToo) {
  TempDir dir;
  const std::string store = dir / "s.mvs";
  {
    RemovedPathSet set;
    load_removed_journal(set, store, true);
    const std::vector<std::string_view> trashed = {"/data/old/"};
    record_removed_paths(set, trashed);
  }
  RemovedPathSet again;
  load_removed_journal(again, store, false);
  EXPECT_EQ(contents(again), std::set<std::string>{"/data/old/"});  // kept as recorded
  EXPECT_TRUE(is_removed(again, "/data/old/photos/a.jpg"));
  EXPECT_FALSE(is_removed(again, "/data/older/a.jpg"));
}

TEST(RemovedTest, FilesOfARemovedFolderLeaveTheirGroups) {
  TempDir dir;
  test::StoreFixture f;
  f.groups = {{10, {"/d/keep/a", "/d/old/a", "/d/old/sub/a"}}, {20, {"/d/old/b", "/d/oldies/b"}}};
  test::HandlePtr handle = test::open_store_bytes(dir, f.bytes());
  ASSERT_NE(handle, nullptr);
  const std::vector<std::string_view> trashed = {"/d/old"};
  record_removed_paths(handle->removed, trashed);

  const std::vector<std::vector<std::string>> live = {{"/d/keep/a"}, {"/d/oldies/b"}};
  for (uint64_t g = 0; g < live.size(); ++g) {
    Result<DuplicateGroupRecord> group =
        read_record<DuplicateGroupRecord>(*handle, StoreSection::groups, g);
    ASSERT_TRUE(group.ok());
    Result<std::span<const MemberView>> members = list_group_members(*handle, *group);
    ASSERT_TRUE(members.ok());
    std::vector<std::string> paths;
    for (const MemberView& m : *members) paths.emplace_back(m.path);
    EXPECT_EQ(paths, live[g]) << g;
  }
  begin_handle_call(*handle);
  Result<std::span<const uint32_t>> selected = select_groups(*handle, GroupSort::savings, {});
  ASSERT_TRUE(selected.ok());
  EXPECT_TRUE(selected->empty());  // one live copy each: no longer duplicates
}

TEST(RemovedTest, RunningOutOfMemoryNeverKeepsPathsItCannotTest) {
  // Wherever the memory runs out, the set either tests its folders or holds nothing.
  for (size_t fail_from = 0; fail_from < 40; ++fail_from) {
    test::CountingResource alloc(fail_from);
    RemovedPathSet set(&alloc);
    const std::vector<std::string_view> removed = {"/a", "/b/"};
    const bool kept = record_removed_paths(set, removed);
    EXPECT_EQ(kept, !set.overflowed) << fail_from;
    if (kept) {
      EXPECT_TRUE(is_removed(set, "/a/x") && is_removed(set, "/b/y")) << fail_from;
    } else {
      EXPECT_TRUE(set.paths.empty()) << fail_from;
      EXPECT_FALSE(is_removed(set, "/a")) << fail_from;
    }
  }
}

TEST(RemovedJournal, OverflowsAtTheFirstDistinctPathPastTheCapacityForGood) {
  TempDir dir;
  const std::string store = dir / "big.mvs";
  RemovedPathSet set;
  load_removed_journal(set, store, true);

  std::vector<std::string> names;
  for (uint64_t i = 0; i < kRemovedPathCapacity; ++i) names.push_back("/d/" + std::to_string(i));
  const std::vector<std::string_view> full(names.begin(), names.end());
  ASSERT_TRUE(record_removed_paths(set, full));
  ASSERT_EQ(set.paths.size(), kRemovedPathCapacity);

  // Recording a known path again needs no room.
  const std::vector<std::string_view> known = {full[7]};
  EXPECT_TRUE(record_removed_paths(set, known));
  EXPECT_EQ(set.paths.size(), kRemovedPathCapacity);

  const std::vector<std::string_view> one_more = {"/d/new"};
  EXPECT_FALSE(record_removed_paths(set, one_more));
  EXPECT_TRUE(set.overflowed);
  EXPECT_TRUE(set.paths.empty());

  const uint64_t version = set.version;
  EXPECT_FALSE(record_removed_paths(set, known));
  EXPECT_EQ(set.version, version + 1);
  EXPECT_TRUE(set.paths.empty());
  EXPECT_EQ(test::read_file(dir / "big.removed.json"), R"({"overflowed":true,"paths_b64":[]})");

  RemovedPathSet reopened;
  load_removed_journal(reopened, store, false);
  EXPECT_TRUE(reopened.overflowed);
}

TEST(RemovedJournal, AJournalPastTheReadLimitOverflowsInsteadOfReloadingEmpty) {
  // 14,000 long paths fit the capacity, but their journal would be larger than a load reads.
  TempDir dir;
  test::StoreFixture f;
  f.groups = {{10, {"/d/a", "/d/b"}}};
  test::HandlePtr handle = test::open_store_bytes(dir, f.bytes());
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 14000; ++i) {
    std::string name = "/d/" + std::to_string(i) + "/";
    name.resize(3900, 'x');
    names.push_back(std::move(name));
  }
  const std::vector<std::string_view> removed(names.begin(), names.end());
  EXPECT_FALSE(record_removed_paths(handle->removed, removed));
  EXPECT_STREQ(mv_removed_status(handle.get()), R"({"count":0,"needs_rescan":true})");
  const std::string store(handle->identity.text());
  handle.reset();
  EXPECT_EQ(test::read_file(dir / "s.removed.json"),
            R"({"overflowed":true,"paths_b64":[],"store":")" + store + "\"}");

  test::HandlePtr reopened(mv_store_open((dir / "s.mvs").c_str(), nullptr));
  ASSERT_NE(reopened, nullptr);
  EXPECT_STREQ(mv_removed_status(reopened.get()), R"({"count":0,"needs_rescan":true})");
}

TEST(RemovedJournal, RunningOutOfMemoryOverflowsTheSet) {
  test::CountingResource alloc(0);
  RemovedPathSet set(&alloc);
  const std::vector<std::string_view> removed = {"/a"};
  EXPECT_FALSE(record_removed_paths(set, removed));
  EXPECT_TRUE(set.overflowed);
  EXPECT_TRUE(set.paths.empty());
}

TEST(RemovedJournal, WithoutAJournalPathRecordsOnlyInMemory) {
  RemovedPathSet set;
  const std::vector<std::string_view> removed = {"/a"};
  EXPECT_TRUE(record_removed_paths(set, removed));
  EXPECT_TRUE(is_removed(set, "/a"));
  EXPECT_EQ(set.version, 1u);
}

}  // namespace
}  // namespace mv
