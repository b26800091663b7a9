// A team of engine threads kept over several parallel passes: starting and joining threads for
// every pass costs milliseconds each time on a loaded machine, and a thread that took work of
// its own kind (a descriptor table of its own) cannot be handed to the rest of the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "util/engine_thread.h"

namespace mv {

class WorkerTeam {
 public:
  // The threads start at start() or the first run() and end with stop() or the team; a
  // stopped team runs its work through run_engine_pool.
  explicit WorkerTeam(uint32_t size);
  ~WorkerTeam() { stop(); }
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  // Starts the first thread, which starts the others: the calling thread goes on at once
  // and the threads are up by the time the first pass needs them. Once only.
  void start();

  // As run_engine_pool: worker(index) for index below min(workers, threads started); a team
  // without threads leaves the run to run_engine_pool.
  PoolRun run(uint32_t workers, const std::function<void(uint32_t)>& worker);

  void stop();

  // The threads the team starts at most.
  uint32_t size() const { return size_; }

 private:
  void launch_others();
  void serve(uint32_t index);

  const uint32_t size_;
  std::unique_ptr<EngineThread[]> threads_;
  uint32_t started_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(uint32_t)>* work_ = nullptr;  // the current round's, under mutex_
  uint32_t wanted_ = 0;
  uint32_t finished_ = 0;
  uint64_t round_ = 0;
  bool start_tried_ = false;
  bool launched_ = false;  // every thread that will start has started; started_ is final
  bool out_of_memory_ = false;
  bool stopping_ = false;
};

}  // namespace mv
