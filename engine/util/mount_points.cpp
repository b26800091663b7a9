#include "util/mount_points.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "util/file_util.h"
#include "util/paths.h"

namespace mv {
namespace {

constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
// Thousands of mounts (containers) stay far below this.
constexpr uint64_t kMountInfoLimitBytes = 16u << 20;
constexpr size_t kMountPointField = 4;

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, tab, newline or backslash of a path as '\' and three octal digits.
std::string decode_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

#ifdef MORVAST_TEST_HOOKS
void (*g_after_mountinfo_read)() = nullptr;
#endif

}  // namespace

#ifdef MORVAST_TEST_HOOKS
void test_set_after_mountinfo_read(void (*hook)()) { g_after_mountinfo_read = hook; }
#endif

std::vector<std::string> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    const size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    for (size_t field = 0; !line.empty(); ++field) {
      const size_t cut = std::min(line.find(' '), line.size());
      if (field == kMountPointField) {
        out.push_back(decode_field(line.substr(0, cut)));
        break;
      }
      line.remove_prefix(std::min(cut + 1, line.size()));
    }
  }
  return out;
}

namespace {

// The kernel has flagged a change to the mounts since the last poll (and the poll clears the
// flag). Errors count as a change, so that the list is read again.
bool change_flagged(int fd) {
  struct pollfd watch = {fd, POLLPRI, 0};
  int ready;
  do ready = ::poll(&watch, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready != 0 && (ready < 0 || (watch.revents & (POLLERR | POLLPRI)) != 0);
}

// The whole mountinfo text from its start, or none.
std::optional<std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<size_t>(got) > kMountInfoLimitBytes) return std::nullopt;
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
#ifdef MORVAST_TEST_HOOKS
  if (g_after_mountinfo_read) g_after_mountinfo_read();
#endif
  return text;
}

// Mounts changing without pause would keep a reader re-reading for ever.
constexpr int kReadsPerRefresh = 4;

}  // namespace

void CurrentMounts::refresh() {
  // The kernel flags the open file once per change of the namespace's mounts; the poll
  // clears the flag, and the read below starts after it, so no change is missed.
  if (file_.valid() && !stale_ && !change_flagged(file_.get())) return;
  stale_ = false;
  mounts_.reset();
  if (!file_.valid()) file_.reset(::open(kMountInfoPath, O_RDONLY | O_CLOEXEC));
  if (!file_.valid()) return;
  for (int reads = 1;; ++reads) {
    const std::optional<std::string> text = read_all(file_.get());
    if (!text) return file_.reset();
    // A change flagged while the text was read may be missing from it.
    if (!change_flagged(file_.get())) {
      std::vector<std::string> mounts = parse_mount_points(*text);
      // An empty list is no list: every process sees at least its root.
      if (!mounts.empty()) mounts_ = std::move(mounts);
      return;
    }
    if (reads == kReadsPerRefresh) {
      // Still changing: this list may miss a volume, so the folder cannot be shown to hold
      // none, and the next question reads again.
      stale_ = true;
      return;
    }
  }
}

std::vector<std::string> read_mount_points() {
  Result<std::string_view> text = read_file_limited(heap(), kMountInfoPath, kMountInfoLimitBytes);
  if (!text) return {};
  std::vector<std::string> mounts;
  try {
    mounts = parse_mount_points(*text);
  } catch (...) {
    free_bytes(heap(), *text);
    throw;
  }
  free_bytes(heap(), *text);
  return mounts;
}

bool CurrentMounts::at_or_below(std::string_view folder) {
  refresh();
  if (!mounts_) return true;
  return std::any_of(mounts_->begin(), mounts_->end(),
                     [&](const std::string& mount) { return path_is_under(mount, folder); });
}

}  // namespace mv
