// Tasks, blocking work and the way back to the main thread.
#include "webview/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "webview_test_support.h"

namespace {

using mv::webview::TaskRuntime;
using mv::webview::TextResult;

TEST(TaskRuntime, BlockingWorkAnswersItsValueOrItsFailureText) {
  TaskRuntime runtime;
  std::thread::id caller = std::this_thread::get_id();

  // The result is the work's own, so this cannot return before the work has ended, and the lambda
  // may borrow `caller`.
  TextResult<std::string> value = runtime.run_blocking([&] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return std::string("done");
  });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "done");

  // The text is what() when a std::exception was thrown; an int has none, so a fixed sentence
  // stands in. std::function gives both lambdas one type to share the array.
  const struct {
    std::function<void()> work;
    const char* text;
  } failures[] = {
      {[] { throw std::runtime_error("the engine refused the store"); },
       "the engine refused the store"},
      {[] { throw 42; }, "the blocking task failed without a message"},
  };
  for (const auto& f : failures) {
    TextResult<void> r = runtime.run_blocking(f.work);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.text);
  }
  EXPECT_TRUE(runtime.run_blocking([] {}).ok());
}

TEST(TaskRuntime, TasksRunOffTheMainThreadAndAnswerOnIt) {
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> answered{false};
  std::string seen;
  // Declared after `answered` and `seen`, so it is destroyed before them: its destructor waits for
  // the tasks, which hold references to both.
  TaskRuntime runtime;
  runtime.spawn([&] {
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    TextResult<int> r = runtime.run_blocking([] { return 7; });
    // `r` is copied because the task may have returned, and its locals be gone, before the main
    // loop runs this.
    mv::webview::invoke_on_main([&, r] {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      seen = r.ok() ? std::to_string(*r) : r.error();
      answered = true;
    });
  });
  // A task that throws takes nothing down with it.
  runtime.spawn([] { throw std::runtime_error("lost"); });
  ASSERT_TRUE(mv::test::run_main_loop_until([&] { return answered.load(); }));
  EXPECT_EQ(seen, "7");
}

TEST(TaskRuntime, WaitingTasksNeverKeepOthersFromStarting) {
  // Every task waits until all have started; a pool of fixed size below the count would stall.
  constexpr int kTasks = 24;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> released{0};
  {
    TaskRuntime runtime;
    for (int i = 0; i < kTasks; ++i) {
      runtime.spawn([&] {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        // Waiting gives up `m`, so the next task can count itself in. The last one finds 24 and
        // passes at once; with too few threads the wait ends after ten seconds and `released`
        // stays short, so the test fails rather than hangs.
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; })) {
          ++released;
        }
      });
    }
    // Leaving the block waits for every task.
  }
  EXPECT_EQ(released.load(), kTasks);
}

}  // namespace
