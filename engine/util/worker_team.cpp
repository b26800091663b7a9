#include "util/worker_team.h"

#include <algorithm>
#include <new>

namespace mv {

WorkerTeam::WorkerTeam(uint32_t size) : size_(std::max(size, 1u)) {}

void WorkerTeam::start() {
  // Once only, even when it found no memory for its threads: a second try could start threads
  // that a stop() already behind it would never join.
  if (start_tried_) return;
  start_tried_ = true;
  threads_.reset(new (std::nothrow) EngineThread[size_]);
  bool first = false;
  if (threads_ != nullptr) {
    try {
      first = threads_[0].start([this] {
        launch_others();
        serve(0);
      });
    } catch (const std::bad_alloc&) {
      // As with any failed start.
    }
  }
  if (!first) {
    std::lock_guard lock(mutex_);
    launched_ = true;
  }
}

PoolRun WorkerTeam::run(uint32_t workers, const std::function<void(uint32_t)>& worker) {
  start();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return launched_; });
  if (started_ == 0 || workers == 0) {
    lock.unlock();
    return run_engine_pool(workers, worker);
  }
  PoolRun result;
  result.threads_started = std::min(workers, started_);
  work_ = &worker;
  wanted_ = result.threads_started;
  finished_ = 0;
  out_of_memory_ = false;
  ++round_;
  wake_.notify_all();
  done_.wait(lock, [&] { return finished_ == started_; });
  work_ = nullptr;
  result.out_of_memory = out_of_memory_;
  return result;
}

void WorkerTeam::stop() {
  if (threads_ == nullptr) return;
  uint32_t started = 0;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return launched_; });
    stopping_ = true;
    started = started_;
  }
  wake_.notify_all();
  for (uint32_t i = 0; i < started; ++i) threads_[i].join();
  threads_.reset();
  started_ = 0;
}

// On the first thread: starts the rest, stopping at the first that cannot start.
void WorkerTeam::launch_others() {
  uint32_t started = 1;
  try {
    while (started < size_ && threads_[started].start([this, i = started] { serve(i); })) {
      ++started;
    }
  } catch (const std::bad_alloc&) {
    // As with any failed start: the team works with the threads it has.
  }
  std::lock_guard lock(mutex_);
  started_ = started;
  launched_ = true;
  done_.notify_all();
}

void WorkerTeam::serve(uint32_t index) {
  uint64_t seen = 0;
  for (;;) {
    const std::function<void(uint32_t)>* work = nullptr;
    bool mine = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
      work = work_;
      mine = index < wanted_;
    }
    bool failed = false;
    if (mine) {
      try {
        (*work)(index);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    std::lock_guard lock(mutex_);
    out_of_memory_ |= failed;
    if (++finished_ == started_) done_.notify_one();
  }
}

}  // namespace mv
