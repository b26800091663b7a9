// Serialises the writes of one store's removed-path journal among every copy of the program
// that has the store open. Each write holds two exclusive flocks, taken in this order: one on
// ".<stem>.removed.json.mvlock" beside the store and then one on ".<stem>.removed.json.mvwrite"
// (util/lock_file.h), both named after the journal so that stores sharing a journal share them:
// the journal itself is replaced by a rename at every write, so a lock on it would be a lock on
// a file the next writer no longer sees; the lock files are never renamed over. Either name may
// hold an entry that cannot be locked (a link, a folder, another user's file): the other lock
// then guards the write alone. Only the journal's writers take them, and each for one write, so
// that nothing held across a job or a scan ever waits for itself. A writer that gets neither
// lock writes nothing but a journal that asks for a rescan.
//
// The first lock file also holds the mark of the last write (8 bytes): a writer that finds its
// own mark there knows that nobody who took that lock wrote the journal since. A lock file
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
inline constexpr std::string_view kJournalWriteLockSuffix = "mvwrite";

// The lock file with `suffix` of the journal of the store at `store_path`, NUL-terminated just
// past the view (free it with free_c_text). Errors: OutOfMemory.
Result<std::string_view> journal_lock_path(Allocator* alloc, std::string_view store_path,
                                           std::string_view suffix = kJournalLockSuffix);

// The lock file at `path` (NUL-terminated), as open_lock_file opens it; invalid when there is
// none to lock.
UniqueFd open_journal_lock(const char* path);

// Holds the exclusive locks of a journal's two open lock files from construction to
// destruction. A copy that is killed while holding them gives them up with its descriptors.
class JournalLock {
 public:
  // Waits for the lock of `fd` (the mark's), then for that of `write_fd`; each is skipped when
  // its descriptor is invalid or flock fails. Whether the first file takes a mark is decided
  // once its lock is held.
  JournalLock(int fd, int write_fd);
  ~JournalLock();
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  // At least one of the two locks is held: the write is guarded.
  bool held() const { return held_ || write_held_; }
  // The mark the last writer left; 0 when there is none (or the first lock is not held, or its
  // file takes no mark).
  uint64_t last_mark() const;
  // Leaves a fresh mark (never 0) and answers it; 0 when it cannot be written, which makes
  // every writer, this one included, read the journal back next time.
  uint64_t leave_mark();

 private:
  int fd_;
  int write_fd_;
  bool held_ = false;
  bool write_held_ = false;
  bool writable_ = false;
};

#ifdef MORVAST_TEST_HOOKS
// Called with the journal's path when a writer has looked at the journal and is about to
// replace or remove it (null: none). Only between writes.
void test_set_journal_look_hook(void (*hook)(const char* journal));
void after_journal_look(const char* journal);
#else
inline void after_journal_look(const char*) {}
#endif

}  // namespace mv
