#include "webview/runtime.h"

#include <memory>

namespace mv::webview {
namespace {

using Job = std::function<void()>;

void run_job(gpointer data, gpointer /*pool_data*/) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  try {
    (*job)();
  } catch (...) {
    // A task answers the page through what it carries; one that throws has nobody left to
    // tell, and the worker must survive for the next task.
  }
}

gboolean run_main_job(gpointer data) {
  (*static_cast<Job*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<Job*>(data); }

// Unlimited threads: a task waiting for blocking work or for a results lock never keeps
// another task from starting.
GThreadPool* new_growable_pool() { return g_thread_pool_new(run_job, nullptr, -1, FALSE, nullptr); }

}  // namespace

TaskRuntime::TaskRuntime() : tasks_(new_growable_pool()), blocking_(new_growable_pool()) {}

TaskRuntime::~TaskRuntime() {
  // Tasks may still wait for blocking work, so their pool drains first.
  g_thread_pool_free(tasks_, FALSE, TRUE);
  g_thread_pool_free(blocking_, FALSE, TRUE);
}

void TaskRuntime::spawn(std::function<void()> task) { push(tasks_, std::move(task)); }

void TaskRuntime::push(GThreadPool* pool, std::function<void()> job) {
  // A shared pool that cannot start a thread keeps the job queued for the next free worker,
  // so the error needs no answer here.
  g_thread_pool_push(pool, new Job(std::move(job)), nullptr);
}

void invoke_on_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  // Always a source, never g_main_context_invoke: that runs the function on the calling
  // thread whenever it can take the context, which is not the main thread's.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_main_job, new Job(std::move(fn)), delete_job);
  g_source_attach(source, main);
  g_source_unref(source);
}

}  // namespace mv::webview
