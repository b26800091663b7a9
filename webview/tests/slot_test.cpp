// A slot broken by a failing holder, and the registry of shared state objects.
#include "webview/slot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "webview/state.h"

namespace {

using mv::webview::Slot;

TEST(Slot, AHolderThatThrowsBreaksItForEveryLaterUser) {
  Slot<std::vector<int>> slot;
  {
    auto guard = slot.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  EXPECT_THROW(
      {
        auto guard = slot.lock();
        (*guard)->push_back(2);
        throw std::runtime_error("half-way");
      },
      std::runtime_error);

  EXPECT_FALSE(slot.lock());
  auto refused = slot.lock_or("Restart morvast.");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Restart morvast.");
  // Each caller chooses its own text, and the slot stays broken for all of them.
  EXPECT_EQ(slot.lock_or("poisoned lock").error(), "poisoned lock");

  std::thread other([&] { EXPECT_FALSE(slot.lock()); });
  other.join();
}

TEST(Slot, AnExceptionCaughtInsideTheHolderLeavesItWhole) {
  Slot<int> slot(5);
  {
    auto guard = slot.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    **guard = 6;
  }
  // A guard taken while another exception unwinds breaks the slot only if it too is left by
  // an exception.
  try {
    struct TakesSlotWhileUnwinding {
      Slot<int>& s;
      ~TakesSlotWhileUnwinding() {
        auto g = s.lock();
        if (g) **g = 7;
      }
    } t{slot};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  auto guard = slot.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 7);
}

TEST(Slot, SerialisesItsHolders) {
  Slot<long> slot;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**slot.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**slot.lock(), 40000);
}

struct ScanStateLike {
  int id;
};

TEST(StateRegistry, KeepsTheFirstObjectOfEachType) {
  mv::webview::StateRegistry registry;
  EXPECT_EQ(registry.get<ScanStateLike>(), nullptr);
  auto first = std::make_shared<ScanStateLike>(ScanStateLike{1});
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<ScanStateLike>(ScanStateLike{2})));
  EXPECT_TRUE(registry.manage(std::make_shared<int>(3)));
  EXPECT_EQ(registry.get<ScanStateLike>(), first);
  EXPECT_EQ(*registry.get<int>(), 3);
  EXPECT_EQ(registry.get<long>(), nullptr);
}

}  // namespace
