// The shared state objects of the commands and the owners of the engine objects they hold.
// Start-up registers one ScanState, SpaceState and DeleteState, empty; scans, queries and
// deletes on task threads and the progress and cancel commands on the main thread meet only
// in their slots, so no engine object is used after it was freed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/engine_pending.h"
#include "mv.h"
#include "webview/slot.h"

namespace mv::shell {

// Owns one engine object, shared by reference count: the last reference frees it with
// `Free`, on whatever thread lets go, so freeing must take no lock of the states below.
template <class T, void (*Free)(T*)>
class EngineOwner {
 public:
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
using OwnedStore = EngineOwner<MvStoreHandle, mv_store_close>;

// The slots of one kind of results: duplicates (ScanState) or disk space (SpaceState). Each
// slot has its own lock; an empty pointer is an empty slot.
struct ResultsState {
  // Declared in reverse of their release: when the state goes, the running context goes
  // first, then the open results, then the protected list.
  webview::Slot<std::vector<std::string>> protected_paths;  // the user's protected locations
  webview::Slot<std::shared_ptr<OwnedStore>> open_results;
  webview::Slot<std::shared_ptr<OwnedScanContext>> running_scan;
};

struct ScanState : ResultsState {};
struct SpaceState : ResultsState {};

// The one delete or trash job of the whole process.
struct DeleteState {
  webview::Slot<std::shared_ptr<OwnedStore>> current_job;
};

}  // namespace mv::shell
