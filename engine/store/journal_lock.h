// Serialises the writes of one store's removed-path journal among every copy of the program
// that has the store open. Each write holds two exclusive flocks, taken in this order: one on
// ".<stem>.removed.json.mvlock" beside the store and then one on ".<stem>.removed.json.mvwrite"
// (util/lock_file.h), both named after the journal so that stores sharing a journal share them:
// the journal itself is replaced by a rename at every write, so a lock on it would be a lock on
// a file the next writer no longer sees; a lock file is renamed over only to part it from a file
// linked to it (util/lock_file.h). Either name may hold an entry that cannot be locked (a link,
// a folder, another user's file), or one that another user's process holds: the other lock
// then guards the write alone. Only the journal's writers take them, and each for one write,
// waiting at most kJournalLockWait, so that nothing ever waits for itself or for long. A writer
// that gets neither lock writes nothing but a journal that asks for a rescan.
//
// The first lock file also holds the mark of the last write (8 bytes): a writer that finds its
// own mark there knows that nobody who took that lock wrote the journal since. A lock file
// that is not of the program's own shape is only locked, never written: every writer then reads
// the journal back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/arena.h"
#include "util/lock_file.h"
#include "util/result.h"

namespace mv {

inline constexpr std::string_view kJournalLockSuffix = "mvlock";
inline constexpr std::string_view kJournalWriteLockSuffix = "mvwrite";

// The lock file with `suffix` of the journal of the store at `store_path`, NUL-terminated just
// past the view (free it with free_c_text). Errors: OutOfMemory.
Result<std::string_view> journal_lock_path(Allocator* alloc, std::string_view store_path,
                                           std::string_view suffix = kJournalLockSuffix);

// How long a writer waits for the journal's locks, both together, before it gives up and
// writes a journal that asks for a rescan.
inline constexpr std::chrono::seconds kJournalLockWait = kLockFileWait;

// Holds the exclusive locks of a journal's two lock files from construction to destruction
// (take_lock_file: a file this process holds already is never flocked again, and a name made
// afresh meanwhile is taken again).
class JournalLock {
 public:
  // Waits for the lock of the file at `path` (the mark's), then for that of `write_path`, until
  // kJournalLockWait has passed since the start, or not at all without `wait`; each is skipped
  // when it cannot be had (a null path among them). Whether the first file takes a mark is
  // decided once its lock is held.
  explicit JournalLock(const char* path, const char* write_path, bool wait = true);
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;

  // At least one of the two locks is held: the write is guarded.
  bool held() const { return lock_.held() || write_lock_.held(); }
  // Another held one of the two past the wait.
  bool held_elsewhere() const {
    return lock_.taken() == LockTaken::elsewhere || write_lock_.taken() == LockTaken::elsewhere;
  }
  // The first of the two lock files that is another user's file this user may not open; null
  // when none is.
  const char* other_users_file() const;
  // The mark the last writer left; 0 when there is none (or the first lock is not held, or its
  // file takes no mark).
  uint64_t last_mark() const;
  // Leaves a fresh mark (never 0) and answers it; 0 when it cannot be written, which makes
  // every writer, this one included, read the journal back next time.
  uint64_t leave_mark();

 private:
  const char* path_;
  const char* write_path_;
  HeldLockFile lock_;
  HeldLockFile write_lock_;
  bool writable_ = false;
};

// A lock file of the journal of the store at `store_path` that keeps every write of it from
// being guarded: neither lock file could be had, and this one is another user's file that this
// user may not open; none otherwise, or when the paths cannot be built. Looked at without
// creating anything. Throws bad_alloc.
std::optional<std::string> journal_lock_of_other_user(std::string_view store_path);

#ifdef MORVAST_TEST_HOOKS
// Replaces kJournalLockWait (zero: back to it). Only between writes.
void test_set_journal_lock_wait(std::chrono::milliseconds wait);
// Called with the journal's path when a writer has looked at the journal and is about to
// replace or remove it (null: none). Only between writes.
void test_set_journal_look_hook(void (*hook)(const char* journal));
void after_journal_look(const char* journal);
#else
inline void after_journal_look(const char*) {}
#endif

}  // namespace mv
