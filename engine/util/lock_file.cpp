#include "util/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mv {
namespace {

constexpr off_t kMarkBytes = 8;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1 && st.st_size <= kMarkBytes;
}

UniqueFd open_lock_file(const char* path) {
  UniqueFd created(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created.valid() || errno != EEXIST) return created;
  // Read-only and non-blocking: opening a FIFO or a device placed here must neither wait nor
  // act on it.
  UniqueFd found(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!found.valid() || ::fstat(found.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (!has_lock_file_shape(st)) return found;
  // The one found is ours: open it for its mark, but only if the name still holds that file.
  UniqueFd writable(::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (writable.valid() && ::fstat(writable.get(), &now) == 0 && same_file(st, now) &&
      has_lock_file_shape(now)) {
    return writable;
  }
  return found;
}

bool may_write_lock_file(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  struct stat st {};
  return flags != -1 && (flags & O_ACCMODE) == O_RDWR && ::fstat(fd, &st) == 0 &&
         has_lock_file_shape(st);
}

}  // namespace mv
