// The task runtime: a growable pool for command tasks and a growable pool for blocking file
// work, both GLib thread pools, and the one way back to the main (GTK) thread. The main loop
// stays free for the window; everything that may take long runs here.
#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "webview/text_result.h"

namespace mv::webview {

class TaskRuntime {
 public:
  TaskRuntime();
  // Waits for every queued task and blocking job to finish.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Starts `task` on a task worker and returns at once; nobody waits for it. A task answers
  // through what it carries; an exception it lets escape is dropped with it.
  void spawn(std::function<void()> task);

  // Runs `work` on a blocking worker and waits for its result. An exception that ends the
  // work comes back as its text. Call it from a task, never from the main thread.
  template <class Work>
  auto run_blocking(Work work) -> TextResult<std::invoke_result_t<Work&>> {
    using R = std::invoke_result_t<Work&>;
    // The job owns the promise, so that nothing it touches after answering is freed by the
    // waiter going on.
    auto promise = std::make_shared<std::promise<TextResult<R>>>();
    std::future<TextResult<R>> result = promise->get_future();
    push(blocking_, [promise, &work] {
      std::string error;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value(TextResult<void>());
        } else {
          promise->set_value(TextResult<R>(work()));
        }
        return;
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "the blocking task failed without a message";
      }
      promise->set_value(failure(std::move(error)));
    });
    return result.get();
  }

 private:
  static void push(GThreadPool* pool, std::function<void()> job);

  GThreadPool* tasks_;
  GThreadPool* blocking_;
};

// Runs `fn` on the thread that runs the default main context (the GTK thread): at once when
// called inside that loop, else from its next iteration.
void invoke_on_main(std::function<void()> fn);

}  // namespace mv::webview
