// Serialises the rewrites of one store's removed-path journal among every copy of the program
// that has the store open. The lock is an exclusive flock on ".<stem>.removed.json.mvlock" beside
// the store (util/lock_file.h), named after the journal so that stores sharing a journal share
// its lock: the journal itself is replaced by a rename at every write, so a lock on it would be
// a lock on a file the next writer no longer sees; the lock file is never renamed over.
//
// The lock file also holds the mark of the last write (8 bytes): a writer that finds its own
// mark there knows that nobody wrote the journal since, and need not read it back. A lock file
// that is not of the program's own shape is only locked, never written: every writer then reads
// the journal back.
#pragma once

#include <cstdint>

#include <string_view>

#include "util/arena.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace mv {

inline constexpr std::string_view kJournalLockSuffix = "mvlock";

// The lock file of the journal of the store at `store_path`, NUL-terminated just past the view
// (free it with free_c_text). Errors: OutOfMemory.
Result<std::string_view> journal_lock_path(Allocator* alloc, std::string_view store_path);

// The lock file at `path` (NUL-terminated), as open_lock_file opens it; invalid when there is
// none to lock.
UniqueFd open_journal_lock(const char* path);

// Holds the exclusive lock of an open lock file from construction to destruction. A copy that
// is killed while holding it gives it up with its descriptors.
class JournalLock {
 public:
  // Waits for the lock; not held when `fd` is invalid or flock fails. Whether the file takes a
  // mark is decided once the lock is held.
  explicit JournalLock(int fd);
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  bool held() const { return held_; }
  // The mark the last writer left; 0 when there is none (or the lock is not held, or the file
  // takes no mark).
  uint64_t last_mark() const;
  // Leaves a fresh mark (never 0) and answers it; 0 when it cannot be written, which makes
  // every writer, this one included, read the journal back next time.
  uint64_t leave_mark();

 private:
  int fd_;
  bool held_ = false;
  bool writable_ = false;
};

}  // namespace mv
