#include "util/engine_thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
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
bool wait_for_parked(int count) {
  for (int i = 0; i < 2000; ++i) {
    if (test_parked_engine_threads() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A thread that ran its body waits for the next one: the second body runs on it, with the
// same stacks, and the first body's outcome does not carry over.
TEST(EngineThread, AFinishedThreadRunsTheNextBody) {
  pid_t first = 0, second = 0;
  ThreadShape seen;
  EngineThread t;
  // The body runs on the last parked thread, if any, and its thread parks last: once the count
  // is back, the next start takes it again.
  const int parked = std::max(test_parked_engine_threads(), 1);
  ASSERT_TRUE(t.start([&] {
    first = gettid();
    throw std::bad_alloc();
  }));
  t.join();
  EXPECT_TRUE(t.out_of_memory());
  ASSERT_TRUE(wait_for_parked(parked));

  std::atomic<bool> release{false};
  ASSERT_TRUE(t.start([&] {
    second = gettid();
    seen = shape_of_current_thread();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  EXPECT_EQ(test_parked_engine_threads(), parked - 1);
  release.store(true);
  t.join();  // waits for the body, which ends only once released
  EXPECT_EQ(second, first);
  EXPECT_FALSE(t.out_of_memory());
  EXPECT_EQ(seen.stack, kEngineThreadStackBytes);
  EXPECT_EQ(seen.guard, kEngineThreadGuardBytes);
  EXPECT_TRUE(seen.alt_enabled);
  EXPECT_EQ(seen.alt_stack, kAltSignalStackBytes);

  // A detached body still gives its thread back once it ends.
  ASSERT_TRUE(wait_for_parked(parked));
  ASSERT_TRUE(t.start([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
  t.detach();
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(wait_for_parked(parked));
}

// A forked child has none of the parent's parked threads: its first start must not hand the
// body to one of them, or the join waits forever.
TEST(EngineThread, AForkedChildStartsItsOwnThread) {
  EngineThread t;
  ASSERT_TRUE(t.start([] {}));
  t.join();
  ASSERT_TRUE(wait_for_parked(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a hang fails the test instead of stalling it
    std::atomic<bool> ran{false};
    EngineThread c;
    if (!c.start([&] { ran.store(true); })) ::_exit(2);
    c.join();
    ::_exit(ran.load() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A thread with a descriptor table of its own never runs a later body, which could be handed
// descriptors of the process.
TEST(EngineThread, AThreadWithItsOwnDescriptorTableEndsWithItsBody) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  EXPECT_FALSE(use_own_descriptor_table());  // not an engine thread: nothing changes
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);

  bool own = false;
  int seen_inside = 0, seen_next = 0;
  pid_t tid = 0;
  EngineThread t;
  ASSERT_TRUE(t.start([&] {
    tid = gettid();
    own = use_own_descriptor_table();
    seen_inside = ::fcntl(fd, F_GETFD);
  }));
  t.join();
  if (!own) GTEST_SKIP() << "this kernel cannot unshare the descriptor table";
  EXPECT_EQ(seen_inside, -1);
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    ended = ::access(task.c_str(), F_OK) != 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ended);
  ASSERT_TRUE(t.start([&] { seen_next = ::fcntl(fd, F_GETFD); }));
  t.join();
  EXPECT_NE(seen_next, -1);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  ::close(fd);
}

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
