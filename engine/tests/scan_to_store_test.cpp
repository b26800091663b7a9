// A duplicates scan run into a results store file through the C interface: statuses, progress,
// cancelling at every phase, and an earlier store kept whenever no new one is written.
#include "store/scan_to_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mv.h"
#include "util/base64.h"
#include "run_test_support.h"
#include "store/removed_paths.h"
#include "store/store_format.h"
#include "store/store_handle.h"
#include "store/store_writer.h"
#include "test_support.h"

namespace mv {
namespace {

using test::Context;
using test::HandlePtr;
using test::TempDir;

Context context_of(const std::string& root) {
  Context ctx(mv_options_new());
  EXPECT_EQ(mv_options_add_root(ctx.get(), root.c_str()), 0);
  return ctx;
}

// One 70,000-byte file copied into two subfolders, and a file of its own.
std::string make_pair_tree(const TempDir& dir) {
  const std::string content(70000, 'p');
  test::write_file(dir / "tree/a/f", content);
  test::write_file(dir / "tree/b/f", content);
  test::write_file(dir / "tree/b/single", "alone");
  return dir / "tree";
}

std::string summary_of(const std::string& store) {
  HandlePtr handle(mv_store_open(store.c_str(), nullptr));
  if (handle == nullptr) return "(cannot open)";
  const char* summary = mv_store_summary(handle.get());
  return summary != nullptr ? summary : "(no summary)";
}

ProgressReading progress_of(const MvScanContext* ctx) {
  ProgressReading r{};
  mv_progress_read(ctx, &r);
  return r;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ScanToStore, WritesTheScanAndEndsDone) {
  TempDir dir;
  Context ctx = context_of(make_pair_tree(dir));
  const std::string store = dir / "last.mvs";
  ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);

  const std::string summary = summary_of(store);
  EXPECT_TRUE(contains(summary, "\"duplicate_groups\":1,") &&
              contains(summary, "\"space_savings\":70000,") &&
              contains(summary, "\"failed_paths\":0,"))
      << summary;
  const ProgressReading p = progress_of(ctx.get());
  EXPECT_EQ(p.phase, 7u);
  EXPECT_EQ(p.files_found, 3u);
  EXPECT_EQ(p.done + p.total + p.bytes_done + p.bytes_total, 0u);
  EXPECT_FALSE(std::filesystem::exists(store + ".partial"));
}

// A copy that lies only in a Trash the scan saw would be its keeper, and go with the next
// emptying of the Trash.
TEST(ScanToStore, TheUsersTrashIsNotScanned) {
  TempDir dir;
  const std::string home = dir / "home";
  const std::string content(70000, 't');
  test::write_file(home + "/Documents/report.pdf", content);
  for (const char* trash : {"/.local/share/Trash", "/data/Trash"}) {
    SCOPED_TRACE(trash);
    test::ScopedEnv data("XDG_DATA_HOME", (home + "/data").c_str());
    test::ScopedEnv env_home("HOME", home.c_str());
    test::write_file(home + trash + "/files/report.pdf", content);
    Context ctx = context_of(home);
    mv_options_set_include_hidden(ctx.get(), 1);
    const std::string store = dir / "last.mvs";
    ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
    const std::string summary = summary_of(store);
    EXPECT_TRUE(contains(summary, "\"duplicate_groups\":0,")) << summary;
    EXPECT_EQ(progress_of(ctx.get()).files_found, 1u);
    std::filesystem::remove_all(home + trash);
  }
}

// The replaced store is let go beside the run's own freeing, and is gone when the call returns.
TEST(ScanToStore, ARescanReplacesTheStoreAndHoldsNothingOpen) {
  TempDir dir;
  const std::string root = make_pair_tree(dir);
  const std::string store = dir / "last.mvs";
  for (const int mode : {0, 2}) {
    Context ctx = context_of(root);
    mv_options_set_mode(ctx.get(), mode);
    ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0) << mode;
    const size_t fds = test::open_fd_count();
    ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0) << mode;
    EXPECT_EQ(test::open_fd_count(), fds) << mode;
    EXPECT_TRUE(contains(summary_of(store), "\"files_scanned\":3,")) << mode;
  }
}

TEST(ScanToStore, StoreRecordsTheDigestKindAndTheFolderAnalysis) {
  TempDir dir;
  const std::string root = make_pair_tree(dir);
  const struct {
    bool sha256, analyze;
    uint64_t flags;
  } cases[] = {{false, false, 0},
               {true, false, kStoreSha256Digests},
               {false, true, kStoreHasDirectories},
               {true, true, kStoreSha256Digests | kStoreHasDirectories}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Context ctx = context_of(root);
    mv_options_set_use_sha256(ctx.get(), c.sha256);
    mv_options_set_analyze_dirs(ctx.get(), c.analyze);
    const std::string store = dir / "s.mvs";
    ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
    const std::string bytes = test::read_file(store);
    uint64_t flags = 0;
    std::memcpy(&flags, bytes.data() + offsetof(StoreHeader, flags), sizeof flags);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(ScanToStore, DuplicatesBeyondOneCallsPathAreFoundAndTheStoreOpens) {
  // Two copies in one folder past the 4096 bytes one call takes (hashed relative to their
  // folder), and one there copying a file near the root (each hashed alone).
  TempDir dir;
  const std::string deep = test::make_deep_folder(dir / "tree/deep", 4300);
  const std::string pair(70000, 'p'), other(90000, 'o');
  test::write_deep_file(deep + "/a", pair);
  test::write_deep_file(deep + "/b", pair);
  test::write_deep_file(deep + "/c", other);
  test::write_file(dir / "tree/top", other);
  for (const bool analyze : {false, true}) {
    Context ctx = context_of(dir / "tree");
    mv_options_set_analyze_dirs(ctx.get(), analyze);
    const std::string store = dir / "last.mvs";
    ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0) << analyze;
    const std::string summary = summary_of(store);
    EXPECT_TRUE(contains(summary, "\"duplicate_groups\":2,") &&
                contains(summary, "\"space_savings\":160000,"))
        << analyze << " " << summary;
  }
}

// A root that cannot be walked is counted and the scan goes on: the results page warns.
TEST(ScanToStore, AMissingRootIsCountedAsFailed) {
  TempDir dir;
  Context ctx = context_of(make_pair_tree(dir));
  ASSERT_EQ(mv_options_add_root(ctx.get(), (dir / "missing").c_str()), 0);
  const std::string store = dir / "last.mvs";
  ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
  const std::string summary = summary_of(store);
  EXPECT_TRUE(contains(summary, "\"duplicate_groups\":1,") &&
              contains(summary, "\"failed_paths\":1,"))
      << summary;
}

TEST(ScanToStore, FailuresKeepTheEarlierStore) {
  TempDir dir;
  const std::string root = make_pair_tree(dir);
  const std::string store = dir / "last.mvs";
  ASSERT_EQ(mv_scan_to_store(context_of(root).get(), store.c_str()), 0);
  const std::string earlier = test::read_file(store);
  std::filesystem::create_directories(dir / "folder.mvs");

  std::string long_path = dir.path();
  while (long_path.size() < 4100) long_path += "/xxxxxxxx";
  long_path += "/last.mvs";
  const std::string unwritable = dir / "no/such/folder/last.mvs";
  const std::string folder = dir / "folder.mvs";
  const struct {
    const char* what;
    bool null_context;
    const char* path;
    uint32_t mode;
    int status;
  } cases[] = {
      {"null context", true, store.c_str(), 0, 1},
      {"null path", false, nullptr, 0, 1},
      {"folder compare has no store form", false, store.c_str(), 1, 3},
      {"destination in a missing folder", false, unwritable.c_str(), 0, 1},
      {"destination is a folder", false, folder.c_str(), 0, 1},
      {"destination too long", false, long_path.c_str(), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx = context_of(root);
    mv_options_set_mode(ctx.get(), c.mode);
    EXPECT_EQ(mv_scan_to_store(c.null_context ? nullptr : ctx.get(), c.path), c.status);
    EXPECT_EQ(test::read_file(store), earlier);
    EXPECT_FALSE(std::filesystem::exists(unwritable));
    EXPECT_EQ(ctx->progress_block.cancel.load(), 0);
  }
}

// What users keep at a side file's name: plain text, a JSON object, an array of strings.
const std::string kUsersObject = R"({"my":"list of removed chapters - do not lose"})";
const std::string kUsersFiles[] = {
    "Chapters removed from the draft:\n- 3\n- 7\n",
    kUsersObject,
    R"(["my own roots notes"])",
};

// The calling thread's last open or scan was refused, naming `journal` as in the way.
void expect_refused_for(const std::string& journal) {
  const char* refusal = mv_store_path_refusal();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(std::string(refusal), journal + " is in the way of the results' journal of "
                                            "removals: it is not this program's, and stays as "
                                            "it is");
}

// A user's file at the journal's name keeps its bytes: a scan into that store path is refused
// before its walk, and so is every open of the store there, with nothing written beside it.
TEST(ScanToStore, AUsersFileAtTheJournalsNameStaysAndRefusesTheScanAndTheOpen) {
  for (const std::string& users : kUsersFiles) {
    SCOPED_TRACE(users);
    TempDir dir;
    const std::string root = make_pair_tree(dir);
    const std::string store = dir / "thesis.mvs";
    const std::string journal = dir / "thesis.removed.json";
    ASSERT_EQ(mv_scan_to_store(context_of(root).get(), store.c_str()), 0);
    const std::string earlier = test::read_file(store);
    test::write_file(journal, users);

    Context ctx = context_of(root);
    EXPECT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 4);
    expect_refused_for(journal);
    EXPECT_EQ(progress_of(ctx.get()).phase, 0u);  // no walk
    EXPECT_EQ(test::read_file(store), earlier);
    const std::string roots = "[\"" + root + "\"]";
    for (const char* given : {roots.c_str(), static_cast<const char*>(nullptr)}) {
      EXPECT_EQ(HandlePtr(mv_store_open(store.c_str(), given)), nullptr);
      expect_refused_for(journal);
    }
    EXPECT_EQ(test::read_file(journal), users);
    EXPECT_FALSE(test::lexists(dir / "thesis.roots.json"));
    EXPECT_FALSE(test::lexists(dir / ".thesis.removed.json.tmp"));

    // Once the file is moved away, the same path scans and opens, and says nothing of it.
    ASSERT_EQ(std::rename(journal.c_str(), (dir / "notes.txt").c_str()), 0);
    EXPECT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
    EXPECT_EQ(mv_store_path_refusal(), nullptr);
    EXPECT_NE(HandlePtr(mv_store_open(store.c_str(), roots.c_str())), nullptr);
    EXPECT_EQ(mv_store_path_refusal(), nullptr);
  }
}

// Every file kept beside a store is named after it, the journal's temporary longest of all. A
// name of the longest length that leaves room for them all keeps its removals; one byte more is
// refused before the walk, saying how long the name may be; a store renamed to such a name
// opens asking for a rescan, since none of its removals could be kept.
TEST(ScanToStore, ANameTooLongForTheFilesBesideItIsRefusedBeforeTheWalk) {
  const struct {
    std::string_view extension;
    size_t longest;
  } cases[] = {{".mvs", 226}, {"", 222}, {".results", 230}, {".results-of-may", 231}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    TempDir dir;
    const std::string root = make_pair_tree(dir);
    const auto named = [&](size_t length) {
      return dir / (std::string(length - c.extension.size(), 's') + std::string(c.extension));
    };
    const std::string fits = named(c.longest);
    const std::string roots = "[\"" + root + "\"]";
    ASSERT_EQ(mv_scan_to_store(context_of(root).get(), fits.c_str()), 0);
    {
      HandlePtr h(mv_store_open(fits.c_str(), roots.c_str()));
      ASSERT_NE(h, nullptr);
      const std::string request = R"({"rule":null,"extra":[")" + root + "/b/f\"]}";
      const char* report = mv_delete_duplicates(h.get(), request.c_str(), 0, nullptr, nullptr);
      ASSERT_NE(report, nullptr) << mv_last_error(h.get());
      EXPECT_TRUE(contains(report, R"("deleted":1,)")) << report;
      EXPECT_TRUE(contains(report, R"("needs_rescan":false)")) << report;
    }
    {
      HandlePtr reopened(mv_store_open(fits.c_str(), nullptr));
      ASSERT_NE(reopened, nullptr);
      EXPECT_STREQ(mv_removed_status(reopened.get()), R"({"count":1,"needs_rescan":false})");
    }

    const std::string too_long = named(c.longest + 1);
    Context ctx = context_of(root);
    EXPECT_EQ(mv_scan_to_store(ctx.get(), too_long.c_str()), 4);
    ASSERT_NE(mv_store_path_refusal(), nullptr);
    EXPECT_EQ(std::string(mv_store_path_refusal()),
              "the results' name is too long: at most " + std::to_string(c.longest) + " bytes");
    EXPECT_EQ(progress_of(ctx.get()).phase, 0u);  // no walk
    EXPECT_FALSE(test::lexists(too_long));

    ASSERT_EQ(std::rename(fits.c_str(), too_long.c_str()), 0);
    HandlePtr renamed(mv_store_open(too_long.c_str(), nullptr));
    ASSERT_NE(renamed, nullptr);
    EXPECT_STREQ(mv_removed_status(renamed.get()), R"({"count":0,"needs_rescan":true})");
  }
}

// A user's file at the roots file's name keeps its bytes: the first open keeps the roots it is
// given without recording them, and a later one derives them from the store.
TEST(ScanToStore, AUsersFileAtTheRootsFilesNameStaysAndTheRootsAreDerived) {
  for (const std::string& users : kUsersFiles) {
    SCOPED_TRACE(users);
    TempDir dir;
    const std::string root = make_pair_tree(dir);
    const std::string store = dir / "results.mvs";
    test::write_file(dir / "results.roots.json", users);
    ASSERT_EQ(mv_scan_to_store(context_of(root).get(), store.c_str()), 0);
    const std::string elsewhere = dir / "elsewhere";  // no such folder: kept as given
    const std::string roots = "[\"" + root + "\",\"" + elsewhere + "\"]";
    {
      HandlePtr fresh(mv_store_open(store.c_str(), roots.c_str()));
      ASSERT_NE(fresh, nullptr);
      EXPECT_EQ(std::vector<std::string>(fresh->roots.begin(), fresh->roots.end()),
                (std::vector<std::string>{root, elsewhere}));
    }
    HandlePtr later(mv_store_open(store.c_str(), nullptr));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(std::vector<std::string>(later->roots.begin(), later->roots.end()),
              std::vector<std::string>{root});
    EXPECT_EQ(test::read_file(dir / "results.roots.json"), users);
  }
}

TEST(ScanToStore, FolderCompareModeLeavesTheContextAlone) {
  TempDir dir;
  Context ctx = context_of(make_pair_tree(dir));
  mv_options_set_mode(ctx.get(), 1);
  ctx->progress_block.phase.store(4);
  ctx->progress_block.files_found.store(9);
  mv_options_cancel(ctx.get());
  EXPECT_EQ(mv_scan_to_store(ctx.get(), (dir / "last.mvs").c_str()), 3);
  EXPECT_EQ(ctx->progress_block.phase.load(), 4u);
  EXPECT_EQ(ctx->progress_block.files_found.load(), 9u);
  EXPECT_EQ(ctx->progress_block.cancel.load(), 1);
}

#ifdef MORVAST_TEST_HOOKS
// The context of a child test run alone in a process of its own by the tests below: it scans the
// folder it is given into the store it is given, and is meant to kill itself on the way.
Context child_context() {
  const char* root = std::getenv("MV_CHILD_ROOT");
  const char* mode = std::getenv("MV_CHILD_MODE");
  const char* sandbox = std::getenv("MV_CHILD_SANDBOX");
  EXPECT_TRUE(root != nullptr && mode != nullptr && sandbox != nullptr);
  // The folders are the parent's, made before this process made a sandbox of its own.
  setenv("MV_TEST_SANDBOX", sandbox, 1);
  Context ctx = context_of(root);
  mv_options_set_mode(ctx.get(), std::atoi(mode));
  return ctx;
}

// Kills itself once the store is in place, before anything opens it.
TEST(ScanToStoreChild, DISABLED_KilledBeforeTheFirstOpen) {
  Context ctx = child_context();
  // The pipeline passes Done of its own before the store is written: only the one after the
  // writing follows the rename.
  static bool written = false;
  const PhaseObserver die_when_written{[](void*, ScanPhase phase) {
                                         if (phase == ScanPhase::WritingResults) written = true;
                                         if (phase == ScanPhase::Done && written) {
                                           kill(getpid(), SIGKILL);
                                         }
                                       },
                                       nullptr};
  test_set_run_phase_observer(&die_when_written);
  mv_scan_to_store(ctx.get(), std::getenv("MV_CHILD_STORE"));
  FAIL() << "the run ended without reaching its last phase";
}

// Kills itself once the new store is complete and the side files are prepared for it, before
// the rename.
TEST(ScanToStoreChild, DISABLED_KilledBeforeTheRename) {
  Context ctx = child_context();
  test_set_before_store_rename([](const char*) { kill(getpid(), SIGKILL); });
  mv_scan_to_store(ctx.get(), std::getenv("MV_CHILD_STORE"));
  FAIL() << "the run ended without reaching the rename";
}

// Runs the child test `name` over `root` into `store` in a fresh program, which starts from none
// of this process's state, and expects it killed.
void run_killed_child(const char* name, const std::string& root, const std::string& store,
                      int mode) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("MV_CHILD_ROOT", root.c_str(), 1);
    setenv("MV_CHILD_STORE", store.c_str(), 1);
    setenv("MV_CHILD_MODE", std::to_string(mode).c_str(), 1);
    setenv("MV_CHILD_SANDBOX", std::getenv("MV_TEST_SANDBOX"), 1);
    const std::string filter = std::string("--gtest_filter=ScanToStoreChild.") + name;
    execl("/proc/self/exe", "scan_to_store_test", filter.c_str(),
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The old scan's tree and the new one's, each a pair of copies.
void make_old_and_new_trees(const TempDir& dir) {
  const std::string content(70000, 'p');
  for (const char* file : {"old/a/f", "old/b/f", "new/a/f", "new/b/f"}) {
    test::write_file(dir / file, content);
  }
}

// A program killed after its new store replaced the old one, before anything opened it,
// leaves the old store's side files beside the new one: the reopened store must not take the
// old roots or the old removals for its own.
TEST(ScanToStore, SideFilesOfTheReplacedStoreAreIgnoredAfterAKillBeforeTheFirstOpen) {
  TempDir dir;
  make_old_and_new_trees(dir);
  for (const int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    const std::string store = dir / (mode == 0 ? "last.mvs" : "space.mvs");
    {
      Context ctx = context_of(dir / "old");
      mv_options_set_mode(ctx.get(), mode);
      ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
      const std::string roots = "[\"" + dir.path() + "/old\"]";
      HandlePtr handle(mv_store_open(store.c_str(), roots.c_str()));
      ASSERT_NE(handle, nullptr);
      const std::string removed = dir / "old/a/f";
      const std::vector<std::string_view> paths = {removed};
      ASSERT_TRUE(record_removed_paths(handle->removed, paths));
    }

    const std::string old_store = test::read_file(store);
    run_killed_child("DISABLED_KilledBeforeTheFirstOpen", dir / "new", store, mode);
    ASSERT_NE(test::read_file(store), old_store);

    HandlePtr reopened(mv_store_open(store.c_str(), nullptr));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(std::vector<std::string>(reopened->roots.begin(), reopened->roots.end()),
              std::vector<std::string>{dir / "new"});
    EXPECT_TRUE(reopened->removed.paths.empty());
  }
}

// Side files as versions wrote them before they named their store: roots the store could not
// give (two of them, one a folder it never saw) and the removal of a file of the new scan.
void write_unnamed_side_files(const TempDir& dir, const std::string& stem) {
  test::write_file(stem + ".roots.json",
                   "[\"" + dir / "old" + "\",\"" + dir / "elsewhere" + "\"]");
  std::string journal = R"({"overflowed":false,"paths_b64":[)";
  for (const std::string& path : {dir / "old/a/f", dir / "new/a/f"}) {
    if (journal.back() != '[') journal += ',';
    journal += '"';
    base64_append_encoded(path, journal);
    journal += '"';
  }
  test::write_file(stem + ".removed.json", journal + "]}");
}

// Side files from before they named their store would be read for any store: a kill between the
// new store's rename and its first open must not hand them to it, and one before the rename
// must leave them to the old store, which is still there.
TEST(ScanToStore, SideFilesFromBeforeTheIdentityStayWithTheirOwnStoreAcrossAKill) {
  TempDir dir;
  make_old_and_new_trees(dir);
  for (const int mode : {0, 2}) {
    for (const bool before_rename : {false, true}) {
      SCOPED_TRACE(std::to_string(mode) + (before_rename ? " before the rename" : " after it"));
      const std::string stem = dir / (mode == 0 ? "last" : "space");
      const std::string store = stem + ".mvs";
      Context ctx = context_of(dir / "old");
      mv_options_set_mode(ctx.get(), mode);
      ASSERT_EQ(mv_scan_to_store(ctx.get(), store.c_str()), 0);
      write_unnamed_side_files(dir, stem);
      const std::string old_store = test::read_file(store);

      run_killed_child(before_rename ? "DISABLED_KilledBeforeTheRename"
                                     : "DISABLED_KilledBeforeTheFirstOpen",
                       dir / "new", store, mode);
      EXPECT_EQ(test::read_file(store) == old_store, before_rename);

      HandlePtr reopened(mv_store_open(store.c_str(), nullptr));
      ASSERT_NE(reopened, nullptr);
      const std::vector<std::string> roots(reopened->roots.begin(), reopened->roots.end());
      if (before_rename) {
        EXPECT_EQ(roots, (std::vector<std::string>{dir / "old", dir / "elsewhere"}));
        EXPECT_EQ(reopened->removed.paths.size(), 2u);
        EXPECT_TRUE(is_removed(reopened->removed, dir / "old/a/f"));
      } else {
        EXPECT_EQ(roots, std::vector<std::string>{dir / "new"});
        EXPECT_TRUE(reopened->removed.paths.empty());
      }
    }
  }
}

// A user's file that comes to the journal's name while the scan runs stays as it is: seen at
// the scan's end, the scan is refused; seen only by the first open, that open is.
std::string g_users_file_at;
void put_users_file(const char* = nullptr) {
  if (!g_users_file_at.empty()) test::write_file(g_users_file_at, kUsersObject);
  g_users_file_at.clear();
}
void put_users_file_when_walking(void*, ScanPhase phase) {
  if (phase == ScanPhase::Walking) put_users_file();
}

TEST(ScanToStore, AUsersFileThatComesToTheJournalsNameDuringTheScanStaysAndRefusesIt) {
  for (const int mode : {0, 2}) {
    for (const bool before_rename : {false, true}) {
      SCOPED_TRACE(std::to_string(mode) + (before_rename ? " before the rename" : " in the walk"));
      TempDir dir;
      const std::string root = make_pair_tree(dir);
      const std::string store = dir / "thesis.mvs";
      const std::string journal = dir / "thesis.removed.json";
      Context ctx = context_of(root);
      mv_options_set_mode(ctx.get(), mode);
      g_users_file_at = journal;
      const PhaseObserver observer{put_users_file_when_walking, nullptr};
      if (before_rename) {
        test_set_before_store_rename(&put_users_file);
      } else {
        test_set_run_phase_observer(&observer);
      }
      const int status = mv_scan_to_store(ctx.get(), store.c_str());
      test_set_before_store_rename(nullptr);
      test_set_run_phase_observer(nullptr);
      EXPECT_EQ(test::read_file(journal), kUsersObject);
      if (before_rename) {
        EXPECT_EQ(status, 0);
        const std::string roots = "[\"" + root + "\"]";
        EXPECT_EQ(HandlePtr(mv_store_open(store.c_str(), roots.c_str())), nullptr);
      } else {
        EXPECT_EQ(status, 4);
        EXPECT_FALSE(test::lexists(store));
      }
      expect_refused_for(journal);
      EXPECT_EQ(test::read_file(journal), kUsersObject);
      EXPECT_FALSE(test::lexists(dir / "thesis.roots.json"));
    }
  }
}

// Cancelled anywhere before the write begins: status 2, the earlier store as it was, and the
// flag clear for the next run.
TEST(ScanToStore, ACancelAtAnyPhaseWritesNothing) {
  TempDir dir;
  const std::string root = make_pair_tree(dir);
  test::write_file(dir / "tree/big1", std::string(100000, 'q'));  // a quick-hash phase too
  test::write_file(dir / "tree/big2", std::string(100000, 'q'));
  const std::string store = dir / "last.mvs";
  ASSERT_EQ(mv_scan_to_store(context_of(root).get(), store.c_str()), 0);
  const std::string earlier = test::read_file(store);

  std::vector<ScanPhase> phases(std::begin(test::kRunCancelPhases),
                                std::end(test::kRunCancelPhases));
  phases.push_back(ScanPhase::WritingResults);
  for (ScanPhase phase : phases) {
    SCOPED_TRACE(static_cast<int>(phase));
    Context ctx = context_of(root);
    mv_options_set_analyze_dirs(ctx.get(), 1);
    test::expect_cancel_writes_nothing(ctx.get(), store, phase, earlier);
  }
}
#endif  // MORVAST_TEST_HOOKS

}  // namespace
}  // namespace mv
