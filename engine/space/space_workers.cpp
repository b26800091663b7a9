#include "space/space_workers.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "util/engine_thread.h"

namespace mv {

struct SpaceWorkers::State {
  std::mutex mu;
  std::condition_variable wake;  // to the helpers: a new round, or the end
  std::condition_variable idle;  // to the caller: the helpers are started, or a round is done
  bool starting = true;          // the first helper is still starting the others
  bool ending = false;
  uint32_t helpers = 0;  // helpers started
  uint64_t round = 0;
  uint32_t busy = 0;  // helpers still in the round
  bool out_of_memory = false;
  const std::function<void(uint32_t)>* work = nullptr;
  std::vector<EngineThread> others;  // started and joined by the first helper
};

namespace {

void serve(SpaceWorkers::State& s, uint32_t worker) {
  uint64_t seen = 0;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.round != seen || s.ending; });
    if (s.round == seen) return;
    seen = s.round;
    const std::function<void(uint32_t)>& work = *s.work;
    lock.unlock();
    bool out_of_memory = false;
    try {
      work(worker);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    lock.lock();
    if (out_of_memory) s.out_of_memory = true;
    if (--s.busy == 0) s.idle.notify_all();
  }
}

}  // namespace

SpaceWorkers::SpaceWorkers(uint32_t threads)
    : threads_(std::max(threads, 1u)), state_(std::make_shared<State>()) {
  if (threads > 2) state_->others.reserve(threads - 2);  // no growth, so no failure, later
  // The first helper holds the state: the helpers are let go, not joined, at the end, since
  // a thread's exit costs about as much as its start.
  const bool started = threads > 1 && first_.start([state = state_, threads] {
    State* s = state.get();
    uint32_t helpers = 1;
    for (uint32_t worker = 2; worker < threads; ++worker) {
      EngineThread t;
      if (!t.start([s, worker] { serve(*s, worker); })) break;
      s->others.push_back(std::move(t));
      ++helpers;
    }
    {
      std::lock_guard lock(s->mu);
      s->helpers = helpers;
      s->starting = false;
    }
    s->idle.notify_all();
    serve(*s, 1);
    for (EngineThread& t : s->others) t.join();
    s->others.clear();
  });
  if (!started) state_->starting = false;
}

SpaceWorkers::~SpaceWorkers() {
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  state_->wake.notify_all();
  first_.detach();
}

bool SpaceWorkers::run(const std::function<void(uint32_t worker)>& work) {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    s.idle.wait(lock, [&] { return !s.starting; });
    s.work = &work;
    s.busy = s.helpers;
    s.out_of_memory = false;
    ++s.round;
  }
  s.wake.notify_all();
  bool out_of_memory = false;
  try {
    work(0);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return s.busy == 0; });
  return !out_of_memory && !s.out_of_memory;
}

}  // namespace mv
