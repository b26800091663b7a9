// Lock files of the program's own. Each is named after the file it guards, in the form of the
// temporaries, "<folder>/.<name>.<suffix>", so that no user would choose the name; and an
// entry found at that name is only ever written into when it has the shape of one this program
// made, so that a user's file, a hard link or a device there is never damaged.
//
// A lock is only ever taken through take_lock_file, which keeps every lock of the process in one
// table: two lock files may come to be one file (a tool that hard-links identical files links
// the empty lock files together), and a second flock of a file this process holds would wait
// for itself.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/entry_identity.h"
#include "util/unique_fd.h"

namespace mv {

// The lock file of `guarded` with `suffix`: its folder, '/', '.', its file name, '.', `suffix`.
// Throws std::bad_alloc.
std::string lock_file_path(std::string_view guarded, std::string_view suffix);

// The mode of a lock file this program makes: anyone may open it to lock it, since a lock file
// holds at most the program's mark, and a copy run as another user (root, say) must not leave
// one the user cannot lock.
inline constexpr mode_t kLockFileMode = 0644;

// A lock file made afresh is made under its name, this marker and random_name_tail (util/paths.h),
// and then renamed to its name.
inline constexpr std::string_view kFreshLockMarker = "~";

// How long a lock held by another process is waited for before the work gives up: any user may
// open a lock file to hold its lock, and a copy of the program holds one only for one write.
inline constexpr std::chrono::seconds kLockFileWait{10};

// What open_lock_file found at a lock file's name.
struct OpenedLockFile {
  UniqueFd fd;  // invalid when there is nothing to lock
  // Invalid because the name holds another user's file that this user may not open.
  bool other_users = false;
};

// A descriptor to flock the lock file at `path` (NUL-terminated) with. A missing file is
// created, kLockFileMode whatever the umask, and opened for writing. One of the program's shape
// but for its links (a hard link was made to it) is made afresh: a new lock file is renamed over
// the name, and its other names keep the old file. An existing one is opened for writing only
// when it has_lock_file_shape, else read-only: it can still be locked, never written. Invalid
// when none can be had (a missing or read-only folder, an entry that is not a regular file,
// another user's file this user may not read).
OpenedLockFile open_lock_file(const char* path);

// The shape of a lock file this program made: a regular file of this user's, mode 0644 (or the
// older 0600), with one link and at most the 8 bytes of a mark.
bool has_lock_file_shape(const struct stat& st);

// Whether the lock file open as `fd` may take a mark: open for writing and, looked at now, of
// the shape above (a link made to it since it was opened makes it someone else's file too).
bool may_write_lock_file(int fd);

// How a take of a lock file ended.
enum class LockTaken : uint8_t {
  held,
  elsewhere,    // another holder kept it past the wait (or at once, without one)
  unavailable,  // nothing that can be locked is at the name
  other_users,  // the name holds another user's file that this user may not open
};

// An exclusive lock on a lock file, from take_lock_file until release() or destruction. A copy
// that is killed while holding it gives it up with its descriptors.
class HeldLockFile {
 public:
  HeldLockFile() = default;
  ~HeldLockFile() { release(); }
  HeldLockFile(HeldLockFile&& other) noexcept;
  HeldLockFile& operator=(HeldLockFile&& other) noexcept;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;

  bool held() const { return taken_ == LockTaken::held; }
  LockTaken taken() const { return taken_; }
  // The lock file's descriptor while held (for its mark), else -1.
  int fd() const { return held() ? fd_.get() : -1; }
  void release();

 private:
  friend HeldLockFile take_lock_file(const char*,
                                     std::optional<std::chrono::steady_clock::time_point>);
  UniqueFd fd_;
  EntryIdentity entry_;
  LockTaken taken_ = LockTaken::unavailable;
};

// Takes the exclusive lock of the lock file at `path` (NUL-terminated; null: unavailable),
// opened as open_lock_file opens it. While another holds it, it is tried again until
// `deadline`, or never without one. A file this process holds a lock on already is never
// flocked again: the same thread takes it as held (it holds it); another thread waits as for
// another holder. Once locked, the name must still hold the file locked, else the lock goes and
// the name is taken again: another copy may have made the file afresh, and a lock on a file no
// name leads to keeps nobody out.
HeldLockFile take_lock_file(const char* path,
                            std::optional<std::chrono::steady_clock::time_point> deadline = {});

// Whether nothing at `path`, or a regular file this user may open, could serve as a lock file,
// looked at without creating anything; and whether what is there is another user's file this
// user may not open.
struct LockFileLook {
  bool usable = false;
  bool other_users = false;
};
LockFileLook look_at_lock_file(const char* path);

}  // namespace mv
