#include "util/engine_thread.h"

#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace mv {

struct EngineThread::Shared {
  std::function<void()> body;
  std::atomic<bool> out_of_memory{false};
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

namespace {

#ifdef MORVAST_TEST_HOOKS
std::atomic<int> g_failing_starts{0};
std::atomic<bool> g_failing_affinity{false};

bool take_failing_start() {
  int n = g_failing_starts.load();
  while (n > 0 && !g_failing_starts.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}
#endif

// An alternate signal stack of this thread's own. It is mapped per thread rather than kept
// in a thread_local array: a static TLS block of 256 KiB would be carved out of the stack of
// every thread of the process, GTK's and WebKit's included.
class AltSignalStack {
 public:
  AltSignalStack() {
    void* p = mmap(nullptr, kAltSignalStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;  // the thread runs without one; nothing depends on it
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kAltSignalStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(p, kAltSignalStackBytes);
      return;
    }
    base_ = p;
  }
  ~AltSignalStack() {
    if (!base_) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    // Unmapping a stack still installed would leave the kernel pointing at freed memory.
    if (sigaltstack(&ss, nullptr) == 0) munmap(base_, kAltSignalStackBytes);
  }
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  void* base_ = nullptr;
};

thread_local bool t_engine_thread = false;
thread_local bool t_own_descriptor_table = false;

// How long a thread that ran its body waits for another before it ends. Starting a thread,
// with its stacks mapped and touched anew, costs far more here than waking a waiting one, and
// a scan starts pools of threads one phase after another.
constexpr auto kParkedFor = std::chrono::seconds(10);

// A thread waiting for its next body.
struct ParkedThread {
  std::shared_ptr<EngineThread::Shared> job;  // handed over under the cache's lock
  std::condition_variable wake;
  ParkedThread* next = nullptr;
};

struct ThreadCache {
  std::mutex mutex;
  ParkedThread* parked = nullptr;  // a list through `next`: parking never allocates
};

ThreadCache* g_thread_cache = nullptr;

// A forked child has none of the parked threads, and the lock may have been held at the fork:
// the child starts from an empty cache and leaves the old one alone.
void empty_cache_in_child() { g_thread_cache = new ThreadCache; }

// Never destroyed: parked threads may still wait on it while the process exits.
ThreadCache& thread_cache() {
  static const bool once = [] {
    g_thread_cache = new ThreadCache;
    ::pthread_atfork(nullptr, nullptr, empty_cache_in_child);
    return true;
  }();
  (void)once;
  return *g_thread_cache;
}

// Hands the body to a parked thread; false when none waits.
bool wake_parked(const std::shared_ptr<EngineThread::Shared>& job) {
  ThreadCache& cache = thread_cache();
  std::lock_guard lock(cache.mutex);
  ParkedThread* t = cache.parked;
  if (t == nullptr) return false;
  cache.parked = t->next;
  t->job = job;
  t->wake.notify_one();
  return true;
}

void run_job(EngineThread::Shared& job) {
  try {
    job.body();
  } catch (const std::bad_alloc&) {
    job.out_of_memory.store(true, std::memory_order_relaxed);
  }
  // The body's captures go before the joiner wakes, as they went with an ending thread.
  job.body = nullptr;
  std::lock_guard lock(job.mutex);
  job.done = true;
  job.done_cv.notify_all();
}

// The argument block: the first body's shared state, freed by the thread.
struct ThreadArg {
  std::shared_ptr<EngineThread::Shared> shared;
};

void* engine_thread_main(void* raw) {
  std::shared_ptr<EngineThread::Shared> job = std::move(static_cast<ThreadArg*>(raw)->shared);
  delete static_cast<ThreadArg*>(raw);
  AltSignalStack alt;
  ParkedThread self;
  ThreadCache& cache = thread_cache();
  t_engine_thread = true;
  for (;;) {
    run_job(*job);
    job.reset();
    if (t_own_descriptor_table) return nullptr;
    std::unique_lock lock(cache.mutex);
    self.next = cache.parked;
    cache.parked = &self;
    if (!self.wake.wait_for(lock, kParkedFor, [&] { return self.job != nullptr; })) {
      for (ParkedThread** at = &cache.parked; *at != nullptr; at = &(*at)->next) {
        if (*at == &self) {
          *at = self.next;
          break;
        }
      }
      return nullptr;
    }
    job = std::move(self.job);
  }
}

}  // namespace

bool use_own_descriptor_table() {
  if (!t_engine_thread || t_own_descriptor_table) return t_own_descriptor_table;
  t_own_descriptor_table = ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
  return t_own_descriptor_table;
}

uint32_t processor_count() {
#ifdef MORVAST_TEST_HOOKS
  if (g_failing_affinity.load()) return 4;
#endif
  cpu_set_t mask;  // 1024 processors
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 4;
  int n = CPU_COUNT(&mask);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint32_t resolve_thread_count(uint32_t requested) {
  return std::min(requested != 0 ? requested : processor_count(), kMaxPoolWorkers);
}

EngineThread::~EngineThread() {
  if (started_) join();
}

EngineThread::EngineThread(EngineThread&& other) noexcept
    : started_(std::exchange(other.started_, false)),
      shared_(std::move(other.shared_)) {}

EngineThread& EngineThread::operator=(EngineThread&& other) noexcept {
  if (this != &other) {
    if (started_) join();
    started_ = std::exchange(other.started_, false);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

bool EngineThread::start(std::function<void()> body) {
  if (started_) return false;
#ifdef MORVAST_TEST_HOOKS
  if (take_failing_start()) return false;
#endif
  // A failed start leaves no outcome of an earlier thread behind.
  shared_.reset();
  std::shared_ptr<Shared> shared;
  std::unique_ptr<ThreadArg> arg;
  try {
    shared = std::make_shared<Shared>();
    shared->body = std::move(body);
    if (wake_parked(shared)) {
      shared_ = std::move(shared);
      started_ = true;
      return true;
    }
    arg = std::make_unique<ThreadArg>(ThreadArg{shared});
  } catch (const std::bad_alloc&) {
    return false;
  }

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t handle;
  bool ok = pthread_attr_setstacksize(&attr, kEngineThreadStackBytes) == 0 &&
            pthread_attr_setguardsize(&attr, kEngineThreadGuardBytes) == 0 &&
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
            pthread_create(&handle, &attr, engine_thread_main, arg.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  arg.release();  // the thread frees it
  shared_ = std::move(shared);
  started_ = true;
  return true;
}

void EngineThread::join() {
  if (!started_) return;
  std::unique_lock lock(shared_->mutex);
  shared_->done_cv.wait(lock, [&] { return shared_->done; });
  started_ = false;
}

void EngineThread::detach() { started_ = false; }

bool EngineThread::out_of_memory() const {
  return shared_ && shared_->out_of_memory.load(std::memory_order_relaxed);
}

PoolRun run_engine_pool(uint32_t workers, const std::function<void(uint32_t index)>& worker) {
  PoolRun run;
  std::unique_ptr<EngineThread[]> threads;
  if (workers > 0) {
    threads.reset(new (std::nothrow) EngineThread[workers]);
  }
  if (threads) {
    try {
      for (uint32_t i = 0; i < workers; ++i) {
        if (!threads[i].start([&worker, i] { worker(i); })) break;
        ++run.threads_started;
      }
    } catch (const std::bad_alloc&) {
      // Wrapping the worker failed: as with any failed start, run with the ones started.
    }
  }
  if (run.threads_started == 0) {
    // No thread could be started: the work is handed out through shared indices, so the
    // calling thread finishes all of it alone.
    try {
      worker(0);
    } catch (const std::bad_alloc&) {
      run.out_of_memory = true;
    }
    return run;
  }
  for (uint32_t i = 0; i < run.threads_started; ++i) {
    threads[i].join();
    if (threads[i].out_of_memory()) run.out_of_memory = true;
  }
  return run;
}

#ifdef MORVAST_TEST_HOOKS
void test_fail_next_thread_starts(int count) { g_failing_starts.store(count); }
void test_fail_affinity(bool fail) { g_failing_affinity.store(fail); }
int test_parked_engine_threads() {
  ThreadCache& cache = thread_cache();
  std::lock_guard lock(cache.mutex);
  int n = 0;
  for (const ParkedThread* t = cache.parked; t != nullptr; t = t->next) ++n;
  return n;
}
#endif

}  // namespace mv
