#include "util/engine_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace mv {
namespace {

struct ThreadShape {
  size_t stack = 0;
  size_t guard = 0;
  size_t alt_stack = 0;
  bool alt_enabled = false;
};

ThreadShape shape_of_current_thread() {
  ThreadShape s;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &s.stack);
    pthread_attr_getguardsize(&attr, &s.guard);
    pthread_attr_destroy(&attr);
  }
  stack_t ss{};
  if (sigaltstack(nullptr, &ss) == 0) {
    s.alt_stack = ss.ss_size;
    s.alt_enabled = (ss.ss_flags & SS_DISABLE) == 0;
  }
  return s;
}

TEST(EngineThread, HasItsStackGuardAndAlternateSignalStack) {
  ThreadShape seen;
  EngineThread t;
  ASSERT_TRUE(t.start([&] { seen = shape_of_current_thread(); }));
  t.join();
  EXPECT_EQ(seen.stack, kEngineThreadStackBytes);
  EXPECT_EQ(seen.guard, kEngineThreadGuardBytes);
  EXPECT_TRUE(seen.alt_enabled);
  EXPECT_EQ(seen.alt_stack, kAltSignalStackBytes);
  EXPECT_FALSE(t.out_of_memory());
}

TEST(EngineThread, OutOfMemoryInTheBodyIsCaught) {
  EngineThread t;
  ASSERT_TRUE(t.start([] { throw std::bad_alloc(); }));
  t.join();
  EXPECT_TRUE(t.out_of_memory());
}

// Items are handed out through one shared index, as every engine pool does.
struct SumJob {
  std::atomic<uint32_t> next{0};
  std::atomic<uint64_t> sum{0};
  std::atomic<uint32_t> on_caller{0};
  pthread_t caller = pthread_self();

  void work(uint32_t) {
    if (pthread_equal(pthread_self(), caller)) on_caller.fetch_add(1);
    for (uint32_t i; (i = next.fetch_add(1)) < 10000;) sum.fetch_add(uint64_t{i} * i);
  }
};

#ifdef MORVAST_TEST_HOOKS
TEST(RunEnginePool, FailedStartsStopStartingAndFallBackToTheCaller) {
  const uint64_t expected = 333283335000;  // sum of i*i for i < 10000
  const struct {
    int failing_starts;
    uint32_t started;
  } cases[] = {{0, 4}, {1, 0}, {4, 0}};
  for (const auto& c : cases) {
    SumJob job;
    test_fail_next_thread_starts(c.failing_starts);
    PoolRun run = run_engine_pool(4, [&](uint32_t i) { job.work(i); });
    test_fail_next_thread_starts(0);
    EXPECT_EQ(run.threads_started, c.started) << c.failing_starts;
    EXPECT_EQ(job.sum.load(), expected) << c.failing_starts;
    EXPECT_EQ(job.on_caller.load(), c.started == 0 ? 1u : 0u) << c.failing_starts;
    EXPECT_FALSE(run.out_of_memory);
  }
}

TEST(RunEnginePool, ReportsOutOfMemoryFromThreadsAndInline) {
  for (int failing : {0, 1}) {
    test_fail_next_thread_starts(failing);
    PoolRun run = run_engine_pool(3, [](uint32_t i) {
      if (i == 0) throw std::bad_alloc();
    });
    test_fail_next_thread_starts(0);
    EXPECT_TRUE(run.out_of_memory) << failing;
  }
}

TEST(ProcessorCount, FollowsTheAffinityMaskAndFallsBackToFour) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) >= 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved)) {
        CPU_SET(cpu, &two);
        ++n;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(processor_count(), 2u);
    EXPECT_EQ(resolve_thread_count(0), 2u);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  }
  test_fail_affinity(true);
  EXPECT_EQ(processor_count(), 4u);
  EXPECT_EQ(resolve_thread_count(0), 4u);
  EXPECT_EQ(resolve_thread_count(7), 7u);
  test_fail_affinity(false);
}
#endif  // MORVAST_TEST_HOOKS

}  // namespace
}  // namespace mv
