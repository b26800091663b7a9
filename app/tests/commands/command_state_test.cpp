// Installing results, the running scan and the delete job in their slots, and what every
// routine answers for a busy, empty or broken slot.
#include "shell/command_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "fake_engine/fake_engine.h"
#include "webview_test_support.h"

namespace {

using mv::fake_engine::call_log;
using mv::shell::OwnedScanContext;
using mv::shell::OwnedStore;
using mv::test::break_slot;
using Log = std::vector<std::string>;

// The states are held by shared_ptr so that a test can drop one halfway and see in the call log
// which stores or contexts that closes.
class CommandState : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the log starts empty for the test itself, and
  // the first store a test opens is #1, the next #2.
  CommandState() { mv::fake_engine::reset(); }

  // The id of the store open in `state`, 0 for none.
  static int open_id(mv::shell::ResultsState& state) {
    // A broken slot gives no guard, so it reads as 0 just like an empty one; a test that must tell
    // the two apart looks at the lock itself. The helper takes the lock, so guards held by the
    // test have to be gone first.
    auto guard = state.open_results.lock();
    return guard && **guard ? (**guard)->get()->id : 0;
  }

  std::shared_ptr<mv::shell::ScanState> scan = std::make_shared<mv::shell::ScanState>();
  std::shared_ptr<mv::shell::SpaceState> space =
      std::make_shared<mv::shell::SpaceState>(std::vector<std::string>{});
  std::shared_ptr<mv::shell::DeleteState> del = std::make_shared<mv::shell::DeleteState>();
};

// The log pins the order as well as the counts: the new store gets its protected list first, and
// the store it replaces is closed after that. A store is therefore never put in place without its
// list.
TEST_F(CommandState, InstallAppliesTheProtectedListAndClosesTheSupersededStoreOnce) {
  ASSERT_TRUE(install_results(*scan, mv::fake_engine::open_store()).ok());
  **scan->protected_paths.lock() = {"/home/u/Photos", "/srv/a\"b"};
  // The list is read at install time, so #2 gets what was stored after #1 went in. The quote in
  // the second path checks that the list reaches the engine as escaped JSON.
  ASSERT_TRUE(install_results(*scan, mv::fake_engine::open_store()).ok());
  EXPECT_EQ(open_id(*scan), 2);
  // The same for a caller that holds the open results already.
  {
    // The lock is already taken here, so the guarded slot is handed over instead of being locked
    // again. The block ends before open_id, which needs the lock for itself.
    auto open_results = space->open_results.lock();
    ASSERT_TRUE(install_results(*space, *open_results, mv::fake_engine::open_store()).ok());
    ASSERT_TRUE(install_results(*space, *open_results, mv::fake_engine::open_store()).ok());
  }
  EXPECT_EQ(open_id(*space), 4);
  // Each state closes the store it still holds: #2 goes with the scan state, then #4 with the
  // space state. #1 and #3 were closed when they were replaced and must not show up a second time.
  scan.reset();
  space.reset();
  EXPECT_EQ(call_log(), (Log{"mv_set_protected_locations(#1, [])",
                             R"(mv_set_protected_locations(#2, ["/home/u/Photos","/srv/a\"b"]))",
                             "mv_store_close(#1)", "mv_set_protected_locations(#3, [])",
                             "mv_set_protected_locations(#4, [])", "mv_store_close(#3)",
                             "mv_store_close(#2)", "mv_store_close(#4)"}));
}

// The disk-space store gets its state's own folders after the user's list; the user's list
// as kept stays the user's alone.
TEST_F(CommandState, InstallAddsTheStatesAlwaysProtectedFoldersToTheUsersList) {
  mv::shell::SpaceState own({"/home/u/.cache/app", "/home/u/.config/app"});
  **own.protected_paths.lock() = {"/p"};
  // The combined list is put together for the engine call alone: /p from the user comes first,
  // then the two folders given to the constructor in their order.
  ASSERT_TRUE(install_results(own, mv::fake_engine::open_store()).ok());
  EXPECT_EQ(call_log(), (Log{R"(mv_set_protected_locations(#1, )"
                             R"(["/p","/home/u/.cache/app","/home/u/.config/app"]))"}));
  EXPECT_EQ(**own.protected_paths.lock(), (std::vector<std::string>{"/p"}));
}

// The engine refuses a relative entry, and with it the whole list: such a folder is left out.
TEST(ProgramFolders, AreTheAbsoluteOwnFoldersOnly) {
  const std::string id = "/com.larchfieldworks.morvast";
  mv::test::ScopedEnv cache("XDG_CACHE_HOME", "/c");
  // With no XDG_DATA_HOME the data folder comes from HOME, which gives /h/.local/share in the
  // first check; the cache and config folders have variables of their own.
  mv::test::ScopedEnv data("XDG_DATA_HOME", nullptr);
  mv::test::ScopedEnv config("XDG_CONFIG_HOME", "/g");
  {
    mv::test::ScopedEnv home("HOME", "/h");
    EXPECT_EQ(mv::shell::program_folders(),
              (std::vector<std::string>{"/c" + id, "/h/.local/share" + id, "/g" + id}));
  }
  // A relative HOME makes the derived data folder relative, so that one entry drops out, while /c
  // and /g do not depend on HOME and stay.
  mv::test::ScopedEnv home("HOME", "relative");
  EXPECT_EQ(mv::shell::program_folders(), (std::vector<std::string>{"/c" + id, "/g" + id}));
}

// install_results owns the new handle from the moment it is called, so each failing row must show
// #2 closed exactly once and #1 left alone.
TEST_F(CommandState, AFailedInstallClosesTheNewStoreAndKeepsTheOpenOne) {
  // Each row breaks one step. The call lists show how far the install came: with either slot
  // broken the engine is never asked to set a list, while a refused list is followed by a query
  // for the reason, with a general text when there is none.
  const struct {
    const char* what;
    std::function<void(mv::shell::ScanState&, MvStoreHandle&)> arrange;
    const char* failure;
    Log calls;
  } cases[] = {
      {"protected list broken",
       [](auto& state, auto&) { break_slot(state.protected_paths); },
       "Protected locations are unavailable after an internal error. Restart morvast.",
       {"mv_store_close(#2)"}},
      {"list refused",
       [](auto&, auto& store) {
         // A status of -1 makes the engine refuse the list, and last_error is the text it then
         // gives as its reason, which the caller gets unchanged.
         store.protect_status = -1;
         store.last_error = "protected location \"x\" is not an absolute path";
       },
       "protected location \"x\" is not an absolute path",
       {"mv_set_protected_locations(#2, [])", "mv_last_error(#2)", "mv_store_close(#2)"}},
      {"list refused without a reason",
       [](auto&, auto& store) { store.protect_status = -1; },
       "The results could not be read.",
       {"mv_set_protected_locations(#2, [])", "mv_last_error(#2)", "mv_store_close(#2)"}},
      {"open results broken",
       [](auto& state, auto&) { break_slot(state.open_results); },
       "Scan results are unavailable after an internal error. Restart morvast.",
       {"mv_store_close(#2)"}},
  };
  for (const auto& c : cases) {
    mv::fake_engine::reset();
    // Rows that break a slot need a state of their own. Store #1 is put straight into the slot
    // instead of being installed, so the log holds nothing but the calls made for #2.
    auto state = std::make_shared<mv::shell::ScanState>();
    **state->open_results.lock() = std::make_shared<OwnedStore>(mv::fake_engine::open_store());
    MvStoreHandle* store = mv::fake_engine::open_store();
    c.arrange(*state, *store);

    auto installed = install_results(*state, store);
    ASSERT_FALSE(installed.ok()) << c.what;
    EXPECT_EQ(installed.error(), c.failure) << c.what;
    // The state is still alive here, so a close of #1 in this log would mean that the failed
    // install had dropped the open results.
    EXPECT_EQ(call_log(), c.calls) << c.what;
    // A broken slot cannot be read back, so the check of the kept store is skipped for that row.
    // The temporary guard is released at the end of this statement, before open_id locks again.
    const bool readable = state->open_results.lock().has_value();
    if (readable) {
      EXPECT_EQ(open_id(*state), 1) << c.what;
    }
  }
}

TEST_F(CommandState, AnInstallWaitsForTheHolderOfTheOpenResults) {
  ASSERT_TRUE(install_results(*scan, mv::fake_engine::open_store()).ok());
  // Declared outside the block on purpose: the future of std::async waits for its task when
  // destroyed. Inside the block it would be destroyed before the guard, and a failed check there
  // would hang on an install that waits for that guard.
  std::future<bool> installed;
  {
    // A delete holds the open results for its whole run.
    auto delete_holds = mv::shell::use_open_results(*scan);
    ASSERT_TRUE(delete_holds.ok());
    installed = std::async(std::launch::async, [&] {
      return install_results(*scan, mv::fake_engine::open_store()).ok();
    });
    // The timeout means the install has not finished while the guard is held. A thread that starts
    // late times out too, so a slow machine does not fail the test.
    EXPECT_EQ(installed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ((**delete_holds)->get()->id, 1);
  }
  // Waiting for the result here settles the install before the store and the log are examined.
  EXPECT_TRUE(installed.get());
  EXPECT_EQ(open_id(*scan), 2);
  EXPECT_EQ(call_log().back(), "mv_store_close(#1)");
}

// A list is kept only when newer than the state's, and the store takes the state's list only
// when newer than its own: whatever order calls arrive in, the newest list wins.
TEST_F(CommandState, TheNewestProtectedListIsKeptAndApplied) {
  // Each generation is a counter that grows with newer lists. An on_store of [] means the store
  // still has the empty list from its install, so no new list was sent to it.
  struct Case {
    const char* what;
    uint64_t state_generation, store_generation, call_generation;
    const char* kept;      // the state's list afterwards
    const char* on_store;  // the store's list afterwards
    uint64_t store_after;
  };
  // In the first row 2 beats 1, so /call is kept, and the store at 1 takes it and moves to 2. In
  // the second, 2 loses to 3, and the store catches up from 1 to 3 with /kept. Equal numbers do
  // not count as newer, as the third and fourth rows show.
  const Case cases[] = {
      {"newer than both", 1, 1, 2, "/call", R"(["/call"])", 2},
      {"older than the kept list", 3, 1, 2, "/kept", R"(["/kept"])", 3},
      {"the kept list's own", 2, 1, 2, "/kept", R"(["/kept"])", 2},
      {"the store holds the kept list", 2, 2, 1, "/kept", "[]", 2},
      {"the store holds a newer one", 2, 3, 1, "/kept", "[]", 3},
  };
  for (const Case& c : cases) {
    auto state = std::make_shared<mv::shell::ScanState>();
    ASSERT_TRUE(install_results(*state, mv::fake_engine::open_store()).ok());
    **state->protected_paths.lock() = {"/kept"};
    state->protected_generation = c.state_generation;
    auto open = state->open_results.lock();
    // The guard, the shared pointer and the owner are unwrapped in turn. The guard stays held to
    // the end of the round, which keeps this reference valid.
    OwnedStore& store = ***open;
    store.list_generation = c.store_generation;

    EXPECT_TRUE(mv::shell::keep_protected_list(*state, {"/call"}, c.call_generation).ok());
    EXPECT_TRUE(mv::shell::apply_newer_protected_locations(*state, store).ok()) << c.what;
    EXPECT_EQ(**state->protected_paths.lock(), std::vector<std::string>{c.kept}) << c.what;
    EXPECT_EQ(store.get()->protected_user, c.on_store) << c.what;
    EXPECT_EQ(store.list_generation, c.store_after) << c.what;
  }
}

TEST_F(CommandState, TheOpenResultsAreBrokenEmptyOrThere) {
  auto empty = mv::shell::use_open_results(*scan);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "No scan results are open.");

  ASSERT_TRUE(install_results(*space, mv::fake_engine::open_store()).ok());
  {
    auto open = mv::shell::use_open_results(*space);
    ASSERT_TRUE(open.ok());
    EXPECT_EQ((**open)->get()->id, 1);
  }
  break_slot(space->open_results);
  auto broken = mv::shell::use_open_results(*space);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(),
            "Scan results are unavailable after an internal error. Restart morvast.");

  // An opened store that is not installed is closed; a failure to open closes nothing.
  const size_t before = call_log().size();
  // The argument is the outcome of an open, either a handle or a failure, so a caller can pass it
  // on without looking. Two calls add one line to the log, the close of #2.
  mv::shell::release_open_result(mv::fake_engine::open_store());
  mv::shell::release_open_result(mv::webview::failure("Could not read the results in /x."));
  EXPECT_EQ(call_log().size(), before + 1);
  EXPECT_EQ(call_log().back(), "mv_store_close(#2)");
}

// A claim puts the context in the slot only if the slot is free, and each kind of scan words its
// refusal differently. The refused claims bring contexts of their own, so that the first one's
// lifetime can be followed.
TEST_F(CommandState, TheRunningScanIsClaimedOnceAndCleared) {
  auto context = std::make_shared<OwnedScanContext>(mv_options_new());
  ASSERT_TRUE(claim_running_scan(*scan, context).ok());
  auto second = claim_running_scan(*scan, std::make_shared<OwnedScanContext>(mv_options_new()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A scan is already running. Wait for it to finish or cancel it.");
  // The other kind of scan has a slot of its own.
  ASSERT_TRUE(claim_running_scan(*space, context).ok());
  auto space_second =
      claim_running_scan(*space, std::make_shared<OwnedScanContext>(mv_options_new()));
  ASSERT_FALSE(space_second.ok());
  EXPECT_EQ(space_second.error(),
            "A disk space scan is already running. Wait for it to finish or cancel it.");

  // The context goes with the last of its owners.
  mv::fake_engine::reset();
  // Three owners hold the context: this variable and the two slots. Dropping the variable and
  // clearing the scan slot leave one, so nothing is freed until the space slot is cleared.
  context.reset();
  clear_running_scan(*scan);
  EXPECT_TRUE(call_log().empty());
  clear_running_scan(*space);
  EXPECT_EQ(call_log(), (Log{"mv_options_free()"}));
  // Clearing a slot that is already empty leaves it empty and is no error.
  clear_running_scan(*space);
  EXPECT_FALSE(**space->running_scan.lock());

  break_slot(scan->running_scan);
  auto broken = claim_running_scan(*scan, nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "The scanner is unavailable after an internal error. Restart morvast.");
  // Clearing must also cope with a broken slot, and it does not repair it: the lock still gives no
  // guard afterwards.
  clear_running_scan(*scan);
  EXPECT_FALSE(scan->running_scan.lock());
}

// The slot in the shared state holds the store being deleted from. A job refuses a second one even
// for a different store, since the limit is for the process and not for each store.
TEST_F(CommandState, OneDeleteJobAtATimeInTheWholeProcess) {
  auto duplicates = std::make_shared<OwnedStore>(mv::fake_engine::open_store());
  auto disk_space = std::make_shared<OwnedStore>(mv::fake_engine::open_store());
  auto trash = mv::shell::delete_job_begin(del, disk_space);
  ASSERT_TRUE(trash.ok());
  auto busy = mv::shell::delete_job_begin(del, duplicates);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "A delete is already running. Wait for it to finish or stop it.");
  // The refused attempt must not have overwritten the slot, which still names the store of the
  // running job.
  EXPECT_EQ(**del->current_job.lock(), disk_space);

  // The job holds its state: ending it after everyone else let go is safe.
  std::weak_ptr<mv::shell::DeleteState> state = del;
  // The job now has the last reference to the state, so the state stays until the job is ended and
  // goes with it.
  del.reset();
  ASSERT_FALSE(state.expired());
  mv::shell::delete_job_end(std::move(*trash));
  EXPECT_TRUE(state.expired());

  del = std::make_shared<mv::shell::DeleteState>();
  {
    // A job that is dropped on the way out ends too.
    auto dropped = mv::shell::delete_job_begin(del, duplicates);
    ASSERT_TRUE(dropped.ok());
  }
  // The dropped job emptied the slot without a call to delete_job_end, so an early return cannot
  // leave deleting blocked.
  EXPECT_FALSE(**del->current_job.lock());
  auto next = mv::shell::delete_job_begin(del, duplicates);
  ASSERT_TRUE(next.ok());

  break_slot(del->current_job);
  // Ending a job whose slot broke meanwhile has to pass quietly; the failure is reported to the
  // next caller that wants to begin.
  mv::shell::delete_job_end(std::move(*next));
  auto broken = mv::shell::delete_job_begin(del, duplicates);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Deleting is unavailable after an internal error. Restart morvast.");
}

}  // namespace
