#include "store/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

bool lock_exclusive(int fd) {
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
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

UniqueFd open_journal_lock(const char* path) { return open_lock_file(path); }

JournalLock::JournalLock(int fd, int write_fd) : fd_(fd), write_fd_(write_fd) {
  held_ = lock_exclusive(fd_);
  // Looked at under the lock, so that every holder sees the file as the last one left it.
  writable_ = held_ && may_write_lock_file(fd_);
  write_held_ = lock_exclusive(write_fd_);
}

JournalLock::~JournalLock() {
  // Closing the descriptors would release them too.
  if (write_held_) (void)::flock(write_fd_, LOCK_UN);
  if (held_) (void)::flock(fd_, LOCK_UN);
}

uint64_t JournalLock::last_mark() const {
  uint64_t mark = 0;
  if (!writable_ || ::pread(fd_, &mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) return 0;
  return mark;
}

uint64_t JournalLock::leave_mark() {
  if (!writable_) return 0;
  const uint64_t mark = fresh_mark();
  // Not synced: a crash that loses it ends every copy that could have trusted it.
  if (::pwrite(fd_, &mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) {
    // The last writer's mark must not stay: that writer would take the journal for its own
    // and write over what this one adds. An empty file has no mark, so everyone reads back.
    (void)::ftruncate(fd_, 0);
    return 0;
  }
  return mark;
}

#ifdef MORVAST_TEST_HOOKS
namespace {
void (*g_after_look)(const char*) = nullptr;
}  // namespace
void test_set_journal_look_hook(void (*hook)(const char* journal)) { g_after_look = hook; }
void after_journal_look(const char* journal) {
  if (g_after_look != nullptr) g_after_look(journal);
}
#endif

}  // namespace mv
