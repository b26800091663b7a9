// What the command layer's tests on the fake engine share: the harness with the fake engine's
// script and call log started afresh.
#pragma once

#include <atomic>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>

#include "command_harness.h"
#include "fake_engine/fake_engine.h"

namespace mv::test {

class FakeCommandHarness : public CommandHarness {
 public:
  FakeCommandHarness() { fake_engine::reset(); }

  // Opens a fake store as the results of `state`, as an earlier scan would have; its handle,
  // #1 when nothing was opened before.
  static MvStoreHandle* open_into(shell::ResultsState& state) {
    auto owner = std::make_shared<shell::OwnedStore>(fake_engine::open_store());
    **state.open_results.lock() = owner;
    return owner->get();
  }

  // The id of the store open for duplicates, 0 for none, -1 when the slot is broken.
  int open_id() {
    auto guard = scan->open_results.lock();
    if (!guard) return -1;
    return **guard ? (**guard)->get()->id : 0;
  }
};

// Holds every call of the engine entries it is given until released, as a long delete or
// scan would.
struct Latch {
  Latch() : open(released.get_future().share()) {}
  // Makes `entries` wait; `started` is set on the first call of any of them.
  void hold(std::initializer_list<const char*> entries) {
    for (const char* entry : entries) {
      fake_engine::set_hook(entry, [this] {
        if (!started_once.exchange(true)) started.set_value();
        open.wait();
      });
    }
  }
  void wait_started() { started.get_future().wait(); }
  void release() { released.set_value(); }

  std::promise<void> released;
  std::shared_future<void> open;
  std::promise<void> started;
  std::atomic<bool> started_once{false};
};

class CommandTest : public ::testing::Test, public FakeCommandHarness {};

}  // namespace mv::test
