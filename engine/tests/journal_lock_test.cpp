#include "store/journal_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "mv.h"
#include "store/removed_paths.h"
#include "store/side_files.h"
#include "store_fixture.h"
#include "test_support.h"
#include "util/lock_file.h"

namespace mv {
namespace {

using test::TempDir;

TEST(LockFilePath, IsAHiddenSiblingOfTheGuardedFile) {
  const struct {
    std::string_view guarded, suffix, expected;
  } cases[] = {
      {"/p/results.removed.json", "mvlock", "/p/.results.removed.json.mvlock"},
      {"/p/scans/last.mvs", "mvscan", "/p/scans/.last.mvs.mvscan"},
      {"/backup.lock", "x", "/.backup.lock.x"},
      {"plain", "x", ".plain.x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_file_path(c.guarded, c.suffix), c.expected);
}

// A store of one group, its journal and the journal's lock, as the program lays them out.
struct JournalledStore {
  explicit JournalledStore(const std::string& name) : store(dir / name) {
    test::StoreFixture f;
    f.groups = {{10, {"/d/a", "/d/b"}}};
    bytes = f.bytes();
    test::write_file(store, bytes);
    identity = store_identity(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), kStoreHeaderSize));
    Result<std::string_view> path = journal_lock_path(heap(), store);
    lock = std::string(*path);
    free_c_text(heap(), *path);
  }

  std::set<std::string> reopened() const {
    RemovedPathSet set;
    load_removed_journal(set, store, false, identity);
    return std::set<std::string>(set.paths.begin(), set.paths.end());
  }

  TempDir dir;
  const std::string store;
  std::string bytes;
  StoreIdentity identity;
  std::string lock;
};

TEST(JournalLock, IsNamedAfterTheJournalAndNeverWritesIntoAFileOfTheUsers) {
  const std::string notes = "my lock notes: do not lose\n";

  // A user's file named as the old lock was stays as it is.
  {
    JournalledStore s("results.mvs");
    EXPECT_EQ(s.lock, s.dir / ".results.removed.json.mvlock");
    test::write_file(s.dir / "results.lock", notes);
    RemovedPathSet set;
    load_removed_journal(set, s.store, true, s.identity);
    const std::vector<std::string_view> gone = {"/d/b"};
    ASSERT_TRUE(record_removed_paths(set, gone));
    EXPECT_EQ(test::read_file(s.dir / "results.lock"), notes);
    EXPECT_EQ(s.reopened(), (std::set<std::string>{"/d/b"}));
    struct stat st {};
    ASSERT_EQ(::stat(s.lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // A store whose name ends in ".lock" keeps its bytes and opens after a recorded removal.
  {
    JournalledStore s("backup.lock");
    RemovedPathSet set;
    load_removed_journal(set, s.store, true, s.identity);
    const std::vector<std::string_view> gone = {"/d/b"};
    ASSERT_TRUE(record_removed_paths(set, gone));
    EXPECT_EQ(test::read_file(s.store), s.bytes);
    test::HandlePtr opened(mv_store_open(s.store.c_str(), nullptr));
    ASSERT_NE(opened, nullptr);
    EXPECT_STREQ(mv_removed_status(opened.get()), R"({"count":1,"needs_rescan":false})");
  }
}

// Entries at the lock's name that the program did not make: each is left as it is, and two
// copies still keep each other's removals, since every write then reads the journal back.
TEST(JournalLock, AnEntryItDidNotMakeIsNeverWrittenAndEveryWriteReadsBack) {
  const std::string notes = "my lock notes: do not lose\n";
  const struct {
    const char* what;
    void (*place)(const JournalledStore&, const std::string& notes);
  } cases[] = {
      {"a hard link to a user's file",
       [](const JournalledStore& s, const std::string& notes) {
         test::write_file(s.dir / "notes.txt", notes);
         ASSERT_EQ(::chmod((s.dir / "notes.txt").c_str(), 0600), 0);
         ASSERT_EQ(::link((s.dir / "notes.txt").c_str(), s.lock.c_str()), 0);
       }},
      {"a user's file of another mode",
       [](const JournalledStore& s, const std::string& notes) {
         test::write_file(s.dir / "notes.txt", notes);
         ASSERT_EQ(::rename((s.dir / "notes.txt").c_str(), s.lock.c_str()), 0);
         ASSERT_EQ(::chmod(s.lock.c_str(), 0644), 0);
       }},
      {"a user's file longer than a mark",
       [](const JournalledStore& s, const std::string& notes) {
         test::write_file(s.dir / "notes.txt", notes);
         ASSERT_EQ(::chmod((s.dir / "notes.txt").c_str(), 0600), 0);
         ASSERT_EQ(::rename((s.dir / "notes.txt").c_str(), s.lock.c_str()), 0);
       }},
      {"a FIFO",
       [](const JournalledStore& s, const std::string&) {
         ASSERT_EQ(::mkfifo(s.lock.c_str(), 0600), 0);
       }},
      {"a link to the user's file",
       [](const JournalledStore& s, const std::string& notes) {
         test::write_file(s.dir / "notes.txt", notes);
         ASSERT_EQ(::symlink("notes.txt", s.lock.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JournalledStore s("results.mvs");
    c.place(s, notes);
    RemovedPathSet first;
    RemovedPathSet second;
    load_removed_journal(first, s.store, true, s.identity);
    load_removed_journal(second, s.store, false, s.identity);
    const std::vector<std::string_view> a = {"/a"};
    const std::vector<std::string_view> b = {"/b"};
    ASSERT_TRUE(record_removed_paths(first, a));
    ASSERT_TRUE(record_removed_paths(second, b));
    ASSERT_TRUE(record_removed_paths(first, a));
    EXPECT_EQ(s.reopened(), (std::set<std::string>{"/a", "/b"}));
    if (test::lexists(s.dir / "notes.txt")) {
      EXPECT_EQ(test::read_file(s.dir / "notes.txt"), notes);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(s.lock.c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(test::read_file(s.lock), notes);
    }
  }
}

// Every writer of the journal: a job's write, a first open's removal of the old scan's journal,
// a scan's stamping of a journal from before journals named their store.
const struct {
  const char* what;
  void (*write)(const JournalledStore&);
} kJournalWriters[] = {
    {"a job's write",
     [](const JournalledStore& s) {
       RemovedPathSet set;
       load_removed_journal(set, s.store, false, s.identity);
       const std::vector<std::string_view> gone = {"/d/b"};
       (void)record_removed_paths(set, gone);
     }},
    {"a first open's removal",
     [](const JournalledStore& s) {
       test::write_file(s.dir / "results.removed.json",
                        R"({"overflowed":false,"paths_b64":[],"store":"0123456789abcdef"})");
       RemovedPathSet set;
       load_removed_journal(set, s.store, true, s.identity);
     }},
    {"a scan's stamping",
     [](const JournalledStore& s) {
       test::write_file(s.dir / "results.removed.json",
                        R"({"overflowed":false,"paths_b64":["L2QvYg=="]})");
       EXPECT_EQ(stamp_side_files(s.store), Error::None);
     }},
};

// Where one lock file's name holds what cannot be locked, the other guards the write; where
// both do, the write leaves a journal that asks for a rescan.
TEST(JournalLock, AWriterWithNeitherLockLeavesAJournalThatAsksForARescan) {
  const struct {
    bool lock_taken, write_lock_taken, rescan;
  } names[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& writer : kJournalWriters) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(writer.what) + (n.lock_taken ? ", mvlock taken" : "") +
                   (n.write_lock_taken ? ", mvwrite taken" : ""));
      JournalledStore s("results.mvs");
      if (n.lock_taken) {
        ASSERT_EQ(::mkdir(s.lock.c_str(), 0700), 0);
      }
      if (n.write_lock_taken) {
        ASSERT_EQ(::mkdir((s.dir / ".results.removed.json.mvwrite").c_str(), 0700), 0);
      }
      writer.write(s);
      RemovedPathSet reopened;
      load_removed_journal(reopened, s.store, false, s.identity);
      EXPECT_EQ(reopened.overflowed, n.rescan);
    }
  }
}

TEST(JournalLock, ItsOwnFileTakesTheMark) {
  TempDir dir;
  const std::string path = dir / ".s.removed.json.mvlock";
  UniqueFd first = open_journal_lock(path.c_str());
  ASSERT_TRUE(first.valid());
  uint64_t mark = 0;
  {
    JournalLock lock(first.get(), -1);
    ASSERT_TRUE(lock.held());
    mark = lock.leave_mark();
    EXPECT_NE(mark, 0u);
  }
  // Opened again, as another copy would: the same file, writable, with the mark left.
  UniqueFd again = open_journal_lock(path.c_str());
  ASSERT_TRUE(again.valid());
  JournalLock lock(again.get(), -1);
  EXPECT_EQ(lock.last_mark(), mark);
  EXPECT_NE(lock.leave_mark(), 0u);
}

}  // namespace
}  // namespace mv
