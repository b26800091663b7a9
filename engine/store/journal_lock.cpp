#include "store/journal_lock.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "store/side_files.h"
#include "util/lock_file.h"

namespace mv {
namespace {

// A value no other writer is likely to leave: random, or where there is no entropy yet, the
// process, the clock and a counter.
uint64_t fresh_mark() {
  uint64_t mark = 0;
  if (::getrandom(&mark, sizeof mark, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof mark)) {
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    mark = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
           (static_cast<uint64_t>(now.tv_sec) << 30) ^ (counter.fetch_add(1) << 20);
  }
  return mark == 0 ? 1 : mark;
}

#ifdef MORVAST_TEST_HOOKS
std::chrono::milliseconds g_lock_wait{0};
#endif

std::chrono::steady_clock::duration journal_lock_wait() {
#ifdef MORVAST_TEST_HOOKS
  if (g_lock_wait.count() != 0) return g_lock_wait;
#endif
  return kJournalLockWait;
}

}  // namespace

Result<std::string_view> journal_lock_path(Allocator* alloc, std::string_view store_path,
                                           std::string_view suffix) {
  MV_TRY_ASSIGN(std::string_view journal, sidecar_path(alloc, store_path, kRemovedSuffix));
  Result<std::string_view> path = Error::OutOfMemory;
  try {
    path = copy_c_text(alloc, lock_file_path(journal, suffix));
  } catch (const std::bad_alloc&) {
  }
  free_c_text(alloc, journal);
  return path;
}

JournalLock::JournalLock(const char* path, const char* write_path, bool wait)
    : path_(path), write_path_(write_path) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (wait) deadline = std::chrono::steady_clock::now() + journal_lock_wait();
  lock_ = take_lock_file(path, deadline);
  // Looked at under the lock, so that every holder sees the file as the last one left it.
  writable_ = lock_.held() && may_write_lock_file(lock_.fd());
  // Past the deadline already when the first one was waited out: tried once.
  write_lock_ = take_lock_file(write_path, deadline);
}

const char* JournalLock::other_users_file() const {
  if (lock_.taken() == LockTaken::other_users) return path_;
  if (write_lock_.taken() == LockTaken::other_users) return write_path_;
  return nullptr;
}

uint64_t JournalLock::last_mark() const {
  uint64_t mark = 0;
  if (!writable_ ||
      ::pread(lock_.fd(), &mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) {
    return 0;
  }
  return mark;
}

uint64_t JournalLock::leave_mark() {
  if (!writable_) return 0;
  const uint64_t mark = fresh_mark();
  // Not synced: a crash that loses it ends every copy that could have trusted it.
  if (::pwrite(lock_.fd(), &mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) {
    // The last writer's mark must not stay: that writer would take the journal for its own
    // and write over what this one adds. An empty file has no mark, so everyone reads back.
    (void)::ftruncate(lock_.fd(), 0);
    return 0;
  }
  return mark;
}

std::optional<std::string> journal_lock_of_other_user(std::string_view store_path) {
  std::optional<std::string> paths[2];
  const std::string_view suffixes[] = {kJournalLockSuffix, kJournalWriteLockSuffix};
  for (int i = 0; i < 2; ++i) {
    Result<std::string_view> path = journal_lock_path(heap(), store_path, suffixes[i]);
    if (!path) return std::nullopt;
    paths[i] = std::string(*path);
    free_c_text(heap(), *path);
  }
  const LockFileLook looks[] = {look_at_lock_file(paths[0]->c_str()),
                                look_at_lock_file(paths[1]->c_str())};
  if (looks[0].usable || looks[1].usable) return std::nullopt;
  for (int i = 0; i < 2; ++i) {
    if (looks[i].other_users) return paths[i];
  }
  return std::nullopt;
}

#ifdef MORVAST_TEST_HOOKS
namespace {
void (*g_after_look)(const char*) = nullptr;
}  // namespace
void test_set_journal_lock_wait(std::chrono::milliseconds wait) { g_lock_wait = wait; }
void test_set_journal_look_hook(void (*hook)(const char* journal)) { g_after_look = hook; }
void after_journal_look(const char* journal) {
  if (g_after_look != nullptr) g_after_look(journal);
}
#endif

}  // namespace mv
