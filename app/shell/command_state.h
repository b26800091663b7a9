// The shared state objects of the commands and the owners of the engine objects they hold.
// Start-up registers one ScanState, SpaceState and DeleteState, empty; scans, queries and
// deletes on task threads and the progress and cancel commands on the main thread meet only
// in their slots, so no engine object is used after it was freed.
//
// Lock order: open_results (of either state), then protected_paths, then current_job. Nothing
// takes another lock while it holds protected_paths or current_job, and no owner's release
// takes one. Changes of the protected lists carry a generation instead of holding a lock of
// their own across both states: whatever order they reach a slot or a store in, each keeps
// the newest list it was given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mv.h"
#include "webview/slot.h"
#include "webview/text_result.h"

namespace mv::shell {

using webview::TextResult;

// What a command answers when a slot is busy, empty or was broken by an internal failure.
inline constexpr std::string_view kScannerBrokenText =
    "The scanner is unavailable after an internal error. Restart morvast.";
inline constexpr std::string_view kScanBusyText =
    "A scan is already running. Wait for it to finish or cancel it.";
inline constexpr std::string_view kSpaceScanBusyText =
    "A disk space scan is already running. Wait for it to finish or cancel it.";
inline constexpr std::string_view kResultsBrokenText =
    "Scan results are unavailable after an internal error. Restart morvast.";
inline constexpr std::string_view kNoResultsText = "No scan results are open.";
inline constexpr std::string_view kProtectedBrokenText =
    "Protected locations are unavailable after an internal error. Restart morvast.";
inline constexpr std::string_view kDeletingBrokenText =
    "Deleting is unavailable after an internal error. Restart morvast.";
inline constexpr std::string_view kDeleteBusyText =
    "A delete is already running. Wait for it to finish or stop it.";

// Owns one engine object, shared by reference count: the last reference frees it with
// `Free`, on whatever thread lets go, so freeing must take no lock of the states below.
template <class T, void (*Free)(T*)>
class EngineOwner {
 public:
  using Object = T;

  explicit EngineOwner(T* object) noexcept : object_(object) {}
  ~EngineOwner() { Free(object_); }
  EngineOwner(const EngineOwner&) = delete;
  EngineOwner& operator=(const EngineOwner&) = delete;

  T* get() const { return object_; }

 private:
  T* object_;
};

using OwnedScanContext = EngineOwner<MvScanContext, mv_options_free>;

// Nothing but its owner closes an installed store.
class OwnedStore : public EngineOwner<MvStoreHandle, mv_store_close> {
 public:
  using EngineOwner::EngineOwner;

  // The generation of the protected list in force on the store (0: none applied); read and
  // changed only while the open_results slot holding the store is held.
  uint64_t list_generation = 0;
};

// A new owner of `object`. When no memory is left for the owner, the object is freed before
// the exception leaves, so nothing leaks on the way out.
template <class Owner>
std::unique_ptr<Owner> adopt(typename Owner::Object* object) {
  try {
    return std::make_unique<Owner>(object);
  } catch (...) {
    Owner discard(object);
    throw;
  }
}

using StoreSlot = webview::Slot<std::shared_ptr<OwnedStore>>;

// The slots of one kind of results: duplicates (ScanState) or disk space (SpaceState). Each
// slot has its own lock; an empty pointer is an empty slot.
struct ResultsState {
  // What a second scan of this kind is refused with while one runs.
  const std::string_view scan_busy_text;

  // Declared in reverse of their release: when the state goes, the running context goes
  // first, then the open results, then the protected list.
  webview::Slot<std::vector<std::string>> protected_paths;  // the user's protected locations
  // The generation of the list in protected_paths (0: none sent yet); read and changed only
  // while protected_paths is held.
  uint64_t protected_generation = 0;
  // Added to the user's list wherever a list is given to this state's stores, never kept in
  // protected_paths: the user's list stays the user's own.
  const std::vector<std::string> always_protected;
  StoreSlot open_results;
  webview::Slot<std::shared_ptr<OwnedScanContext>> running_scan;

 protected:
  ResultsState(std::string_view busy, std::vector<std::string> always)
      : scan_busy_text(busy), always_protected(std::move(always)) {}
};

struct ScanState : ResultsState {
  ScanState() : ResultsState(kScanBusyText, {}) {}
};
// `own_folders`, normally program_folders(), are protected in the disk-space results whatever
// the user's list says.
struct SpaceState : ResultsState {
  explicit SpaceState(std::vector<std::string> own_folders)
      : ResultsState(kSpaceScanBusyText, std::move(own_folders)) {}
};

// The program's own cache, data and configuration folders, which hold the saved results, the
// settings, the history and the log. A folder that cannot be found, or is not absolute, is
// left out. Resolved once, at start-up: the list goes with every list given to a store.
std::vector<std::string> program_folders();

// The one delete or trash job of the whole process.
struct DeleteState {
  StoreSlot current_job;
};

// A generation for a new list of protected locations, above every one handed out before.
uint64_t next_protected_generation();

// Checks the user's list before any of it is kept: every entry must be absolute and free of
// NUL bytes. A list the engine would refuse, once kept, would make every later install of
// results fail after its scan, so it is refused here, whether results are open or not. Fails
// with the refuse_nul_bytes text, or with "protected location \"{entry}\" is not an absolute
// path", the engine's own, for the first entry that fails. An empty list passes.
TextResult<void> check_protected_list(const std::vector<std::string>& paths);

// Keeps `paths` as the protected list of `state` unless it holds a list of `generation` or a
// newer one. Fails with kProtectedBrokenText.
TextResult<void> keep_protected_list(ResultsState& state, const std::vector<std::string>& paths,
                                     uint64_t generation);

// `paths` followed by the state's always_protected: the list its stores are given.
std::vector<std::string> store_list(const ResultsState& state, std::vector<std::string> paths);

// Replaces the store's user list of protected locations with `paths`, written as a JSON array
// in list order. Fails with the store's engine error text.
TextResult<void> apply_protected_locations(MvStoreHandle* store,
                                           const std::vector<std::string>& paths);
// Applies the list `state` keeps to `store`, whose open_results slot the caller holds, and
// notes its generation there. Fails with kProtectedBrokenText or the store's engine error text.
TextResult<void> apply_kept_protected_locations(ResultsState& state, OwnedStore& store);
// Applies the list `state` keeps to its installed store, whose open_results slot the caller
// holds, unless the store holds that list or a newer one already. The kept list, not the
// caller's own: a newer call may have kept one while this caller waited for the slot.
TextResult<void> apply_newer_protected_locations(ResultsState& state, OwnedStore& store);

// Makes the freshly opened `store` the open results of `state`: under open_results, applies
// the state's protected list to it, then puts it into open_results, where it replaces (and, as
// its last owner, closes) the store open before. The list is copied with open_results held,
// so a newer one kept meanwhile is applied to the new store by its own change, which waits
// for the slot. On failure `store` is closed and open_results is unchanged.
TextResult<void> install_results(ResultsState& state, MvStoreHandle* store);
// The same for a caller that already holds `open_results`, the guard of state.open_results,
// for instance to open, read and install a new store with no query or delete on the old one
// in between.
TextResult<void> install_results(ResultsState& state, StoreSlot::Guard& open_results,
                                 MvStoreHandle* store);

// Puts the set-up context of a new scan into running_scan, where the progress and cancel
// commands find it. Fails with kScannerBrokenText, or with state.scan_busy_text while another
// scan of the kind runs.
TextResult<void> claim_running_scan(ResultsState& state, std::shared_ptr<OwnedScanContext> context);
// Empties running_scan, freeing the context when it held the last reference. A broken slot is
// left as it is.
void clear_running_scan(ResultsState& state);

// Closes a store that was opened but is not installed after all; a failure text is dropped.
void release_open_result(TextResult<MvStoreHandle*> outcome);

// Takes open_results for a command that works on the open store, which it then calls while
// the returned guard lives. The guard always holds a store; the failures are
// kResultsBrokenText and kNoResultsText.
TextResult<StoreSlot::Guard> use_open_results(ResultsState& state);

// The registration of the one running delete or trash job in DeleteState. Ending it (with
// delete_job_end, or by letting it go on any way out) empties current_job again.
class DeleteJob {
 public:
  DeleteJob(DeleteJob&& other) noexcept = default;
  DeleteJob& operator=(DeleteJob&&) = delete;
  ~DeleteJob();

 private:
  friend TextResult<DeleteJob> delete_job_begin(std::shared_ptr<DeleteState> state,
                                                std::shared_ptr<OwnedStore> owner);
  friend void delete_job_end(DeleteJob job);
  explicit DeleteJob(std::shared_ptr<DeleteState> state) : state_(std::move(state)) {}
  void end();

  std::shared_ptr<DeleteState> state_;
};

// Puts `owner` into current_job. Fails with kDeletingBrokenText, or kDeleteBusyText while
// another job (of either kind of results) holds the slot, which is then left untouched.
TextResult<DeleteJob> delete_job_begin(std::shared_ptr<DeleteState> state,
                                       std::shared_ptr<OwnedStore> owner);
void delete_job_end(DeleteJob job);

}  // namespace mv::shell
