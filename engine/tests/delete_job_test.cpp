/*
 * Tests the removal of items, the report on it and the claim that lets one delete job run at a
 * time. The remove_batch tests build a small tree, take a manifest before and after, and check the
 * report against both, so that a wrong removal shows even when the report reads well. The job
 * tests work on an opened store: claim_delete_job and release_delete_job bracket a job, while
 * finish_delete_job hands a report's removed paths to the handle and its journal. The test with
 * hooks passes paths to them through globals, which have to be set before a hook runs.
 */
#include "query/delete_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deletion_harness.h"
#include "test_support.h"
#include "util/json_writer.h"
#include "util/lock_file.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

using test::FakeTrash;
using test::Manifest;
using test::TempDir;

// Keeps the order of the list, so one comparison checks texts, order and number together. Failures
// that are counted but no longer listed do not show up here.
std::vector<std::string> reasons_of(const DeleteReport& report) {
  std::vector<std::string> out;
  for (const FailedItem& f : report.failed) out.emplace_back(f.reason);
  return out;
}

// Copies the paths into strings of their own, in the order in which they were counted as removed.
std::vector<std::string> removed_of(const DeleteReport& report) {
  return std::vector<std::string>(report.removed.begin(), report.removed.end());
}

// Seven items of which two can go, in one permanent batch: a failure in the middle must not stop
// the items after it, which the link as last item shows.
TEST(RemoveBatch, UnlinksPermanentlyAndListsEachFailure) {
  TempDir t;
  const std::string roots = t / "roots";
  test::write_file(roots + "/a.txt", "aaaa");
  test::write_file(roots + "/b.txt", "bbbb");
  test::write_file(roots + "/sub/c.txt", "cccc");
  // Holds the same content as the a.txt to be removed. lost_content_violations reports each file
  // whose content is in no file afterwards, so a removal needs a second copy to pass.
  test::write_file(t / "copies/a.txt", "aaaa");
  test::write_file(t / "outside/target.txt", "target");
  ASSERT_EQ(symlink((t / "outside/target.txt").c_str(), (roots + "/link").c_str()), 0);
  // Read as a C string this path ends at b.txt, a file that exists. An unlink given the bytes as
  // they are would take b.txt, so the item has to fail and b.txt has to stay.
  const std::string nul_path = roots + "/b.txt" + std::string(1, '\0') + "tail";
  // Linux takes at most 4096 bytes for a path, its closing NUL included, and this name alone fills
  // them.
  const std::string too_long = roots + "/" + std::string(4096, 'x');

  // Item paths view these strings, as they view the mapped store in use.
  const std::vector<std::pair<std::string, uint64_t>> given = {
      {roots + "/a.txt", std::numeric_limits<uint64_t>::max() - 1},
      {roots + "/sub", 4},
      {roots + "/missing", 1},
      {roots + "/bad\xff-name", 1},
      {too_long, 1},
      {nul_path, 1},
      {roots + "/link", 5},  // the link goes, never what it points to
  };
  std::vector<RemovalItem> items;
  for (const auto& [path, size] : given) items.emplace_back(path, size);
  const Manifest before = test::take_manifest(t.path());
  Arena arena;
  DeleteReport report(&arena);
  remove_batch(&arena, items, false, nullptr, nullptr, report);
  const Manifest after = test::take_manifest(t.path());

  EXPECT_EQ(report.deleted, 2u);
  // The two sizes are 2^64 - 2 and 5. Added plainly they would wrap round to 3, and the report
  // would claim almost nothing was freed.
  EXPECT_EQ(report.freed_bytes, std::numeric_limits<uint64_t>::max());  // saturates
  EXPECT_EQ(removed_of(report), (std::vector<std::string>{roots + "/a.txt", roots + "/link"}));
  EXPECT_EQ(report.failed_count, 5u);
  // The reasons follow the order of the items: the folder sub, the missing file, the name with the
  // bad byte, the long path and the one with a NUL. The folder is refused as such, and c.txt in it
  // stays.
  EXPECT_EQ(reasons_of(report),
            (std::vector<std::string>{"is a directory", "no longer exists", "no longer exists",
                                      "path is too long", "could not be deleted"}));
  ASSERT_EQ(report.failed.size(), 5u);
  // The byte FF occurs in no UTF-8 text, so the listed path carries U+FFFD (EF BF BD) in its
  // place. The listed text is for showing and no longer names the same file.
  EXPECT_EQ(report.failed[2].path, roots + "/bad\xEF\xBF\xBD-name");
  EXPECT_EQ(test::gone_items(before, after),
            (std::vector<std::string>{roots + "/a.txt", roots + "/link"}));
  test::expect_deletion_safe(before, after, {{roots}, {roots + "/a.txt", roots + "/link"}, {}, ""});
}

// The count and the list part ways after twenty: failed_count goes on to 25 while failed keeps the
// earliest twenty in item order. Whoever shows the number of failures has to take failed_count,
// not the size of the list.
TEST(RemoveBatch, ListsTheFirstTwentyOfTwentyFiveFailures) {
  TempDir t;
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) paths.push_back(t / ("missing-" + std::to_string(i)));
  std::vector<RemovalItem> items;
  for (const std::string& p : paths) items.push_back({p, 1});
  test::write_file(t / "present.txt", "stays");
  const Manifest before = test::take_manifest(t.path());
  Arena arena;
  DeleteReport report(&arena);
  remove_batch(&arena, items, false, nullptr, nullptr, report);
  EXPECT_EQ(test::untouched_violations(before, test::take_manifest(t.path()), {t.path()}, {}), "");
  EXPECT_EQ(report.failed_count, 25u);
  ASSERT_EQ(report.failed.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(report.failed[i].path, paths[i]);
}

// Runs batches through a Trash that misbehaves in a chosen way. A batch whose call fails is gone
// through again item by item: what is no longer there counts as removed, the rest gets a call of
// its own, and an item's last failure gives its reason.
TEST(RemoveBatch, TrashBatchesAndFallsBackItemByItem) {
  using B = FakeTrash::Behaviour;
  const std::string reason512(512, 'r');
  const struct {
    const char* name;
    B behaviour;
    // How many calls misbehave, counted from the first; later ones move normally. With -1 each
    // call misbehaves.
    int misbehave_calls;
    // Left empty, the fake writes nothing into the error buffer, and the report has to fall back
    // on its general text.
    std::string reason;
    bool without_nul;
    int files;                       // roots/f0 .. present
    std::vector<std::string> extra;  // further items, relative to roots
    // The number of paths in each call, in order. {4, 1, 1} is a batch of four that failed after
    // moving two, then one call for each of the two still there.
    std::vector<size_t> calls;
    // Includes items found gone after a failed batch, so it can exceed what the Trash moved: in
    // the case "vanished before its turn" one file is moved and 2 are counted.
    uint64_t deleted;
    std::vector<std::string> reasons;
  } cases[] = {
      {"one call for the batch", B::move, -1, "", false, 3, {}, {3}, 3, {}},
      {"a single item is never batched", B::move, -1, "", false, 1, {}, {1}, 1, {}},
      {"failed batch, then one by one", B::fail, 1, "", false, 3, {}, {3, 1, 1, 1}, 3, {}},
      // The items the batch moved before failing are gone and count without another call.
      {"half a batch moved", B::move_half_then_fail, 1, "", false, 4, {}, {4, 1, 1}, 4, {}},
      {"vanished before its turn", B::fail, 1, "", false, 1, {"gone"}, {2, 1}, 2, {}},
      {"every call fails",
       B::fail,
       -1,
       "disk full",
       false,
       2,
       {},
       {2, 1, 1},
       0,
       {"disk full", "disk full"}},
      {"empty reason", B::fail, -1, "", false, 1, {}, {1}, 0, {"could not be moved to the Trash"}},
      {"512 bytes, no NUL", B::fail, -1, "", true, 1, {}, {1}, 0, {reason512}},
      // Only "not there" counts as gone; a look-up that fails otherwise is a failure.
      {"look-up failures",
       B::fail,
       1,
       "",
       false,
       0,
       {std::string(300, 'n'), "f.txt/below"},
       {2},
       1,
       {"could not be deleted"}},
      // A NUL would hand the Trash the folder above: never in a batch.
      {"NUL byte",
       B::move,
       -1,
       "",
       false,
       1,
       {std::string("f0\0x", 4)},
       {1},
       1,
       {"could not be deleted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string roots = t / "roots";
    std::vector<std::string> paths;
    for (int i = 0; i < c.files; ++i) {
      paths.push_back(roots + "/f" + std::to_string(i));
      test::write_file(paths.back(), "content " + std::to_string(i));
    }
    // Makes f.txt/below a path whose parent is a plain file, so its look-up fails in another way
    // than for a missing name. f.txt itself is not an item and has to stay.
    test::write_file(roots + "/f.txt", "plain file");
    for (const std::string& e : c.extra) paths.push_back(roots + "/" + e);
    std::vector<RemovalItem> items;
    // The size is what the item says, not what the file holds: "content 0" has 9 bytes, yet each
    // removal adds 10 to freed_bytes.
    for (const std::string& p : paths) items.push_back({p, 10});
    // The Trash folder lies inside the test's folder, so the manifests see what arrives there and
    // a moved file's content still counts as kept. It is created before the first manifest and so
    // does not count as new.
    FakeTrash trash(t / "trash");
    trash.behaviour = c.behaviour;
    trash.misbehave_calls = c.misbehave_calls;
    trash.reason = c.reason;
    trash.reason_without_nul = c.without_nul;

    const Manifest before = test::take_manifest(t.path());
    Arena arena;
    DeleteReport report(&arena);
    remove_batch(&arena, items, true, &FakeTrash::callback, &trash, report);
    const Manifest after = test::take_manifest(t.path());

    EXPECT_EQ(trash.call_sizes, c.calls);
    EXPECT_EQ(report.deleted, c.deleted);
    EXPECT_EQ(report.freed_bytes, 10 * c.deleted);
    EXPECT_EQ(report.removed.size(), c.deleted);
    EXPECT_EQ(reasons_of(report), c.reasons);
    EXPECT_EQ(report.failed_count, c.reasons.size());
    test::expect_deletion_safe(before, after, {{roots}, paths, {}, trash.folder()});
  }
}

#ifdef MORVAST_TEST_HOOKS
// The caller checked the file; between that check and the removal its folder is swapped for a
// link to a folder outside the roots that holds a file of the same name.
std::string g_swap_parent;
// The hook is a plain function pointer and cannot capture anything, so its paths travel through
// these globals.
std::string g_swap_target;
void swap_parent_for_link(std::string_view) { test::swap_for_link(g_swap_parent, g_swap_target); }
std::string g_replace_file;
// Renames the checked file aside instead of writing over it. The new file then has an inode of its
// own, and the checked content lives on under ".old", where the lost-content check finds it.
void replace_file(std::string_view) {
  ASSERT_EQ(std::rename(g_replace_file.c_str(), (g_replace_file + ".old").c_str()), 0);
  test::write_file(g_replace_file, "a file nobody checked");
}

// Each item carries the identity captured before its hook runs. A removal that went by the path
// alone would delete the file outside the roots in the first case and the unchecked file in the
// second.
TEST(RemoveBatch, RemovesOnlyWhatWasVerifiedWhenTheTreeChangesUnderIt) {
  TempDir t;
  const std::string roots = t / "roots";
  test::write_file(roots + "/p/f.txt", "checked");
  test::write_file(roots + "/q/g.txt", "checked too");
  test::write_file(t / "copies/f.txt", "checked");
  test::write_file(t / "copies/g.txt", "checked too");
  test::write_file(t / "outside/p/f.txt", "not to be touched");
  const std::string f = roots + "/p/f.txt";
  const std::string g = roots + "/q/g.txt";
  const std::optional<VerifiedIdentity> f_id = capture_verified_identity(f);
  const std::optional<VerifiedIdentity> g_id = capture_verified_identity(g);
  ASSERT_TRUE(f_id && g_id);
  // A path with nothing at it gives no identity, rather than an empty one that could be taken for
  // a match.
  EXPECT_FALSE(capture_verified_identity(roots + "/p/none"));

  const struct {
    const char* name;
    void (*hook)(std::string_view);
    RemovalItem item;
    // A replaced file counts here and is not listed as a failure. A parent that became a link is
    // the reverse: a listed failure and no skip.
    uint64_t skipped;
    std::vector<std::string> reasons;
  } cases[] = {
      {"parent swapped for a link",
       &swap_parent_for_link,
       {f, 7, f_id},
       0,
       {std::string(kReachedThroughLinkReason)}},
      {"file replaced", &replace_file, {g, 11, g_id}, 1, {}},
  };
  g_swap_parent = roots + "/p";
  g_swap_target = t / "outside/p";
  g_replace_file = g;
  // One manifest serves both cases, because the hooks change different folders of the same tree, p
  // and q.
  const Manifest before = test::take_manifest(t.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_set_before_removal(c.hook);
    Arena arena;
    DeleteReport report(&arena);
    remove_batch(&arena, std::span(&c.item, 1), false, nullptr, nullptr, report);
    // The hook is global state: left in place, it would run in later removals of this process and
    // try its swap a second time.
    test_set_before_removal(nullptr);
    EXPECT_EQ(report.deleted, 0u);
    EXPECT_EQ(report.skipped_changed, c.skipped);
    EXPECT_EQ(reasons_of(report), c.reasons);
  }
  const Manifest after = test::take_manifest(t.path());
  // The hooks themselves change the tree under roots, so that part is excepted here. The copies
  // and the folder the link points to have to be exactly as before.
  EXPECT_EQ(test::untouched_violations(before, after, {t.path()}, {roots}), "");
  EXPECT_EQ(test::lost_content_violations(before, after), "");
  EXPECT_EQ(test::read_file(roots + "/q/g.txt"), "a file nobody checked");
}
#endif

TEST(DeleteReport, ReasonsAndJson) {
  // The two permission errors share one text. ENOSPC stands for the errors without a text of their
  // own, which get the general one.
  const struct {
    int error;
    const char* reason;
  } errnos[] = {{EPERM, "permission denied"},
                {EACCES, "permission denied"},
                {ENOENT, "no longer exists"},
                {EIO, "an I/O error occurred"},
                {EBUSY, "is in use"},
                {EISDIR, "is a directory"},
                {EROFS, "is on a read-only filesystem"},
                {ENOSPC, "could not be deleted"}};
  for (const auto& c : errnos) EXPECT_EQ(errno_reason(c.error), c.reason) << c.error;

  Arena arena;
  // All zero at first, which reads as an empty text and so gives the general reason.
  char buffer[kTrashReasonBytes] = {};
  EXPECT_EQ(trash_failure_reason(&arena, buffer), "could not be moved to the Trash");
  // The 15 bytes are "no room", a NUL and "ignored"; the reason has to end at that NUL.
  std::memcpy(buffer, "no room\0ignored", 15);
  EXPECT_EQ(trash_failure_reason(&arena, buffer), "no room");
  // Now no NUL is left, so reading has to stop at the buffer's size. A plain strlen would run past
  // its end.
  std::memset(buffer, 'r', sizeof buffer);
  EXPECT_EQ(trash_failure_reason(&arena, buffer), std::string(512, 'r'));

  DeleteReport report(&arena);
  count_removed(report, "/a", 4096);
  count_removed(report, "/b", 4096);
  ByteBuffer out;
  JsonWriter json(out);
  ASSERT_EQ(write_delete_report(json, report), Error::None);
  EXPECT_EQ(out.view(),
            R"({"deleted":2,"freed_bytes":8192,"skipped_changed":0,"failed_count":0,"failed":[],)"
            R"("cancelled":false,"needs_rescan":false})");

  // A Trash reason cut inside a character still makes a valid report.
  (void)record_failure(report, &arena, "/x\"y", "cut \xC3");
  report.cancelled = true;
  out.clear();
  JsonWriter again(out);
  ASSERT_EQ(write_delete_report(again, report), Error::None);
  // parse_report takes a C string, and the buffer does not end in a NUL by itself.
  out.push_back('\0');
  const test::ReportView view = test::parse_report(out.data());
  ASSERT_EQ(view.failed.size(), 1u);
  // C3 opens a two-byte character whose second byte is missing, so it comes back as U+FFFD. The
  // quote in the path shows that it was escaped on the way out.
  EXPECT_EQ(view.failed[0], (std::pair<std::string, std::string>{"/x\"y", "cut \xEF\xBF\xBD"}));
  EXPECT_TRUE(view.cancelled);
}

TEST(DeleteJob, ClaimProgressAndRemovedStatus) {
  TempDir store_dir;
  test::TestStore store(store_dir, {store_dir.path()});
  MvStoreHandle* h = store.handle();
  ASSERT_NE(h, nullptr);

  // Starts from values an idle handle must not report, so the zeros below prove that the call
  // filled in each field.
  DeleteProgress progress{1, 7, 7};
  mv_delete_progress(h, &progress);
  EXPECT_EQ(progress.running, 0);
  EXPECT_EQ(progress.done, 0u);
  EXPECT_EQ(progress.total, 0u);
  // None of these three calls has anything to act on; they have to return without touching memory.
  mv_delete_progress(h, nullptr);
  mv_delete_progress(nullptr, &progress);
  mv_cancel_delete(nullptr);

  ASSERT_TRUE(claim_delete_job(*h));
  // Set by hand, as no removal runs here; the progress call below has to read back 1 of 3.
  h->delete_job_total = 3;
  h->delete_job_done = 1;
  EXPECT_FALSE(claim_delete_job(*h));
  EXPECT_EQ(store.last_error(), "A delete is already running");
  mv_delete_progress(h, &progress);
  EXPECT_EQ(progress.running, 1);
  EXPECT_EQ(progress.done, 1u);
  EXPECT_EQ(progress.total, 3u);
  // Raises the cancel flag of the running job, so that the check after the release proves the flag
  // was lowered and does not reach into the next job.
  mv_cancel_delete(h);
  release_delete_job(*h);
  // The finished job's counters stay readable; both flags are down.
  mv_delete_progress(h, &progress);
  EXPECT_EQ(progress.running, 0);
  EXPECT_EQ(progress.done, 1u);
  EXPECT_EQ(h->delete_job_cancel.load(), 0);
  set_error_no_trash_callback(*h);
  EXPECT_EQ(store.last_error(), "no Trash callback was provided");

  EXPECT_STREQ(mv_removed_status(h), R"({"count":0,"needs_rescan":false})");
  EXPECT_EQ(mv_removed_status(nullptr), nullptr);
  const std::string a = store_dir / "a", b = store_dir / "b", c = store_dir / "c";
  {
    DeleteReport report(&h->call_arena);
    count_removed(report, a, 1);
    count_removed(report, b, 1);
    // Marked valid by hand, so the check below proves that finish_delete_job drops the cached
    // selection.
    h->selection_cache.valid = true;
    finish_delete_job(*h, report);
    EXPECT_FALSE(report.needs_rescan);
    EXPECT_FALSE(h->selection_cache.valid);
  }
  EXPECT_STREQ(mv_removed_status(h), R"({"count":2,"needs_rescan":false})");
  // Read from the journal on disk, not from the handle, so the removed paths would still be known
  // after the store is opened again.
  EXPECT_EQ(test::journal_paths(store.path()), (std::set<std::string>{a, b}));
  {
    // The set already holds a and b, so c is one too many for a capacity of 2. The handle then
    // stops listing and asks for a rescan: the count falls to 0 and needs_rescan goes up.
    h->removed.capacity = 2;
    DeleteReport report(&h->call_arena);
    count_removed(report, c, 1);
    finish_delete_job(*h, report);
    EXPECT_TRUE(report.needs_rescan);
    // An empty report still asks for the rescan, because the state belongs to the handle and not
    // to the job that caused it.
    DeleteReport nothing(&h->call_arena);
    finish_delete_job(*h, nothing);
    EXPECT_TRUE(nothing.needs_rescan);
  }
  EXPECT_STREQ(mv_removed_status(h), R"({"count":0,"needs_rescan":true})");
}

// Two callers on one handle: whichever claims the job sets its own failure text while the
// other is refused, so both replace the text at once.
TEST(DeleteJob, RefusedCallsAndTheRunningJobShareTheErrorText) {
  TempDir store_dir;
  test::TestStore store(store_dir, {store_dir.path()});
  MvStoreHandle* h = store.handle();
  ASSERT_NE(h, nullptr);
  // Many short rounds, so that the two threads meet in the middle of setting the error text at
  // least some of the time.
  constexpr int kRounds = 20000;
  std::thread folders([h] {
    for (int i = 0; i < kRounds; ++i) {
      // "[" is cut-off JSON and 7 is no known mode, so not one of these calls can reach a removal.
      // Every third round uses the bad mode, which varies the text being written.
      EXPECT_EQ(mv_delete_folders(h, "[", i % 3 == 0 ? 7 : 0, nullptr, nullptr), nullptr);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(mv_delete_duplicates(h, "{", i % 3 == 0 ? 7 : 0, nullptr, nullptr), nullptr);
  }
  folders.join();
  // Which call comes last is left to chance, so each of the four texts is a right answer, but a
  // mixture of two is not.
  const std::set<std::string> texts = {"A delete is already running", "unknown delete mode",
                                       "selection is not valid JSON",
                                       "folder list is not valid JSON"};
  EXPECT_TRUE(texts.contains(store.last_error())) << store.last_error();
  EXPECT_EQ(h->delete_job_busy.load(), 0);
}

// The lock at `path` taken through a descriptor of its own, as another copy of the program
// takes it (flock locks of two open files exclude each other within one process too).
UniqueFd lock_elsewhere(const std::string& path) {
  // Opening for reading is enough for flock, and it is the way a folder can be opened at all.
  // Without O_CREAT a missing lock file gives an invalid descriptor instead of being made.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // LOCK_NB answers at once when the lock is held elsewhere; waiting would hang the test. On
  // success the lock lasts as long as the returned descriptor is open.
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

// A job holds the lock file beside its store and the store's folder from its claim to its
// release; while another copy or handle holds either one, every delete and trash entry is
// refused as a second job on the handle is, its busy flag put back.
TEST(DeleteJob, AJobHoldsItsStoresLocksAndAnotherCopysLocksRefuseIt) {
  TempDir store_dir;
  test::TestStore store(store_dir, {store_dir.path()});
  MvStoreHandle* h = store.handle();
  ASSERT_NE(h, nullptr);
  const std::string lock = lock_file_path(store.path(), "mvdelete");
  EXPECT_EQ(lock, store_dir / ".results.mvs.mvdelete");

  ASSERT_TRUE(claim_delete_job(*h));
  // The descriptor is a temporary that closes at the end of the statement. Kept in a variable, a
  // successful probe like the ones after the release would hold the lock and make the next claim
  // fail.
  EXPECT_FALSE(lock_elsewhere(lock).valid());
  EXPECT_FALSE(lock_elsewhere(store_dir.path()).valid());
  // A store beside it, as space.mvs lies beside last.mvs.
  std::filesystem::copy_file(store.path(), store_dir / "beside.mvs");
  // The copy has another name and so a lock file of its own. What refuses its claim is the lock on
  // the folder, which both stores share.
  MvStoreHandle* beside = mv_store_open((store_dir / "beside.mvs").c_str(), nullptr);
  ASSERT_NE(beside, nullptr);
  EXPECT_FALSE(claim_delete_job(*beside));
  EXPECT_STREQ(mv_last_error(beside), "A delete is already running");
  EXPECT_EQ(beside->delete_job_busy.load(), 0);
  release_delete_job(*h);
  EXPECT_TRUE(lock_elsewhere(lock).valid());
  EXPECT_TRUE(lock_elsewhere(store_dir.path()).valid());
  ASSERT_TRUE(claim_delete_job(*beside));
  release_delete_job(*beside);
  mv_store_close(beside);

  const struct {
    // The three requests name nothing to delete, so even a call let through by mistake would
    // remove nothing.
    const char* entry;
    std::function<const char*()> call;
  } entries[] = {
      {"duplicates", [&] { return mv_delete_duplicates(h, R"({"rule":null,"extra":[]})", 0,
                                                       nullptr, nullptr); }},
      {"folders", [&] { return mv_delete_folders(h, "[]", 0, nullptr, nullptr); }},
      {"space trash", [&] { return mv_space_trash(h, R"({"items":[]})", nullptr, nullptr); }},
  };
  for (const std::string& held_path : {lock, store_dir.path()}) {
    // Released at the end of each round, so the second round tests the folder's lock with the lock
    // file free.
    const UniqueFd held = lock_elsewhere(held_path);
    ASSERT_TRUE(held.valid()) << held_path;
    for (const auto& e : entries) {
      // Raises the cancel flag while no job runs; the last check of the loop shows that a refused
      // call does not lower it.
      mv_cancel_delete(h);
      EXPECT_EQ(e.call(), nullptr) << e.entry << ", " << held_path;
      EXPECT_EQ(store.last_error(), "A delete is already running") << e.entry << ", " << held_path;
      EXPECT_EQ(h->delete_job_busy.load(), 0) << e.entry;
      EXPECT_EQ(h->delete_job_cancel.load(), 1) << e.entry;  // left for the next job
    }
  }
}

// With neither lock to be had, here the store's folder gone since the open, the job is refused
// naming the lock file.
TEST(DeleteJob, AJobWithNeitherLockIsRefusedNamingTheLockFile) {
  // A second folder outside the store's own, so that the store's folder can be moved away into it.
  TempDir t;
  TempDir store_dir;
  test::TestStore store(store_dir, {t.path()});
  MvStoreHandle* h = store.handle();
  ASSERT_NE(h, nullptr);
  // The handle stays open, but its path now leads nowhere: neither the lock file nor the folder
  // can be opened, which leaves no lock at all to take.
  ASSERT_EQ(std::rename(store_dir.path().c_str(), (t / "moved").c_str()), 0);
  EXPECT_EQ(mv_delete_folders(h, "[]", 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(store.last_error(), "the delete lock \"" + store_dir.path() +
                                    "/.results.mvs.mvdelete\" cannot be taken, nor a lock on "
                                    "its folder");
  EXPECT_EQ(h->delete_job_busy.load(), 0);
  // Puts the folder back, so the destructors of the store and of store_dir find it under its own
  // name.
  ASSERT_EQ(std::rename((t / "moved").c_str(), store_dir.path().c_str()), 0);
}

}  // namespace
}  // namespace mv
