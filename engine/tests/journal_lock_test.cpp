#include "store/journal_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "child_copy.h"
#include "deletion_harness.h"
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
    EXPECT_EQ(st.st_mode & 07777, kLockFileMode);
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
         ASSERT_EQ(::chmod(s.lock.c_str(), 0640), 0);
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
  uint64_t mark = 0;
  {
    JournalLock lock(path.c_str(), nullptr);
    ASSERT_TRUE(lock.held());
    mark = lock.leave_mark();
    EXPECT_NE(mark, 0u);
  }
  // Taken again, as another copy would: the same file, writable, with the mark left.
  JournalLock lock(path.c_str(), nullptr);
  EXPECT_EQ(lock.last_mark(), mark);
  EXPECT_NE(lock.leave_mark(), 0u);
}


std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A tree of two pairs of copies, a/1 = b/1 and a/2 = b/2, and a store of it in "results".
struct ScannedTree {
  ScannedTree() {
    for (const std::string side : {"a", "b"}) {
      test::write_file(t / ("tree/" + side + "/1"), "first copy" + std::string(5000, '1'));
      test::write_file(t / ("tree/" + side + "/2"), "second copy" + std::string(5000, '2'));
    }
    std::filesystem::create_directories(t / "results");
  }

  // Scans the tree into the store and opens it as the window does right after a scan; the
  // scan's status, then the open's.
  std::string scan() const {
    test::Context ctx(mv_options_new());
    mv_options_add_root(ctx.get(), root.c_str());
    const int status = mv_scan_to_store(ctx.get(), store.c_str());
    if (status != 0) {
      const char* refusal = mv_store_path_refusal();
      return "scan " + std::to_string(status) + (refusal ? std::string(": ") + refusal : "");
    }
    test::HandlePtr h(mv_store_open(store.c_str(), ("[\"" + root + "\"]").c_str()));
    return h ? "scanned" : "not opened";
  }

  // Deletes tree/b/`n` for good through a job, keeping tree/a/`n`; its report.
  static std::string delete_copy(MvStoreHandle* h, const std::string& root, int n) {
    const char* report = mv_delete_duplicates(
        h, (R"({"rule":null,"extra":[")" + root + "/b/" + std::to_string(n) + "\"]}").c_str(), 0,
        nullptr, nullptr);
    return report != nullptr ? report : std::string("null: ") + mv_last_error(h);
  }

  // What a reopen after a restart counts.
  std::string reopened_status() const {
    test::HandlePtr h(mv_store_open(store.c_str(), nullptr));
    if (h == nullptr) {
      const char* refusal = mv_store_path_refusal();
      return std::string("refused: ") + (refusal ? refusal : "(none)");
    }
    return mv_removed_status(h.get());
  }

  std::string lock_file(std::string_view suffix) const {
    return suffix == "mvdelete" ? t / "results/.r.mvs.mvdelete"
                                : t / ("results/.r.removed.json." + std::string(suffix));
  }

  TempDir t;
  const std::string root = t / "tree";
  const std::string store = t / "results/r.mvs";
};

// Makes every name of `names` one file, the first one's, as a tool that hard-links identical
// files does with the empty lock files beside a store.
void link_together(const ScannedTree& s, const std::vector<std::string_view>& names) {
  const std::string first = s.lock_file(*names.begin());
  if (!test::lexists(first)) test::write_file(first, "");
  for (auto name = names.begin() + 1; name != names.end(); ++name) {
    const std::string other = s.lock_file(*name);
    ::unlink(other.c_str());
    ASSERT_EQ(::link(first.c_str(), other.c_str()), 0) << other;
  }
}

// Linked together, two lock files would be one file that one copy locks twice, and it would
// wait for itself. Each job, scan and journal write still ends, holding its locks, and every
// removal is kept; a link made afresh leaves its other names to the old file.
TEST(LockFiles, LinkedTogetherNeverMakeAJobAScanOrAJournalWriteWaitForItself) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"mvlock", "mvwrite"},
      {"mvlock", "mvdelete"},
      {"mvwrite", "mvdelete"},
      {"mvlock", "mvwrite", "mvdelete"},
  };
  for (const auto& names : cases) {
    std::string what;
    for (std::string_view name : names) what.append(name).append(" ");
    SCOPED_TRACE(what);
    ScannedTree s;
    ASSERT_EQ(s.scan(), "scanned");
    link_together(s, names);
    const std::string out = test::run_in_child([&] {
      ::alarm(60);  // a lock that waits for itself fails the test instead of stalling the run
      std::string said;
      {
        test::HandlePtr h(mv_store_open(s.store.c_str(), nullptr));
        said += ScannedTree::delete_copy(h.get(), s.root, 1) + "\n";
      }
      said += s.reopened_status() + "\n";
      link_together(s, names);
      said += s.scan() + "\n";
      link_together(s, names);
      {
        test::HandlePtr h(mv_store_open(s.store.c_str(), nullptr));
        said += ScannedTree::delete_copy(h.get(), s.root, 2) + "\n";
      }
      return said + s.reopened_status();
    });
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 5u) << out;
    for (const std::string& report : {lines[0], lines[3]}) {
      const test::ReportView r = test::parse_report(report.c_str());
      EXPECT_EQ(r.deleted, 1u) << report;
      EXPECT_FALSE(r.needs_rescan) << report;
    }
    EXPECT_EQ(lines[1], R"({"count":1,"needs_rescan":false})");
    EXPECT_EQ(lines[2], "scanned");
    EXPECT_EQ(lines[4], R"({"count":1,"needs_rescan":false})");
    EXPECT_FALSE(test::lexists(s.root + "/b/1") || test::lexists(s.root + "/b/2"));
    for (std::string_view name : names) EXPECT_TRUE(test::lexists(s.lock_file(name))) << name;
  }
}

// Another process holds the lock files at `paths` (each NUL-terminated) until let go.
test::ChildCopy hold_locks(std::vector<std::string> paths) {
  return test::ChildCopy([paths](int to_parent, int from_parent) {
    std::vector<UniqueFd> held;
    for (const std::string& path : paths) {
      held.emplace_back(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
      if (::flock(held.back().get(), LOCK_EX) != 0) test::ChildCopy::say(to_parent, "not held");
    }
    test::ChildCopy::say(to_parent, "held");
    test::ChildCopy::wait_for_parent(from_parent);
    ::_exit(0);
  });
}

#ifdef MORVAST_TEST_HOOKS
// Any user may hold a lock file's lock for as long as they like: a writer waits for the two
// only so long, then writes a journal that asks for a rescan; with one of them held elsewhere,
// the other guards the write alone.
TEST(JournalLock, AWriterWaitsForLocksHeldElsewhereOnlyUntilTheBound) {
  constexpr std::chrono::milliseconds kBound{300};
  test_set_journal_lock_wait(kBound);
  const struct {
    bool lock_held, write_lock_held, rescan;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mvlock held " << c.lock_held << ", mvwrite held "
                                    << c.write_lock_held);
    JournalledStore s("results.mvs");
    std::vector<std::string> held;
    if (c.lock_held) held.push_back(s.lock);
    if (c.write_lock_held) held.push_back(s.dir / ".results.removed.json.mvwrite");
    test::ChildCopy holder = hold_locks(held);
    ASSERT_EQ(holder.line(), "held");
    RemovedPathSet set;
    load_removed_journal(set, s.store, false, s.identity);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string_view> gone = {"/d/b"};
    EXPECT_EQ(record_removed_paths(set, gone), !c.rescan);
    if (c.rescan) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, kBound);
    }
    holder.finish();
    RemovedPathSet reopened;
    load_removed_journal(reopened, s.store, false, s.identity);
    EXPECT_EQ(reopened.overflowed, c.rescan);
    EXPECT_EQ(reopened.paths.size(), c.rescan ? 0u : 1u);
  }
  test_set_journal_lock_wait(std::chrono::milliseconds(0));
}
#endif  // MORVAST_TEST_HOOKS

// The bound as it is, in real time: a delete whose journal's locks another process holds ends
// after ten seconds, with its removal done and a report that asks for a rescan.
TEST(JournalLock, ADeleteWaitsTenSecondsForLocksHeldElsewhere) {
  ScannedTree s;
  ASSERT_EQ(s.scan(), "scanned");
  test::ChildCopy holder = hold_locks({s.lock_file("mvlock"), s.lock_file("mvwrite")});
  ASSERT_EQ(holder.line(), "held");
  test::HandlePtr h(mv_store_open(s.store.c_str(), nullptr));
  const auto started = std::chrono::steady_clock::now();
  const std::string report = ScannedTree::delete_copy(h.get(), s.root, 1);
  const test::ReportView r = test::parse_report(report.c_str());
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_TRUE(r.needs_rescan);
  EXPECT_GE(waited, kJournalLockWait);
  // Slack for a busy machine; a wait without a bound lasts until the holder's own alarm.
  EXPECT_LT(waited, kJournalLockWait + std::chrono::seconds(30));
  holder.finish();
}

// Gives everything under `path` to user 65534, as it would be that user's own files.
void give_to_nobody(const std::string& path) {
  test::run_command("chown -R 65534:65534 " + test::shell_quoted(path));
}

// A copy run as another user (root here, the user 65534) leaves lock files beside the store:
// this user's rescan and delete still lock them, and keep the removal. An older version's
// lock files of that user's (0600) cannot be opened, nor can that user's journal: the answers
// name the file.
TEST(LockFilesOfAnotherUser, AreLockedOrNamedInEveryAnswer) {
  ScannedTree s;
  give_to_nobody(s.t.path());
  ASSERT_EQ(s.scan(), "scanned");  // as root: the lock files are root's
  const std::string lock = s.lock_file("mvlock");
  const std::string journal = s.t / "results/r.removed.json";
  const std::string in_the_way = " belongs to another user: remove it, or scan again as that user";

  // A rescan as the user, a delete, and an open after a restart.
  std::string out = test::as_nobody(s.t.path(), [&] {
    std::string said = s.scan() + "\n";
    test::HandlePtr h(mv_store_open(s.store.c_str(), nullptr));
    said += ScannedTree::delete_copy(h.get(), s.root, 1) + "\n";
    return said + s.reopened_status();
  });
  MV_SKIP_IF_ASKED(out);
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "scanned");
  const test::ReportView kept = test::parse_report(lines[1].c_str());
  EXPECT_EQ(kept.deleted, 1u);
  EXPECT_FALSE(kept.needs_rescan);
  EXPECT_TRUE(kept.failed.empty());
  EXPECT_EQ(lines[2], R"({"count":1,"needs_rescan":false})");

  // Lock files an older version made as root, which the user cannot open.
  for (const char* suffix : {"mvlock", "mvwrite"}) {
    ASSERT_EQ(::chown(s.lock_file(suffix).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(s.lock_file(suffix).c_str(), 0600), 0);
  }
  out = test::as_nobody(s.t.path(), [&] {
    std::string said;
    {
      test::HandlePtr h(mv_store_open(s.store.c_str(), nullptr));
      said += ScannedTree::delete_copy(h.get(), s.root, 2) + "\n";
    }
    return said + s.scan();
  });
  lines = lines_of(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  const test::ReportView named = test::parse_report(lines[0].c_str());
  EXPECT_EQ(named.deleted, 1u);
  EXPECT_TRUE(named.needs_rescan);
  EXPECT_EQ(named.failed, (test::Failures{{lock, lock + in_the_way}}));
  EXPECT_EQ(lines[1], "scan 4: " + lock + in_the_way);

  // The journal as root wrote it, after a delete of its own.
  for (const char* suffix : {"mvlock", "mvwrite"}) ::unlink(s.lock_file(suffix).c_str());
  test::write_file(s.root + "/b/1", "first copy" + std::string(5000, '1'));
  ASSERT_EQ(s.scan(), "scanned");
  {
    test::HandlePtr h(mv_store_open(s.store.c_str(), nullptr));
    EXPECT_EQ(test::parse_report(ScannedTree::delete_copy(h.get(), s.root, 1).c_str()).deleted, 1u);
  }
  ASSERT_EQ(::chown(s.store.c_str(), 65534, 65534), 0);
  out = test::as_nobody(s.t.path(), [&] { return s.reopened_status() + "\n" + s.scan(); });
  EXPECT_EQ(out, "refused: " + journal + in_the_way + "\nscan 4: " + journal + in_the_way);
}

}  // namespace
}  // namespace mv
