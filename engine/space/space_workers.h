// Helper threads for the disk-space build and its section writer. Starting a thread costs
// about a quarter of a millisecond of the starting thread on a virtual machine, and the two
// steps share out work several times each, so the helpers are started once, by the first of
// them while the calling thread goes on with the serial work before, and are then kept parked
// between rounds until the model is freed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace mv {

class SpaceWorkers {
 public:
  // Starts helpers so that rounds run on `threads` threads, the calling one included; fewer
  // when some cannot be started.
  explicit SpaceWorkers(uint32_t threads);
  // Ends and joins the helpers.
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
};

}  // namespace mv
