#include "util/lock_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "util/paths.h"

namespace mv {
namespace {

constexpr off_t kMarkBytes = 8;
// A name that keeps changing under the take (copies making it afresh at once) is taken again
// at most this often without a wait.
constexpr int kRetakes = 16;
// Tries of a lock another holds: from 1 ms, doubled up to this pause.
constexpr std::chrono::milliseconds kLongestPause{16};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The program's shape but for the count of links.
bool shaped_but_for_links(const struct stat& st) {
  const mode_t mode = st.st_mode & 07777;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (mode == kLockFileMode || mode == 0600) && st.st_size <= kMarkBytes;
}

// A new lock file at `path`, of kLockFileMode whatever the umask; invalid when the name is
// taken (EEXIST) or nothing can be made there.
UniqueFd create_lock_file(const char* path) {
  UniqueFd created(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
  if (created.valid()) (void)::fchmod(created.get(), kLockFileMode);  // 0600 is still ours
  return created;
}

// Gives the name `path` a lock file of its own in place of `found`, which has other names: a
// new file, renamed over the name only while the name still holds `found`. Its other names keep
// the old file as it is. False when it could not be done.
bool make_afresh(const char* path, const struct stat& found) {
  std::string temporary;
  try {
    ((temporary = path) += kFreshLockMarker) += random_name_tail();
  } catch (const std::bad_alloc&) {
    return false;
  }
  const UniqueFd fresh = create_lock_file(temporary.c_str());
  if (!fresh.valid()) return false;
  struct stat now {};
  if (::lstat(path, &now) != 0 || !same_file(now, found) ||
      ::rename(temporary.c_str(), path) != 0) {
    (void)::unlink(temporary.c_str());  // ours, and empty: nothing to keep
    return false;
  }
  return true;
}

// Every lock file this process holds a lock on, by file: the thread that took it, how many
// holds it has, and a descriptor of the flocked open file, which keeps the lock until the last
// hold goes whichever of the holders' descriptors closes first.
struct HeldInode {
  EntryIdentity entry;
  std::thread::id owner;
  unsigned holds = 0;
  UniqueFd locked;
};

std::mutex g_held_mutex;
// Never freed: a thread may let go of a lock while the process exits.
std::vector<HeldInode>& held_inodes() {
  static auto* held = new std::vector<HeldInode>();
  return *held;
}

// A child of fork shares its parent's locks through the inherited descriptors but is another
// holder: it starts with no table, and with the table's mutex free.
void lock_table_before_fork() { g_held_mutex.lock(); }
void unlock_table_after_fork() { g_held_mutex.unlock(); }
void forget_table_in_child() {
  // Closed, never unlocked: the parent's locks are the parent's.
  held_inodes().clear();
  g_held_mutex.unlock();
}
[[maybe_unused]] const int g_fork_handlers =
    ::pthread_atfork(lock_table_before_fork, unlock_table_after_fork, forget_table_in_child);

enum class Attempt { held, busy, failed };

Attempt try_hold(int fd, const EntryIdentity& entry) {
  const std::lock_guard<std::mutex> hold(g_held_mutex);
  std::vector<HeldInode>& held = held_inodes();
  const auto found =
      std::find_if(held.begin(), held.end(), [&](const HeldInode& h) { return h.entry == entry; });
  if (found != held.end()) {
    if (found->owner != std::this_thread::get_id()) return Attempt::busy;
    ++found->holds;
    return Attempt::held;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? Attempt::busy : Attempt::failed;
  UniqueFd locked(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (locked.valid()) {
    try {
      held.push_back(HeldInode{entry, std::this_thread::get_id(), 1, std::move(locked)});
      return Attempt::held;
    } catch (const std::bad_alloc&) {
    }
  }
  (void)::flock(fd, LOCK_UN);
  return Attempt::failed;
}

void let_go(const EntryIdentity& entry) {
  const std::lock_guard<std::mutex> hold(g_held_mutex);
  std::vector<HeldInode>& held = held_inodes();
  const auto found =
      std::find_if(held.begin(), held.end(), [&](const HeldInode& h) { return h.entry == entry; });
  if (found == held.end() || --found->holds != 0) return;
  (void)::flock(found->locked.get(), LOCK_UN);  // closing would release it too
  held.erase(found);
}

bool other_users_entry(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && st.st_uid != ::geteuid();
}

}  // namespace

std::string lock_file_path(std::string_view guarded, std::string_view suffix) {
  const size_t slash = guarded.rfind('/');
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view() : guarded.substr(0, slash + 1);
  const std::string_view name =
      slash == std::string_view::npos ? guarded : guarded.substr(slash + 1);
  std::string path;
  path.reserve(folder.size() + name.size() + suffix.size() + 2);
  path.append(folder).append(".").append(name).append(".").append(suffix);
  return path;
}

bool has_lock_file_shape(const struct stat& st) {
  return shaped_but_for_links(st) && st.st_nlink == 1;
}

OpenedLockFile open_lock_file(const char* path) {
  // Made afresh at most this often: another copy may be making it afresh at the same time.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd created = create_lock_file(path);
    if (created.valid()) return {std::move(created)};
    if (errno != EEXIST) return {};
    // Read-only and non-blocking: opening a FIFO or a device placed here must neither wait nor
    // act on it.
    UniqueFd found(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!found.valid()) {
      const int error = errno;
      if (error == ENOENT) continue;  // removed between the two opens
      return {UniqueFd(), (error == EACCES || error == EPERM) && other_users_entry(path)};
    }
    struct stat st {};
    if (::fstat(found.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Linked to another lock file, it would be locked twice by one copy, which would wait for
    // itself; linked to a user's empty file, it would lock that file.
    if (st.st_nlink > 1 && shaped_but_for_links(st) && make_afresh(path, st)) continue;
    if (!has_lock_file_shape(st)) return {std::move(found)};
    // The one found is ours: open it for its mark, but only if the name still holds that file.
    UniqueFd writable(::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (writable.valid() && ::fstat(writable.get(), &now) == 0 && same_file(st, now) &&
        has_lock_file_shape(now)) {
      return {std::move(writable)};
    }
    return {std::move(found)};
  }
  return {};
}

bool may_write_lock_file(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  return flags != -1 && (flags & O_ACCMODE) == O_RDWR && ::fstat(fd, &st) == 0 &&
         has_lock_file_shape(st);
}

HeldLockFile::HeldLockFile(HeldLockFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      entry_(other.entry_),
      taken_(std::exchange(other.taken_, LockTaken::unavailable)) {}

HeldLockFile& HeldLockFile::operator=(HeldLockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    entry_ = other.entry_;
    taken_ = std::exchange(other.taken_, LockTaken::unavailable);
  }
  return *this;
}

void HeldLockFile::release() {
  if (taken_ == LockTaken::held) let_go(entry_);
  taken_ = LockTaken::unavailable;
  fd_.reset();
}

HeldLockFile take_lock_file(const char* path,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  HeldLockFile hold;
  if (path == nullptr) return hold;
  std::chrono::milliseconds pause{1};
  int retakes = 0;
  OpenedLockFile opened;
  EntryIdentity entry;
  for (;;) {
    // Kept open while it is waited for: opened anew only when the name holds another file.
    if (!opened.fd.valid() || entry_at(path) != entry) {
      opened = open_lock_file(path);
      struct stat st {};
      if (!opened.fd.valid() || ::fstat(opened.fd.get(), &st) != 0) {
        hold.taken_ = opened.other_users ? LockTaken::other_users : LockTaken::unavailable;
        return hold;
      }
      entry = identity_of(st);
    }
    const Attempt attempt = try_hold(opened.fd.get(), entry);
    if (attempt == Attempt::failed) return hold;
    const auto now = std::chrono::steady_clock::now();
    if (attempt == Attempt::held) {
      if (entry_at(path) == entry) {
        hold.fd_ = std::move(opened.fd);
        hold.entry_ = entry;
        hold.taken_ = LockTaken::held;
        return hold;
      }
      let_go(entry);
      opened.fd.reset();
      // Copies that keep making it afresh count as another holder.
      if (++retakes <= kRetakes && !(deadline && now >= *deadline)) continue;
    } else if (deadline && now < *deadline) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, *deadline - now));
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    hold.taken_ = LockTaken::elsewhere;
    return hold;
  }
}

LockFileLook look_at_lock_file(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return {errno == ENOENT, false};
  if (!S_ISREG(st.st_mode)) return {};
  const UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return {true, false};
  return {false, (errno == EACCES || errno == EPERM) && st.st_uid != ::geteuid()};
}

}  // namespace mv
