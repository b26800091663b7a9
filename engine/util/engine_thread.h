// Engine threads: every parallel piece of the engine runs on threads started here, with a
// 16 MiB stack, a 4096-byte guard and a 256 KiB alternate signal stack each.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace mv {

inline constexpr size_t kEngineThreadStackBytes = 16u << 20;
inline constexpr size_t kEngineThreadGuardBytes = 4096;
inline constexpr size_t kAltSignalStackBytes = 256u << 10;
// No pool of a scan runs more workers; a larger thread count asked for means this many.
inline constexpr uint32_t kMaxPoolWorkers = 64;

// Processors in this process's affinity mask; 4 when the mask cannot be read.
uint32_t processor_count();

// The thread-count rule: `requested` when non-zero, else processor_count(); at most
// kMaxPoolWorkers.
uint32_t resolve_thread_count(uint32_t requested);

// One engine thread. Not copyable; a started thread must be joined or detached before the
// owner dies (the destructor joins a thread still joinable). Joining waits for the body to
// end; the thread itself then waits a while for another body before it ends.
class EngineThread {
 public:
  EngineThread() = default;
  ~EngineThread();
  EngineThread(EngineThread&& other) noexcept;
  EngineThread& operator=(EngineThread&& other) noexcept;
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Starts `body` on a new engine thread. False when the thread could not be started (its
  // argument block, attributes or creation failed); `body` is then not run.
  // A std::bad_alloc escaping `body` is caught and sets out_of_memory().
  bool start(std::function<void()> body);
  void join();
  // Lets the thread run on alone; it frees its own state when it ends.
  void detach();
  bool joinable() const { return started_; }
  // True when `body` ended by running out of memory. Meaningful after join().
  bool out_of_memory() const;

  struct Shared;  // the body and its outcome, shared with the running thread

 private:
  bool started_ = false;
  std::shared_ptr<Shared> shared_;
};

// On an engine thread: gives the thread a descriptor table of its own that holds none of the
// process's descriptors, for work that opens and closes a file per item and would otherwise
// contend with the other threads for the process's table lock. The thread then ends with its
// body instead of waiting for another, which would expect the process's table. Elsewhere, or
// when the kernel cannot, it does nothing and answers false.
bool use_own_descriptor_table();

struct PoolRun {
  uint32_t threads_started = 0;  // 0: the calling thread did all the work as worker 0
  bool out_of_memory = false;    // a worker ran out of memory
};

// Starts `workers` engine threads running worker(index) for index 0..workers-1, stopping at
// the first thread that cannot be started, and joins the ones that started. When none starts,
// runs worker(0) on the calling thread. Work must be handed out through shared indices so
// that however many threads start, they finish all of it.
PoolRun run_engine_pool(uint32_t workers, const std::function<void(uint32_t index)>& worker);

// Runs worker(index) for every index below `workers` and returns when all have returned.
// Parallel passes take one so that a caller can keep threads from pass to pass; without one
// they start engine threads of their own (run_engine_pool). Work must be handed out through
// shared indices, as run_engine_pool asks.
using PoolRunner =
    std::function<PoolRun(uint32_t workers, const std::function<void(uint32_t)>& worker)>;

#ifdef MORVAST_TEST_HOOKS
// Test seams: make the next `count` thread starts fail, or processor_count() fail to read
// the affinity mask.
void test_fail_next_thread_starts(int count);
void test_fail_affinity(bool fail);
// Threads that ran their body and wait for another.
int test_parked_engine_threads();
#endif

}  // namespace mv
