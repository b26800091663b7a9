#include "commands/file_transfers.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "commands/folder_chain.h"
#include "commands/os_error.h"
#include "shell/engine_bridge.h"
#include "util/mount_points.h"
#include "util/paths.h"
#include "util/read_lease.h"
#include "util/removal.h"
#include "util/unique_fd.h"

namespace mv::commands {
namespace {

using webview::failure;
using webview::TextResult;

// A message when a step failed; nothing when it went through.
using Failure = std::optional<std::string>;

constexpr size_t kCopyChunk = size_t{1} << 30;
constexpr size_t kFallbackBuffer = size_t{1} << 20;
// How many times over a copy may write the entries of the folders it reads, and how many
// entries it may write beyond that: many links to one shared folder, as packages of one tree
// have, are no multiple of the few distinct entries of a small tree.
constexpr size_t kRepeatFactor = 8;
constexpr size_t kRepeatAllowance = 10'000;

#ifdef MORVAST_TEST_HOOKS
TransferTestHooks g_hooks;
#endif

void run_after_check_hook([[maybe_unused]] const std::string& destination) {
#ifdef MORVAST_TEST_HOOKS
  if (g_hooks.after_check) g_hooks.after_check(destination);
#endif
}

int injected_removal_error([[maybe_unused]] const std::string& source) {
#ifdef MORVAST_TEST_HOOKS
  if (g_hooks.removal_error) return g_hooks.removal_error(source);
#endif
  return 0;
}

void run_lease_held_hook([[maybe_unused]] const std::string& path) {
#ifdef MORVAST_TEST_HOOKS
  if (g_hooks.lease_held) g_hooks.lease_held(path);
#endif
}

void run_before_unlink_hook([[maybe_unused]] const std::string& path) {
#ifdef MORVAST_TEST_HOOKS
  if (g_hooks.before_unlink) g_hooks.before_unlink(path);
#endif
}

ssize_t copy_range(int in, off_t* in_at, int out, off_t* out_at, size_t length) {
#ifdef MORVAST_TEST_HOOKS
  if (g_hooks.copy_range) return g_hooks.copy_range(in, in_at, out, out_at, length);
#endif
  return copy_file_range(in, in_at, out, out_at, length, 0);
}

// Copies keep what they preserve apart: a plain copy makes new items as any new file would
// be, a move's fall-back must leave them as the source was, since the source goes.
enum class CopyMode { Copy, Move };

InodeId inode_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// What a move checks before it removes an entry it copied: an entry written to, grown, cut,
// replaced or given another name since the copy read it has another stamp.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return {st.st_dev,         st.st_ino,          st.st_size,         st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// An entry's own status (a link not followed, nothing mounted on demand), and whether it is
// the root of a mount.
struct EntryStatus {
  struct stat st {};
  bool mount_root = false;
};

int entry_status(int folder, const char* name, EntryStatus& out) {
  struct statx sx;
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) {
    return errno;
  }
  out = EntryStatus{};
  out.st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.st.st_ino = sx.stx_ino;
  out.st.st_mode = sx.stx_mode;
  out.st.st_nlink = sx.stx_nlink;
  out.st.st_size = static_cast<off_t>(sx.stx_size);
  out.st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  out.st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  out.mount_root = is_mount_root(sx);
  return 0;
}

bool is_mount_root(const std::string& path) {
  EntryStatus own;
  return entry_status(AT_FDCWD, path.c_str(), own) == 0 && own.mount_root;
}

// What a move copied of its source, so that the removal takes exactly that: the stamp of
// every file and link of the source's own tree (what its links lead to is no part of it), the
// identity of every folder, and how many entries there were.
struct CopiedSource {
  Stamp top;
  bool top_is_folder = false;
  std::map<InodeId, Stamp> entries;
  std::set<InodeId> folders;
  // Files something had open for writing while they were copied: they stay.
  std::set<InodeId> busy;
  size_t items = 0;
  // Another file system lies inside: the removal must not start.
  bool holds_mount = false;
};

// The folders a copy must never enter: those above its source and its destination, and those
// it made ("fixed"); those it is inside now. Links may lead to one folder by many ways, and
// followed every time, they can double the copy at every level: the entries copied may be a
// few times those of the distinct folders read, and some thousands more, which a release
// tree's links to its own folders (lib64 -> lib, current -> v2) stay well within.
struct CopyGuard {
  std::set<InodeId> fixed;
  std::set<InodeId> inside;
  std::set<InodeId> entered;
  size_t distinct_entries = 0;
  size_t copied_entries = 0;

  bool forbidden(InodeId id) const { return fixed.contains(id) || inside.contains(id); }

  // Counts the `entries` of the folder `id` about to be copied; false when it is one already
  // entered and copying it again goes beyond the bound.
  bool may_enter(InodeId id, size_t entries) {
    copied_entries += entries;
    if (entered.insert(id).second) {
      distinct_entries += entries;
      return true;
    }
    return copied_entries <= kRepeatFactor * distinct_entries + kRepeatAllowance;
  }

  // `folder` (canonical) and every folder above it up to "/".
  void add_with_ancestors(std::string folder) {
    while (true) {
      struct stat st;
      if (stat(folder.c_str(), &st) == 0) fixed.insert(inode_of(st));
      if (folder == "/") return;
      size_t cut = folder.rfind('/');
      if (cut == std::string::npos) return;
      folder.resize(cut == 0 ? 1 : cut);
    }
  }
};

// An entry's path for a message, joined only when a message needs it: the path of the walk's
// top, then the names of the chain's folders and `leaf`.
struct EntryPath {
  const std::string& top;
  const FolderChain* chain = nullptr;
  std::string_view leaf = {};

  std::string text() const { return chain ? chain->path_of(top, leaf) : top; }
};

std::string canonical(const std::string& path, int& error) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    error = errno;
    return {};
  }
  error = 0;
  return resolved.get();
}

// The folder that holds `path` and the name it has there; the parent of a name without a '/'
// is the working folder, and "/" is its own parent.
struct Placement {
  std::string parent;
  std::string name;
};

Placement placement_of(const std::string& path) {
  std::string_view trimmed = trim_trailing_slashes(path);
  if (trimmed == "/") return {"/", ""};
  size_t cut = trimmed.rfind('/');
  if (cut == std::string_view::npos) return {".", std::string(trimmed)};
  return {std::string(cut == 0 ? "/" : trimmed.substr(0, cut)), std::string(trimmed.substr(cut + 1))};
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Failure os_failure(int error) { return os_error_text(error); }

// mkdir -p: the folder, after its missing parents; a folder already there, or a link to one,
// is success. Answers 0 or the error number.
int create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  if (mkdir(path.c_str(), mode) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    Placement place = placement_of(path);
    if (place.parent != path && place.parent != ".") {
      error = create_dir_all(place.parent, mode);
      if (error == 0) error = mkdir(path.c_str(), mode) == 0 ? 0 : errno;
      if (error == 0) return 0;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return error;
}

// A listing of the open folder `folder` on a descriptor of its own, so that `folder` stays
// usable for the *at calls; errno tells why when it holds nothing. Opened anew rather than
// duplicated: a duplicate would share the read position of every earlier listing.
UniqueDir listing_of(int folder) {
  UniqueFd own(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) return UniqueDir();
  UniqueDir listing(fdopendir(own.get()));
  if (listing.get()) own.release();
  return listing;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The names in the open folder `folder` but "." and "..", in the system's order, read whole so
// that no listing stays open while the walk goes deeper. Answers 0 or the error number.
int read_names(int folder, std::vector<std::string>& names) {
  UniqueDir listing = listing_of(folder);
  if (!listing.get()) return errno;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) return errno;
    if (!is_dot_or_dot_dot(entry->d_name)) names.emplace_back(entry->d_name);
  }
}

// Copies ranges of `in` to the same places of `out`: copy_file_range, or pread and pwrite where
// the kernel cannot copy between these two files.
class RangeCopier {
 public:
  RangeCopier(int in, int out) : in_(in), out_(out) {}

  // [from, to) of `in`, or from `from` to its end when `to` is negative; stops early where `in`
  // ends sooner. Answers 0 or the error number.
  int copy(off_t from, off_t to) {
    // Some file systems end a kernel copy before the file does: only the file's size tells
    // its end, and what is left goes through the buffer.
    auto ended_early = [this](off_t pos) {
      struct stat st;
      return fstat(in_, &st) == 0 && st.st_size > pos;
    };
    off_t pos = from;
    while (to < 0 || pos < to) {
      const size_t want = to < 0 ? kCopyChunk : std::min(kCopyChunk, static_cast<size_t>(to - pos));
      ssize_t n;
      if (kernel_) {
        off_t in_at = pos, out_at = pos;
        n = copy_range(in_, &in_at, out_, &out_at, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !kernel_worked_ && unsupported(errno)) {
          kernel_ = false;
          continue;
        }
        if (n > 0) kernel_worked_ = true;
      } else {
        n = copy_through_buffer(pos, std::min(want, kFallbackBuffer));
        if (n < 0 && errno == EINTR) continue;
      }
      if (n < 0) return errno;
      if (n == 0) {
        if (!ended_early(pos)) return 0;
        if (!kernel_) return EIO;
        kernel_ = false;
        continue;
      }
      pos += n;
    }
    return 0;
  }

 private:
  static bool unsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF;
  }

  // Up to `want` bytes at `pos`; answers how many, 0 at the end of `in`, or -1 with errno.
  ssize_t copy_through_buffer(off_t pos, size_t want) {
    if (!buffer_) buffer_.reset(new char[kFallbackBuffer]);
    const ssize_t n = pread(in_, buffer_.get(), want, pos);
    if (n <= 0) return n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          pwrite(out_, buffer_.get() + done, static_cast<size_t>(n - done), pos + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += w;
    }
    return n;
  }

  int in_, out_;
  bool kernel_ = true;
  bool kernel_worked_ = false;
  std::unique_ptr<char[]> buffer_;
};

// The data of `in` written to the empty `out` at the same places; its holes stay holes, so a
// sparse file takes no more room in the copy than in the source.
int copy_contents(int in, int out) {
  RangeCopier copier(in, out);
  off_t pos = 0;
  while (true) {
    const off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) {
        // Where holes cannot be found, everything from here on is copied.
        return copier.copy(pos, -1);
      }
      // No data from `pos` to the end, so the rest is a hole given as length, not written;
      // unless the file grew since, and its new data would become zeros.
      struct stat in_st, out_st;
      if (fstat(in, &in_st) != 0 || fstat(out, &out_st) != 0) return errno;
      if (lseek(in, pos, SEEK_DATA) >= 0) continue;
      if (out_st.st_size < in_st.st_size && ftruncate(out, in_st.st_size) != 0) return errno;
      return 0;
    }
    const off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return copier.copy(data, -1);
    if (int error = copier.copy(data, hole)) return error;
    pos = hole;
  }
}

// The kind of pseudo file system the open file `fd` lies on, or null. Their files give sizes
// they do not hold, and some are readable without end.
const char* pseudo_file_system(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return nullptr;
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC: return "proc";
    case SYSFS_MAGIC: return "sysfs";
    case DEBUGFS_MAGIC: return "debugfs";
    case TRACEFS_MAGIC: return "tracefs";
    case SECURITYFS_MAGIC: return "securityfs";
    default: return nullptr;
  }
}

// The source's permission bits on the new item `fd`, but set-user-ID and set-group-ID only
// where the new item has the source's owner and group: a copy owned by someone else must not
// become a program that runs as them. Answers 0 or the error number.
int give_bits(int fd, const struct stat& source) {
  struct stat made;
  if (fstat(fd, &made) != 0) return errno;
  mode_t bits = source.st_mode & 07777;
  if (made.st_uid != source.st_uid) bits &= ~mode_t{S_ISUID};
  if (made.st_gid != source.st_gid) bits &= ~mode_t{S_ISGID};
  return fchmod(fd, bits) == 0 ? 0 : errno;
}

// The process's file-creation mask, read where the kernel shows it: umask() can only be read by
// setting it, which would leave other threads creating files with a wrong mask meanwhile.
mode_t creation_mask() {
  UniqueFd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t n = status.valid() ? read(status.get(), text, sizeof text - 1) : -1;
  if (n > 0) {
    text[n] = '\0';
    unsigned mask = 0;
    const char* field = strstr(text, "\nUmask:");
    if (field && sscanf(field, "\nUmask: %o", &mask) == 1) return static_cast<mode_t>(mask) & 0777;
  }
  // Without /proc the mask cannot be read safely: keep copies private rather than guess.
  return 077;
}

// A plain copy of a folder, once filled, gets the source's bits less the set-id bits, within the
// creation mask, as any new folder would; and so keeps the set-group-ID bit a new folder takes
// from a set-group-ID folder it is made in.
int give_copy_bits(int fd, const struct stat& source, mode_t mask) {
  struct stat made;
  if (fstat(fd, &made) != 0) return errno;
  const mode_t bits = (source.st_mode & 07777 & ~mode_t{S_ISUID | S_ISGID} & ~mask) |
                      (made.st_mode & S_ISGID);
  return fchmod(fd, bits) == 0 ? 0 : errno;
}

// Where a file system keeps no such bits (vfat), a folder stays as it was made, private: no
// reason to fail a pair whose whole tree is copied.
int unless_bits_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP ? 0 : error;
}

int give_times(int fd, const struct stat& source) {
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  return futimens(fd, times) == 0 ? 0 : errno;
}

// What a copy read of a file: its status, taken before its first byte, and, for a move,
// whether something had it open for writing before or while it was read.
struct FileRead {
  struct stat st {};
  bool busy = false;
};

// Copies the file `name` of the folder `src_dir` (a link followed when `follow`; `found` is its
// status so taken) to `dst_name` in `dst_dir`, which must not exist yet. `read` learns what was
// read.
Failure copy_file_at(int src_dir, const char* name, bool follow, const struct stat& found,
                     int dst_dir, const char* dst_name, const EntryPath& src_path,
                     const EntryPath& dst_path, CopyMode mode, FileRead& read) {
  // A pipe or a device is never opened for reading: that could wait for ever.
  if (!S_ISREG(found.st_mode)) return std::string(kNotRegularText);
  UniqueFd in(openat(src_dir, name,
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!in.valid()) return os_failure(errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return os_failure(errno);
  // Something else may have taken the name between the status call and the open.
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegularText);
  if (const char* file_system = pseudo_file_system(in.get())) {
    return pseudo_file_text(src_path.text(), file_system);
  }
  int flags = fcntl(in.get(), F_GETFL);
  if (flags < 0 || fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
  // Private while it is written, and never through a link or over something already there.
  UniqueFd out(openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
  if (!out.valid()) {
    if (errno == EEXIST) return already_exists_text(dst_path.text());
    return os_failure(errno);
  }
  // A writer that goes before the removal leaves no trace the removal could see, as writes
  // through a shared mapping touch none of the times: a file open for writing at any of these
  // looks is copied, but never removed.
  bool busy = mode == CopyMode::Move && open_for_writing(in.get());
  if (int error = copy_contents(in.get(), out.get())) return os_failure(error);
  if (mode == CopyMode::Move && !busy) busy = open_for_writing(in.get());
  if (int error = give_bits(out.get(), st)) return os_failure(error);
  if (mode == CopyMode::Move) {
    if (int error = give_times(out.get(), st)) return os_failure(error);
  }
  if (out.close_checked() != 0) return os_failure(errno);
  read = {st, busy};
  return {};
}

// Makes the folder `name` of `parent` for a copy and opens it as `made`; the copy never enters
// what it made.
Failure make_folder(int parent, const char* name, const EntryPath& path, CopyGuard& guard,
                    UniqueFd& made, InodeId& id) {
  // Private until it is filled and has its own bits.
  if (mkdirat(parent, name, 0700) != 0) {
    if (errno == EEXIST) return already_exists_text(path.text());
    return os_failure(errno);
  }
  made = UniqueFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return os_failure(errno);
  struct stat st;
  if (fstat(made.get(), &st) != 0) return os_failure(errno);
  id = inode_of(st);
  guard.fixed.insert(id);
  return {};
}

Failure reach_failure(int error) {
  // A folder the walk had to open again is no longer the one it was in.
  if (error == FolderChain::kReplaced) return std::string(kItemGoneText);
  return os_failure(error);
}

// A move's copy of a file that its source names more than once: the copy's path from the top of
// the destination, and which file it is.
struct CopiedName {
  std::string path;
  InodeId id;
};

// Gives `first`, the copy made for another name of the same file, the name `name` in `folder`
// too; false when the file is to be copied again instead.
bool link_copied(int dst_top, const CopiedName& first, int folder, const char* name) {
  if (linkat(dst_top, first.path.c_str(), folder, name, 0) != 0) return false;
  struct stat st;
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && inode_of(st) == first.id) return true;
  // Another file has taken the first copy's place. Should the new name not go, the copy that
  // follows fails on it as already there.
  remove_unlinkat(folder, name, 0);
  return false;
}

// One folder being copied: its names, the next to copy, its status, and whether it is part of
// the source's own tree (reached from it through no link).
struct CopyLevel {
  std::vector<std::string> names;
  size_t next = 0;
  struct stat st {};
  bool own = false;
};

// Copies the open folder `src` (its status `src_st`) to the new folder `dst_name` of `dst_dir`,
// stopping at the first failure and leaving what was copied. `source` and `destination` are
// the top's paths for messages; a move's `copied` learns what its removal may take.
Failure copy_folder(UniqueFd src, const struct stat& src_st, int dst_dir,
                    const std::string& dst_name, const std::string& source,
                    const std::string& destination, CopyMode mode, CopyGuard& guard,
                    CopiedSource* copied) {
  const InodeId top_id = inode_of(src_st);
  if (guard.forbidden(top_id)) return std::string(kIntoItselfText);
  UniqueFd dst;
  InodeId dst_id;
  if (Failure failed = make_folder(dst_dir, dst_name.c_str(), EntryPath{destination}, guard, dst,
                                   dst_id)) {
    return failed;
  }
  const mode_t mask = mode == CopyMode::Copy ? creation_mask() : 0;
  std::vector<CopyLevel> levels(1);
  levels[0].st = src_st;
  levels[0].own = copied && copied->top_is_folder;
  if (int error = read_names(src.get(), levels[0].names)) return os_failure(error);
  guard.may_enter(top_id, levels[0].names.size());
  // A move keeps the names of one file within its source as names of one file.
  UniqueFd dst_top;
  std::map<InodeId, CopiedName> named;
  if (copied) dst_top = UniqueFd(fcntl(dst.get(), F_DUPFD_CLOEXEC, 0));
  FolderChain from(std::move(src), top_id);
  FolderChain to(std::move(dst), dst_id);
  guard.inside.insert(top_id);

  while (!levels.empty()) {
    if (int error = from.reach()) return reach_failure(error);
    if (int error = to.reach()) return reach_failure(error);
    CopyLevel& level = levels.back();
    if (level.next == level.names.size()) {
      if (mode == CopyMode::Move) {
        if (int error = unless_bits_unsupported(give_bits(to.current_fd(), level.st))) {
          return os_failure(error);
        }
        if (int error = give_times(to.current_fd(), level.st)) return os_failure(error);
      } else if (int error =
                     unless_bits_unsupported(give_copy_bits(to.current_fd(), level.st, mask))) {
        return os_failure(error);
      }
      guard.inside.erase(inode_of(level.st));
      levels.pop_back();
      if (!levels.empty()) {
        from.leave();
        to.leave();
      }
      continue;
    }
    const std::string name = level.names[level.next++];
    const bool own = level.own && copied;
    const int src_fd = from.current_fd();
    const int dst_fd = to.current_fd();
    EntryStatus entry;
    if (int error = entry_status(src_fd, name.c_str(), entry)) return os_failure(error);
    const bool link = S_ISLNK(entry.st.st_mode);
    struct stat st = entry.st;
    if (link && fstatat(src_fd, name.c_str(), &st, 0) != 0) return os_failure(errno);
    if (own) {
      ++copied->items;
      // Folders only: on an overlay, files report the device of their layer.
      if (entry.mount_root || (S_ISDIR(entry.st.st_mode) && entry.st.st_dev != top_id.dev)) {
        copied->holds_mount = true;
      }
      if (link) copied->entries[inode_of(entry.st)] = stamp_of(entry.st);
    }

    if (!S_ISDIR(st.st_mode)) {
      const bool named_more = own && !link && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
                              dst_top.valid();
      if (named_more) {
        // Another name of a file copied as it is now; one written to since is copied anew.
        auto first = named.find(inode_of(st));
        auto recorded = copied->entries.find(inode_of(st));
        if (first != named.end() && recorded != copied->entries.end() &&
            recorded->second == stamp_of(st) &&
            link_copied(dst_top.get(), first->second, dst_fd, name.c_str())) {
          continue;
        }
      }
      FileRead read;
      if (Failure failed = copy_file_at(src_fd, name.c_str(), link, st, dst_fd, name.c_str(),
                                        EntryPath{source, &from, name},
                                        EntryPath{destination, &to, name}, mode, read)) {
        return failed;
      }
      if (own && !link) {
        // The stamp of the first copy stays: a file changed since then is no longer as copied.
        copied->entries.try_emplace(inode_of(read.st), stamp_of(read.st));
        if (read.busy) copied->busy.insert(inode_of(read.st));
      }
      struct stat made;
      if (named_more && fstatat(dst_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) {
        named.emplace(inode_of(st), CopiedName{to.path_of(".", name), inode_of(made)});
      }
      continue;
    }
    UniqueFd child(openat(src_fd, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
    if (!child.valid()) return os_failure(errno);
    CopyLevel next;
    if (fstat(child.get(), &next.st) != 0) return os_failure(errno);
    const InodeId id = inode_of(next.st);
    if (guard.forbidden(id)) return std::string(kIntoItselfText);
    if (int error = read_names(child.get(), next.names)) return os_failure(error);
    if (!guard.may_enter(id, next.names.size())) {
      return entered_twice_text(from.path_of(source, name));
    }
    if (own && !link) copied->folders.insert(id);
    UniqueFd made;
    InodeId made_id;
    if (Failure failed = make_folder(dst_fd, name.c_str(), EntryPath{destination, &to, name},
                                     guard, made, made_id)) {
      return failed;
    }
    next.own = own && !link;
    guard.inside.insert(id);
    from.enter(std::move(child), name, link, id);
    to.enter(std::move(made), name, false, made_id);
    levels.push_back(std::move(next));
  }
  return {};
}

// The source (links followed) copied to the destination: a folder with everything below it,
// or one file. A move's `copied` learns what its removal may take.
Failure copy_item(const std::string& source, const std::string& destination, CopyMode mode,
                  CopiedSource* copied) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) return os_failure(errno);
  // A move removes the source itself afterwards, a link as the link, named as the removal
  // names it: without the trailing '/' that would follow a link.
  const std::string own_path = copied ? std::string(trim_trailing_slashes(source)) : source;
  bool top_link = false;
  if (copied) {
    EntryStatus own;
    if (int error = entry_status(AT_FDCWD, own_path.c_str(), own)) return os_failure(error);
    top_link = S_ISLNK(own.st.st_mode);
    copied->top = stamp_of(own.st);
    copied->top_is_folder = !top_link && S_ISDIR(st.st_mode);
    copied->items = 1;
  }
  const bool follow = !copied || top_link;
  Placement place = placement_of(destination);
  if (!S_ISDIR(st.st_mode)) {
    UniqueFd parent(open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return os_failure(errno);
    FileRead read;
    Failure failed = copy_file_at(AT_FDCWD, own_path.c_str(), follow, st, parent.get(),
                                  place.name.c_str(), EntryPath{source}, EntryPath{destination},
                                  mode, read);
    if (!failed && copied && !top_link) {
      copied->top = stamp_of(read.st);
      if (read.busy) copied->busy.insert(inode_of(read.st));
    }
    return failed;
  }
  if (int error = create_dir_all(place.parent, 0777)) return os_failure(error);
  UniqueFd parent(open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return os_failure(errno);
  UniqueFd src(
      open(own_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!src.valid()) return os_failure(errno);
  struct stat src_st;
  if (fstat(src.get(), &src_st) != 0) return os_failure(errno);
  if (copied && !top_link) copied->top = stamp_of(src_st);

  CopyGuard guard;
  int error = 0;
  std::string resolved_source = canonical(source, error);
  if (error) return os_failure(error);
  std::string resolved_parent = canonical(place.parent, error);
  if (error) return os_failure(error);
  if (resolved_source != "/") guard.add_with_ancestors(placement_of(resolved_source).parent);
  guard.add_with_ancestors(resolved_parent);
  return copy_folder(std::move(src), src_st, parent.get(), place.name, source, destination, mode,
                     guard, copied);
}

// Renames without replacing what is at the destination; answers 0 or the error number, EEXIST
// when something is there.
int rename_without_replacing(const std::string& source, const std::string& destination) {
  if (remove_rename_noreplace(source.c_str(), destination.c_str()) == 0) return 0;
  if (errno != EINVAL) return errno;
  // The file system cannot refuse to replace: look again just before a plain rename. This
  // narrows the race with a destination that appears meanwhile, but cannot close it.
  struct stat st;
  if (lstat(destination.c_str(), &st) == 0) return EEXIST;
  return remove_rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

Failure rename_failure(int error, const std::string& destination) {
  if (error == EEXIST) return already_exists_text(destination);
  return os_failure(error);
}

// How the removal after a cross-device copy went: the error that stopped it, whether it left
// something new or changed in place, the first file it left because something had it open
// for writing, and how many entries it removed.
struct Removal {
  int error = 0;
  bool changed = false;
  std::string busy;
  size_t removed = 0;

  bool complete() const { return error == 0 && !changed && busy.empty(); }
};

// Unlinks `name` of `folder`, found by `status` to be as copied; `held` is the entry opened,
// or -1. Removing one name of a file with several changes the file's change time: `stamp`
// learns it, so its other names in the source still match.
int unlink_copied(int folder, const char* name, const EntryStatus& status, Stamp& stamp, int held) {
  if (status.st.st_nlink <= 1) return remove_unlinkat(folder, name, 0) == 0 ? 0 : errno;
  UniqueFd own;
  if (held < 0) {
    own = UniqueFd(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    held = own.get();
  }
  if (remove_unlinkat(folder, name, 0) != 0) return errno;
  struct stat after;
  if (held >= 0 && fstat(held, &after) == 0 && inode_of(after) == inode_of(status.st)) {
    stamp.ctime_s = after.st_ctim.tv_sec;
    stamp.ctime_ns = after.st_ctim.tv_nsec;
  }
  return 0;
}

// Removes the file or link `name` of `folder`, found as `found`, if it is as copied (`stamp`);
// a regular file only under a read lease, held across the last check and the unlink, so that
// one still being written stays. What is left is noted in `out`; answers the error of the
// system that stopped it, or 0.
int remove_copied_entry(int folder, const char* name, const EntryStatus& found, Stamp& stamp,
                        bool busy, const EntryPath& path, Removal& out) {
  if (busy) {
    if (out.busy.empty()) out.busy = path.text();
    return 0;
  }
  if (stamp_of(found.st) != stamp) {
    out.changed = true;
    return 0;
  }
  UniqueFd leased;
  EntryStatus now = found;
  if (S_ISREG(found.st.st_mode)) {
    const int error = take_read_lease(folder, name, leased);
    if (error == EAGAIN) {
      if (out.busy.empty()) out.busy = path.text();
      return 0;
    }
    if (error != 0) return error;
    run_lease_held_hook(path.text());
    // Checked again under the lease: what was written before it was taken shows now.
    if (int again = entry_status(folder, name, now)) return again;
    if (!is_inode(leased.get(), inode_of(now.st)) || stamp_of(now.st) != stamp) {
      out.changed = true;
      return 0;
    }
    if (lease_broken(leased.get())) {
      if (out.busy.empty()) out.busy = path.text();
      return 0;
    }
  }
  if (leased.valid()) run_before_unlink_hook(path.text());
  if (int error = unlink_copied(folder, name, now, stamp, leased.valid() ? leased.get() : -1)) {
    return error;
  }
  ++out.removed;
  // Opened for writing since the last check: what it writes now goes with the name.
  if (leased.valid() && lease_broken(leased.get()) && out.busy.empty()) out.busy = path.text();
  return 0;
}

// Removes the folder `name` of `parent`, once it is empty and only if it is the folder `id`.
void remove_copied_folder(int parent, const char* name, InodeId id, Removal& out) {
  EntryStatus now;
  if (int error = entry_status(parent, name, now)) {
    if (error != ENOENT) out.error = error;
    return;
  }
  if (!S_ISDIR(now.st.st_mode) || inode_of(now.st) != id) {
    out.changed = true;
  } else if (remove_unlinkat(parent, name, AT_REMOVEDIR) == 0) {
    ++out.removed;
  } else if (errno == ENOTEMPTY || errno == EEXIST) {
    out.changed = true;
  } else if (errno != ENOENT) {
    out.error = errno;
  }
}

// Removes, below the open folder `top`, every entry the copy recorded and found unchanged, and
// each folder once it is empty; never follows a link nor leaves the file system. Stops at the
// first error of the system; what is new or changed is left and noted.
void remove_copied_contents(UniqueFd top, InodeId top_id, const std::string& source,
                            CopiedSource& copied, Removal& out) {
  struct Level {
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels(1);
  if (int error = read_names(top.get(), levels[0].names)) {
    out.error = error;
    return;
  }
  FolderChain chain(std::move(top), top_id);
  // False when the current folder cannot be used: an error ends the removal, a folder that is
  // no longer the one copied is left with all it holds.
  auto reach = [&] {
    const int error = chain.reach();
    if (error == FolderChain::kReplaced) {
      out.changed = true;
      levels.back().next = levels.back().names.size();
    } else if (error != 0) {
      out.error = error;
    }
    return error == 0;
  };
  while (!levels.empty() && out.error == 0) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      const std::string name = chain.current_name();
      const InodeId id = chain.current_id();
      chain.leave();
      if (reach()) remove_copied_folder(chain.current_fd(), name.c_str(), id, out);
      continue;
    }
    if (!reach()) continue;
    const std::string name = level.names[level.next++];
    const int folder = chain.current_fd();
    EntryStatus entry;
    if (int error = entry_status(folder, name.c_str(), entry)) {
      if (error != ENOENT) out.error = error;
      continue;
    }
    const InodeId id = inode_of(entry.st);
    if (S_ISDIR(entry.st.st_mode)) {
      if (entry.mount_root || id.dev != top_id.dev || !copied.folders.contains(id)) {
        out.changed = true;
        continue;
      }
      UniqueFd child(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid() || !is_inode(child.get(), id)) {
        out.changed = true;
        continue;
      }
      Level next;
      if (int error = read_names(child.get(), next.names)) {
        out.error = error;
        continue;
      }
      chain.enter(std::move(child), name, false, id);
      levels.push_back(std::move(next));
      continue;
    }
    auto found = copied.entries.find(id);
    if (found == copied.entries.end()) {
      out.changed = true;
      continue;
    }
    if (int error = remove_copied_entry(folder, name.c_str(), entry, found->second,
                                        copied.busy.contains(id), EntryPath{source, &chain, name},
                                        out)) {
      if (error != ENOENT) out.error = error;
    }
  }
}

// Removes the source of a move that was copied, as far as it is what was copied: the source is
// reached from its parent without following a link, and must be the item that was copied.
Removal remove_copied(const std::string& source, CopiedSource& copied) {
  Removal out;
  if (int injected = injected_removal_error(source)) {
    out.error = injected;
    return out;
  }
  // The copy followed mounts inside the source; their volumes are not the source's to empty.
  if (copied.holds_mount) {
    out.error = EXDEV;
    return out;
  }
  Placement place = placement_of(source);
  UniqueFd parent(open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    out.error = errno;
    return out;
  }
  const char* name = place.name.c_str();
  EntryStatus top;
  if (int error = entry_status(parent.get(), name, top)) {
    out.error = error;
    return out;
  }
  if (!copied.top_is_folder) {
    if (S_ISDIR(top.st.st_mode)) {
      out.changed = true;
    } else {
      const bool busy = copied.busy.contains({copied.top.dev, copied.top.ino});
      out.error =
          remove_copied_entry(parent.get(), name, top, copied.top, busy, EntryPath{source}, out);
    }
    return out;
  }
  const InodeId top_id{copied.top.dev, copied.top.ino};
  if (!S_ISDIR(top.st.st_mode) || top.mount_root || inode_of(top.st) != top_id) {
    out.changed = true;
    return out;
  }
  UniqueFd folder(openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid() || !is_inode(folder.get(), top_id)) {
    out.changed = true;
    return out;
  }
  remove_copied_contents(std::move(folder), top_id, source, copied, out);
  if (out.error == 0) remove_copied_folder(parent.get(), name, top_id, out);
  return out;
}

// "Copied, but could not remove the original: " and why; when part of the original went, how
// much, so that nobody takes what is left for the whole.
std::string not_removed_text(const Removal& removal, size_t items) {
  std::string text(kNotRemovedText);
  if (removal.error != 0) {
    text += os_error_text(removal.error);
  } else if (!removal.busy.empty()) {
    text += removal.busy + std::string(kOpenForWritingText);
  } else {
    text += kSourceChangedText;
  }
  if (removal.removed > 0) {
    text += "; " + std::to_string(removal.removed) + " of the " +
            std::to_string(std::max(items, removal.removed)) + " items copied " +
            (removal.removed == 1 ? "was" : "were") + " removed from the original";
  }
  return text;
}

void record(TransferResult& result, const std::string& source, const Failure& failed) {
  if (failed) {
    result.success = false;
    result.failed.push_back({source, *failed});
  } else {
    result.succeeded.push_back(source);
  }
}

Failure move_one(const std::string& source, const std::string& destination) {
  if (Failure refused = check_transfer(source, destination)) return refused;
  // Across file systems a mount root would be copied and its whole volume emptied.
  if (is_mount_root(source)) return mount_root_text(source);
  run_after_check_hook(destination);
  int error = rename_without_replacing(source, destination);
  if (error == 0) return {};
  if (error != EXDEV) return rename_failure(error, destination);
  CopiedSource copied;
  if (Failure copy = copy_item(source, destination, CopyMode::Move, &copied)) return copy;
  const Removal removal = remove_copied(source, copied);
  if (!removal.complete()) return not_removed_text(removal, copied.items);
  return {};
}

}  // namespace

#ifdef MORVAST_TEST_HOOKS
void test_set_transfer_hooks(const TransferTestHooks& hooks) { g_hooks = hooks; }
#endif

void run_blocking_start_hook() {
#ifdef MORVAST_TEST_HOOKS
  if (g_hooks.blocking_start) g_hooks.blocking_start();
#endif
}

std::string already_exists_text(const std::string& destination) {
  return destination + " already exists.";
}

std::string mount_root_text(const std::string& source) {
  return source + " is the root of a mounted file system and cannot be moved.";
}

std::string pseudo_file_text(const std::string& path, std::string_view file_system) {
  return path + " is a file of the " + std::string(file_system) +
         " pseudo file system and cannot be copied.";
}

std::string entered_twice_text(const std::string& path) {
  return path + " leads to a folder this copy has already entered.";
}

std::optional<std::string> check_transfer(const std::string& source,
                                          const std::string& destination) {
  // A NUL would cut the path short and the calls would look at another item.
  struct stat src_st;
  if (source.find('\0') != std::string::npos || stat(source.c_str(), &src_st) != 0) {
    return std::string(kItemGoneText);
  }
  // "x/." and "x/.." name a folder that is not the item shown; across file systems a move of
  // one would copy, then empty, that folder.
  const std::string_view trimmed = trim_trailing_slashes(source);
  const std::string_view leaf = trimmed.substr(trimmed.rfind('/') + 1);
  if (leaf == "." || leaf == "..") return std::string(kDotNameText);
  if (TextResult<void> clean = shell::refuse_nul_bytes(destination); !clean) return clean.error();
  struct stat dst_st;
  if (lstat(destination.c_str(), &dst_st) == 0) return already_exists_text(destination);
  if (!S_ISDIR(src_st.st_mode)) return {};
  int error = 0;
  std::string resolved_source = canonical(source, error);
  if (error) return os_error_text(error);
  Placement place = placement_of(destination);
  std::string resolved_parent = canonical(place.parent, error);
  if (error) return os_error_text(error);
  if (path_is_under(joined(resolved_parent, place.name), resolved_source)) {
    return std::string(kIntoItselfText);
  }
  return {};
}

TransferResult batch_copy(std::span<const TransferPair> pairs) {
  TransferResult result;
  for (const auto& [source, destination] : pairs) {
    Failure failed = check_transfer(source, destination);
    if (!failed) {
      run_after_check_hook(destination);
      failed = copy_item(source, destination, CopyMode::Copy, nullptr);
    }
    record(result, source, failed);
  }
  return result;
}

TransferResult batch_move(std::span<const TransferPair> pairs) {
  TransferResult result;
  for (const auto& [source, destination] : pairs) record(result, source, move_one(source, destination));
  return result;
}

webview::TextResult<void> rename_file(const std::string& source, const std::string& destination) {
  if (Failure refused = check_transfer(source, destination)) return failure(std::move(*refused));
  run_after_check_hook(destination);
  if (int error = rename_without_replacing(source, destination)) {
    return failure(*rename_failure(error, destination));
  }
  return {};
}

webview::TextResult<void> create_directory(const std::string& path) {
  if (TextResult<void> clean = shell::refuse_nul_bytes(path); !clean) return clean;
  if (int error = create_dir_all(path, 0777)) return failure(os_error_text(error));
  return {};
}

TransferResult stopped_batch(std::string description) {
  TransferResult result;
  result.success = false;
  result.failed.push_back({std::string(kBatchPath), std::move(description)});
  return result;
}

}  // namespace mv::commands
