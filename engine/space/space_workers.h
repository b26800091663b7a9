// Helper threads of the disk-space build. Starting a thread costs about a quarter of a
// millisecond of the starting thread on a virtual machine, and the build shares out work
// several times, so the helpers are started once, ahead of the work (a scan starts them before
// its walk; the first helper starts the others), and kept parked between rounds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/engine_thread.h"

namespace mv {

class SpaceWorkers {
 public:
  // Starts helpers so that rounds run on `threads` threads, the calling one included; fewer
  // when some cannot be started.
  explicit SpaceWorkers(uint32_t threads);
  // Lets the helpers end on their own.
  ~SpaceWorkers();
  SpaceWorkers(const SpaceWorkers&) = delete;
  SpaceWorkers& operator=(const SpaceWorkers&) = delete;

  // Runs work(worker) once on every thread, the calling one as worker 0, and returns when all
  // have returned. The work must be handed out through shared indices, so that however many
  // helpers started, all of it is done. False when a thread ran out of memory.
  bool run(const std::function<void(uint32_t worker)>& work);

  // One more than the highest worker number run() can give.
  uint32_t threads() const { return threads_; }

  struct State;

 private:
  uint32_t threads_;
  std::shared_ptr<State> state_;
  EngineThread first_;
};

}  // namespace mv
