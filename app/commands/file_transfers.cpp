#include "commands/file_transfers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "commands/engine_bridge.h"
#include "commands/os_error.h"
#include "util/paths.h"
#include "util/removal.h"
#include "util/unique_fd.h"

namespace mv::commands {
namespace {

using webview::failure;

// A message when a step failed; nothing when it went through.
using Failure = std::optional<std::string>;

constexpr size_t kCopyChunk = size_t{1} << 30;
constexpr size_t kFallbackBuffer = size_t{1} << 20;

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

// Copies keep what they preserve apart: a plain copy makes new items as any new file would
// be, a move's fall-back must leave them as the source was, since the source goes.
enum class CopyMode { Copy, Move };

struct Identity {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The folders a copy must never enter: those above its source and its destination, those it is
// inside now, and those it created.
struct CopyGuard {
  std::set<Identity> fixed;
  std::vector<Identity> open_path;

  bool forbidden(Identity id) const {
    if (fixed.contains(id)) return true;
    for (const Identity& open : open_path) {
      if (open == id) return true;
    }
    return false;
  }

  // `folder` (canonical) and every folder above it up to "/".
  void add_with_ancestors(std::string folder) {
    while (true) {
      struct stat st;
      if (stat(folder.c_str(), &st) == 0) fixed.insert(identity_of(st));
      if (folder == "/") return;
      size_t cut = folder.rfind('/');
      if (cut == std::string::npos) return;
      folder.resize(cut == 0 ? 1 : cut);
    }
  }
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

// The bytes of `in` appended to `out`: copy_file_range, or read and write through a buffer
// where the kernel cannot copy between these two files.
int copy_contents(int in, int out) {
  bool first = true;
  while (true) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EBADF;
    if (!first || !unsupported) return errno;
    break;
  }
  std::unique_ptr<char[]> buffer(new char[kFallbackBuffer]);
  while (true) {
    ssize_t n = read(in, buffer.get(), kFallbackBuffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Copies the file `name` of the folder `src_dir` (links followed; `found` is its status so
// taken) to `dst_name` in `dst_dir`, which must not exist yet.
Failure copy_file_at(int src_dir, const char* name, const struct stat& found, int dst_dir,
                     const char* dst_name, const std::string& dst_path, CopyMode mode) {
  // A pipe or a device is never opened for reading: that could wait for ever.
  if (!S_ISREG(found.st_mode)) return std::string(kNotRegularText);
  UniqueFd in(openat(src_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid()) return os_failure(errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return os_failure(errno);
  // Something else may have taken the name between the status call and the open.
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegularText);
  int flags = fcntl(in.get(), F_GETFL);
  if (flags < 0 || fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
  // Private while it is written, and never through a link or over something already there.
  UniqueFd out(openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
  if (!out.valid()) {
    if (errno == EEXIST) return already_exists_text(dst_path);
    return os_failure(errno);
  }
  if (int error = copy_contents(in.get(), out.get())) return os_failure(error);
  if (fchmod(out.get(), st.st_mode & 07777) != 0) return os_failure(errno);
  if (mode == CopyMode::Move) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.get(), times) != 0) return os_failure(errno);
  }
  if (out.close_checked() != 0) return os_failure(errno);
  return {};
}

// Copies the open folder `src` to the new folder `dst_name` of `dst_dir`, stopping at the
// first failure and leaving what was copied.
Failure copy_folder(UniqueFd src, int dst_dir, const char* dst_name, const std::string& dst_path,
                    CopyMode mode, CopyGuard& guard) {
  struct stat src_st;
  if (fstat(src.get(), &src_st) != 0) return os_failure(errno);
  if (guard.forbidden(identity_of(src_st))) return std::string(kIntoItselfText);
  // A moved folder stays private until it has the source's own bits.
  const mode_t create_mode = mode == CopyMode::Move ? 0700 : 0777;
  if (mkdirat(dst_dir, dst_name, create_mode) != 0) {
    if (errno == EEXIST) return already_exists_text(dst_path);
    return os_failure(errno);
  }
  UniqueFd dst(openat(dst_dir, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst.valid()) return os_failure(errno);
  struct stat dst_st;
  if (fstat(dst.get(), &dst_st) != 0) return os_failure(errno);
  guard.fixed.insert(identity_of(dst_st));

  UniqueDir listing(fdopendir(src.get()));
  if (!listing.get()) return os_failure(errno);
  const int src_fd = src.release();
  guard.open_path.push_back(identity_of(src_st));
  Failure failed;
  while (!failed) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) {
      if (errno != 0) failed = os_failure(errno);
      break;
    }
    const char* name = entry->d_name;
    if (is_dot_or_dot_dot(name)) continue;
    const std::string child_path = joined(dst_path, name);
    struct stat st;
    if (fstatat(src_fd, name, &st, 0) != 0) {
      failed = os_failure(errno);
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd child(openat(src_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      failed = child.valid() ? copy_folder(std::move(child), dst.get(), name, child_path, mode, guard)
                             : os_failure(errno);
    } else {
      failed = copy_file_at(src_fd, name, st, dst.get(), name, child_path, mode);
    }
  }
  guard.open_path.pop_back();
  if (failed) return failed;
  if (mode == CopyMode::Move) {
    const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
    if (fchmod(dst.get(), src_st.st_mode & 07777) != 0) return os_failure(errno);
    if (futimens(dst.get(), times) != 0) return os_failure(errno);
  }
  return {};
}

// The source (links followed) copied to the destination: a folder with everything below it,
// or one file.
Failure copy_item(const std::string& source, const std::string& destination, CopyMode mode) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) return os_failure(errno);
  Placement place = placement_of(destination);
  if (!S_ISDIR(st.st_mode)) {
    UniqueFd parent(open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return os_failure(errno);
    return copy_file_at(AT_FDCWD, source.c_str(), st, parent.get(), place.name.c_str(),
                        destination, mode);
  }
  if (int error = create_dir_all(place.parent, 0777)) return os_failure(error);
  UniqueFd parent(open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return os_failure(errno);
  UniqueFd src(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src.valid()) return os_failure(errno);

  CopyGuard guard;
  int error = 0;
  std::string resolved_source = canonical(source, error);
  if (error) return os_failure(error);
  std::string resolved_parent = canonical(place.parent, error);
  if (error) return os_failure(error);
  if (resolved_source != "/") guard.add_with_ancestors(placement_of(resolved_source).parent);
  guard.add_with_ancestors(resolved_parent);
  return copy_folder(std::move(src), parent.get(), place.name.c_str(), destination, mode, guard);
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

// Calls fn(name) for each entry of the open folder `folder` but "." and "..", until one answers
// an error number; answers that, a listing failure's, or 0.
template <class Fn>
int for_each_entry(int folder, Fn fn) {
  UniqueDir listing = listing_of(folder);
  if (!listing.get()) return errno;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    if (!entry) return errno;
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    if (int error = fn(entry->d_name)) return error;
  }
}

// Runs fn(child) on the open folder `name` of `folder`, reached without following a link.
template <class Fn>
int in_subfolder(int folder, const char* name, Fn fn) {
  UniqueFd child(openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.valid()) return errno;
  return fn(child.get());
}

// Fails with EXDEV when anything below the open folder `folder` is a folder of another file
// system or a mount point: the copy followed links and mounts, the removal must stay on the
// source's own ground.
int check_removable(int folder, dev_t device) {
  return for_each_entry(folder, [&](const char* name) {
    struct statx sx;
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
      return errno;
    }
    if (!S_ISDIR(sx.stx_mode)) return 0;
    const bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                            (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (mount_root || makedev(sx.stx_dev_major, sx.stx_dev_minor) != device) return EXDEV;
    return in_subfolder(folder, name, [&](int child) { return check_removable(child, device); });
  });
}

// Removes everything inside the open folder `folder`, never following a link.
int remove_contents(int folder) {
  return for_each_entry(folder, [&](const char* name) {
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
      if (int error = in_subfolder(folder, name, remove_contents)) return error;
      return remove_unlinkat(folder, name, AT_REMOVEDIR) == 0 ? 0 : errno;
    }
    return remove_unlinkat(folder, name, 0) == 0 ? 0 : errno;
  });
}

// Removes the source of a move that was copied: a folder with everything in it, anything
// else (a link to a folder too) as the entry itself. Answers 0 or the error number.
int remove_source(const std::string& source) {
  if (int injected = injected_removal_error(source)) return injected;
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return remove_unlink(source.c_str()) == 0 ? 0 : errno;
  Placement place = placement_of(source);
  UniqueFd parent(open(place.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return errno;
  UniqueFd top(openat(parent.get(), place.name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return errno;
  struct stat top_st;
  if (fstat(top.get(), &top_st) != 0) return errno;
  // Nothing goes unless the whole tree can go.
  if (int error = check_removable(top.get(), top_st.st_dev)) return error;
  if (int error = remove_contents(top.get())) return error;
  return remove_unlinkat(parent.get(), place.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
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
  run_after_check_hook(destination);
  int error = rename_without_replacing(source, destination);
  if (error == 0) return {};
  if (error != EXDEV) return rename_failure(error, destination);
  if (Failure copy = copy_item(source, destination, CopyMode::Move)) return copy;
  if (int removal = remove_source(source)) {
    return std::string(kNotRemovedText) + os_error_text(removal);
  }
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

std::optional<std::string> check_transfer(const std::string& source,
                                          const std::string& destination) {
  // A NUL would cut the path short and the calls would look at another item.
  struct stat src_st;
  if (source.find('\0') != std::string::npos || stat(source.c_str(), &src_st) != 0) {
    return std::string(kItemGoneText);
  }
  if (TextResult<void> clean = refuse_nul_bytes(destination); !clean) return clean.error();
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
      failed = copy_item(source, destination, CopyMode::Copy);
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
  if (TextResult<void> clean = refuse_nul_bytes(path); !clean) return clean;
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
