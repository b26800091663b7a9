/*
 * Opens a path of any length by walking it in pieces that each fit one call. Every piece is opened
 * relative to the descriptor of the one before, and only the last gets the caller's flags.
 */
#include "util/deep_path.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "util/unique_fd.h"

namespace mv {
namespace {

int open_piece(DeepOpenAt open_at, int dir_fd, std::string_view piece, int flags) {
  // The caller keeps `piece` within kMaxCallPathBytes; the extra byte holds the NUL.
  char text[kMaxCallPathBytes + 1];
  std::memcpy(text, piece.data(), piece.size());
  text[piece.size()] = '\0';
  int fd;
  do {
    fd = open_at(dir_fd, text, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int open_deep_path(std::string_view path, int flags, DeepOpenAt open_at) {
  if (open_at == nullptr)
    open_at = [](int at, const char* name, int f) { return ::openat(at, name, f); };
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd folder;
  int at = AT_FDCWD;
  while (path.size() > kMaxCallPathBytes) {
    // The longest run of whole names that one call takes; "/" alone for an absolute path whose
    // first name is already too long.
    const size_t cut = path.rfind('/', kMaxCallPathBytes);
    if (cut == std::string_view::npos || (cut == 0 && path.front() != '/')) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string_view piece = cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
    // O_PATH needs no read permission on the folder itself, so folders that may only be searched
    // can still be crossed.
    const int next = open_piece(open_at, at, piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return -1;
    folder.reset(next);
    at = next;
    path.remove_prefix(cut + 1);
  }
  // Nothing remains when the cut fell on a final slash, as in a 4096-byte path ending in '/'; "."
  // then opens the folder just reached.
  return open_piece(open_at, at, path.empty() ? std::string_view(".") : path, flags | O_CLOEXEC);
}

}  // namespace mv
