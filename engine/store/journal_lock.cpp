#include "store/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

}  // namespace

UniqueFd open_journal_lock(const char* path) {
  return UniqueFd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
}

JournalLock::JournalLock(int fd) : fd_(fd) {
  if (fd_ < 0) return;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

JournalLock::~JournalLock() {
  if (held_) (void)::flock(fd_, LOCK_UN);  // closing the descriptor would release it too
}

uint64_t JournalLock::last_mark() const {
  uint64_t mark = 0;
  if (!held_ || ::pread(fd_, &mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) return 0;
  return mark;
}

uint64_t JournalLock::leave_mark() {
  if (!held_) return 0;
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

}  // namespace mv
