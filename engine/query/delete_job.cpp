#include "query/delete_job.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "query/query_frame.h"
#include "util/lock_file.h"
#include "util/paths.h"
#include "util/read_lease.h"
#include "util/removal.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace mv {
namespace {

constexpr std::string_view kDeleteRunningMessage = "A delete is already running";
constexpr std::string_view kNoTrashCallbackMessage = "no Trash callback was provided";
constexpr std::string_view kUnknownModeMessage = "unknown delete mode";
// Beside the store: ".<store name>.mvdelete". Neither the journal's lock nor the scan's, so a
// job never waits for a lock it holds and a scan never waits for another copy's job.
constexpr std::string_view kDeleteLockSuffix = "mvdelete";

#ifdef MORVAST_TEST_HOOKS
void (*g_before_removal)(std::string_view path) = nullptr;
#endif

// The reason for a path that fits_path_buffer refuses.
std::string_view unfit_path_reason(std::string_view path) {
  return path.size() >= kRemovalPathBuffer ? kTooLongReason : errno_reason(EINVAL);
}

// The Trash for one call over several paths. False when memory runs out or the callback fails;
// then nothing is counted and the caller goes item by item.
bool trash_whole_batch(std::span<const RemovalItem> items, TrashCallback callback, void* context) {
  size_t text_bytes = 0;
  for (const RemovalItem& item : items) {
    // One unfit path would hand the Trash something else than the item: go item by item.
    if (!fits_path_buffer(item.path)) return false;
    text_bytes += item.path.size() + 1;
  }
  std::unique_ptr<const char*[]> pointers(new (std::nothrow) const char*[items.size()]);
  std::unique_ptr<char[]> texts(new (std::nothrow) char[text_bytes]);
  if (!pointers || !texts) return false;
  char* at = texts.get();
  for (size_t i = 0; i < items.size(); ++i) {
    std::memcpy(at, items[i].path.data(), items[i].path.size());
    at[items[i].path.size()] = '\0';
    pointers[i] = at;
    at += items[i].path.size() + 1;
  }
  char reason[kTrashReasonBytes];
  reason[0] = '\0';
  return callback(context, pointers.get(), items.size(), reason, sizeof reason) == 0;
}

void trash_one(Allocator* alloc, const RemovalItem& item, const char* path_z,
               TrashCallback callback, void* context, DeleteReport& report) {
  struct statx st {};
  if (::statx(AT_FDCWD, path_z, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &st) != 0) {
    const int error = errno;
    // Only these say that nothing is at the path any more (a failed batch call may have moved
    // it); any other failure leaves the item where it may well still be.
    if (error == ENOENT || error == ENOTDIR) {
      count_removed(report, item.path, item.size);
    } else {
      (void)record_failure(report, alloc, item.path, errno_reason(error));  // count is kept
    }
    return;
  }
  char reason[kTrashReasonBytes];
  reason[0] = '\0';
  const char* paths[] = {path_z};
  if (callback(context, paths, 1, reason, sizeof reason) == 0) {
    count_removed(report, item.path, item.size);
  } else {
    (void)record_failure(report, alloc, item.path, trash_failure_reason(alloc, reason));
  }
}

// Unlinks the entry from its verified parent folder, and only while it is the verified entry,
// so that a parent swapped for a link since the check cannot lead the unlink elsewhere.
void unlink_verified(Allocator* alloc, const RemovalItem& item, const char* path_z,
                     DeleteReport& report) {
  const VerifiedIdentity& verified = *item.verified;
  std::optional<ParentAndName> split = split_parent(item.path);
  if (!split || split->name.empty()) {
    (void)record_failure(report, alloc, item.path, errno_reason(EINVAL));
    return;
  }
  UniqueFd parent = open_verified_folder(split->parent, verified.parent);
  if (!parent.valid()) {
    (void)record_failure(report, alloc, item.path, verified_parent_reason(errno));
    return;
  }
  const char* name = path_z + (split->name.data() - item.path.data());
  // A lease held across the last look and the unlink: a file that something has open for
  // writing or mapped writable is at work, whatever its stamp says, and stays. Where no lease
  // can be had (an unreadable file, another owner's, no lease support) the look alone decides.
  UniqueFd leased;
  if (take_read_lease(parent.get(), name, leased) == EAGAIN) {
    ++report.skipped_changed;
    return;
  }
  // Through the leased descriptor when there is one, so that the look describes the file
  // leased; the name led to it, without a link, from the verified parent.
  struct statx st {};
  const bool held = leased.valid();
  if (::statx(held ? leased.get() : parent.get(), held ? "" : name,
              AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (held ? AT_EMPTY_PATH : 0),
              STATX_TYPE | kFileStampStatxMask, &st) != 0) {
    (void)record_failure(report, alloc, item.path, errno_reason(errno));
    return;
  }
  if (identity_of(st) != verified.entry ||
      (verified.stamp && file_stamp_from_statx(st) != verified.stamp) ||
      (held && lease_broken(leased.get()))) {
    // Another file took the name, or the file was written or opened for writing since the
    // check: what is there now was never checked, so it stays.
    ++report.skipped_changed;
    return;
  }
  if (remove_unlinkat(parent.get(), name, 0) != 0) {
    (void)record_failure(report, alloc, item.path, errno_reason(errno));
    return;
  }
  count_removed(report, item.path, item.size);
}

// An exclusive flock of the folder that never waits; `fd` may be invalid (nothing to lock).
LockTaken take_exclusive(const UniqueFd& fd) {
  if (!fd.valid()) return LockTaken::unavailable;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return LockTaken::held;
  return errno == EWOULDBLOCK ? LockTaken::elsewhere : LockTaken::unavailable;
}

// A second window is another process with a handle of its own: with the busy flag alone, two
// jobs each find the other's copy still there and both remove. Either lock serves where the
// other cannot be had (a read-only folder, a foreign entry at the lock file's name, no locks
// on folders). The folder's lock also keeps a job on another store there out (a Disk Space
// Trash on space.mvs during a delete on last.mvs), as one window does. False, with the
// last-error text set and nothing held, when either is held elsewhere or neither can be had.
bool take_delete_locks(StoreHandle& handle) {
  std::string lock_path;
  std::string folder;
  try {
    lock_path = lock_file_path(handle.store_path, kDeleteLockSuffix);
    folder = folder_to_open(handle.store_path);
  } catch (const std::bad_alloc&) {
    (void)set_error_out_of_memory(handle);
    return false;
  }
  HeldLockFile file = take_lock_file(lock_path.c_str());
  const LockTaken on_file = file.taken();
  if (on_file == LockTaken::elsewhere) {
    set_error_delete_running(handle);
    return false;
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const LockTaken on_dir = take_exclusive(dir);
  if (on_dir == LockTaken::elsewhere) {
    set_error_delete_running(handle);
    return false;
  }
  if (on_file != LockTaken::held && on_dir == LockTaken::unavailable) {
    try {
      (void)set_error_text(handle, on_file == LockTaken::other_users
                                       ? other_users_file_text(lock_path)
                                       : "the delete lock \"" + lock_path +
                                             "\" cannot be taken, nor a lock on its folder");
    } catch (const std::bad_alloc&) {
      (void)set_error_out_of_memory(handle);
    }
    return false;
  }
  if (on_file == LockTaken::held) handle.delete_lock_file = std::move(file);
  if (on_dir == LockTaken::held) handle.delete_lock_folder = std::move(dir);
  return true;
}

}  // namespace

// ---- job control

bool claim_delete_job(StoreHandle& handle) {
  if ((handle.delete_job_busy.exchange(1) & 1) != 0) {
    set_error_delete_running(handle);
    return false;
  }
  if (!take_delete_locks(handle)) {
    handle.delete_job_busy.store(0);
    return false;
  }
  handle.delete_job_done.store(0, std::memory_order_relaxed);
  handle.delete_job_total.store(0, std::memory_order_relaxed);
  return true;
}

void release_delete_job(StoreHandle& handle) {
  // Closing lets go of the locks; a killed process's go with it.
  handle.delete_lock_file.release();
  handle.delete_lock_folder.reset();
  handle.delete_job_cancel.store(0);
  handle.delete_job_busy.store(0);
}

void set_error_delete_running(StoreHandle& handle) {
  (void)set_error_text(handle, kDeleteRunningMessage);  // a failed copy leaves no text
}

void set_error_no_trash_callback(StoreHandle& handle) {
  (void)set_error_text(handle, kNoTrashCallbackMessage);  // a failed copy leaves no text
}

bool accept_delete_mode(StoreHandle& handle, int mode) {
  if (mode == kDeleteModePermanent || mode == kDeleteModeTrash) return true;
  (void)set_error_text(handle, kUnknownModeMessage);  // a failed copy leaves no text
  return false;
}

// ---- removal

void remove_batch(Allocator* alloc, std::span<const RemovalItem> items, bool use_trash,
                  TrashCallback callback, void* context, DeleteReport& report,
                  StoreHandle* journal) {
  if (items.empty()) return;
  if (use_trash && items.size() > 1 && trash_whole_batch(items, callback, context)) {
    for (const RemovalItem& item : items) count_removed(report, item.path, item.size);
    return;
  }
  for (const RemovalItem& item : items) {
    if (!fits_path_buffer(item.path)) {
      (void)record_failure(report, alloc, item.path, unfit_path_reason(item.path));
      continue;
    }
    const PathZ path_z(item.path);
    if (use_trash) {
      trash_one(alloc, item, path_z.get(), callback, context, report);
      if (journal != nullptr) journal_removals_each_second(*journal, report);
      continue;
    }
    run_before_removal_hook(item.path);
    if (item.verified) {
      unlink_verified(alloc, item, path_z.get(), report);
    } else if (remove_unlink(path_z.get()) == 0) {
      count_removed(report, item.path, item.size);
    } else {
      (void)record_failure(report, alloc, item.path, errno_reason(errno));
    }
  }
}

void count_removed(DeleteReport& report, std::string_view path, uint64_t size) {
  ++report.deleted;
  report.freed_bytes = saturating_add(report.freed_bytes, size);
  try {
    report.removed.push_back(path);
  } catch (const std::bad_alloc&) {
    // Only the journal misses the path; the removal itself is counted.
  }
}

// ---- failures

Error record_failure(DeleteReport& report, Allocator* alloc, std::string_view path,
                     std::string_view reason) {
  ++report.failed_count;
  if (report.failed.size() >= kListedFailures) return Error::None;
  MV_TRY_ASSIGN(std::string_view sanitized, sanitize_utf8(alloc, path));
  // Valid input comes back as itself: copy it, so the report owns every text it lists.
  if (sanitized.data() == path.data()) {
    MV_TRY_ASSIGN(sanitized, copy_bytes(alloc, path));
  }
  try {
    report.failed.push_back(FailedItem{sanitized, reason});
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

std::string_view errno_reason(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
      return "permission denied";
    case ENOENT:
      return "no longer exists";
    case EIO:
      return "an I/O error occurred";
    case EBUSY:
      return "is in use";
    case EISDIR:
      return "is a directory";
    case EROFS:
      return "is on a read-only filesystem";
    default:
      return "could not be deleted";
  }
}

std::string_view trash_failure_reason(Allocator* alloc, const char* buffer) {
  const void* nul = std::memchr(buffer, '\0', kTrashReasonBytes);
  const size_t length = nul ? static_cast<const char*>(nul) - buffer : kTrashReasonBytes;
  if (length == 0) return kTrashFailedReason;
  Result<std::string_view> copy = copy_bytes(alloc, std::string_view(buffer, length));
  return copy ? *copy : kTrashFailedReason;
}

// ---- the end of a job

void journal_removals(StoreHandle& handle, DeleteReport& report,
                      std::optional<std::span<const std::string_view>> pending) {
  report.journaled_at = std::chrono::steady_clock::now();
  const bool pending_changes = pending && !(pending->empty() && handle.removed.pending.empty());
  if (report.journaled >= report.removed.size() && !pending_changes) return;
  const std::span<const std::string_view> fresh =
      std::span<const std::string_view>(report.removed).subspan(report.journaled);
  report.journaled = report.removed.size();
  (void)record_removed_paths(handle.removed, fresh, pending);  // the set keeps its overflow
}

void journal_removals_each_second(StoreHandle& handle, DeleteReport& report) {
  if (std::chrono::steady_clock::now() - report.journaled_at >= std::chrono::seconds(1)) {
    journal_removals(handle, report);
  }
}

void finish_delete_job(StoreHandle& handle, DeleteReport& report) {
  journal_removals(handle, report, std::span<const std::string_view>());
  if (!report.removed.empty()) {
    clear_selection_cache(handle);
    // Said where the user sees it: until that file goes, no removal is kept for a restart.
    const std::string_view file = handle.removed.other_users_file;
    if (!file.empty()) {
      try {
        Result<std::string_view> reason =
            copy_bytes(&handle.call_arena, other_users_file_text(file));
        if (reason) (void)record_failure(report, &handle.call_arena, file, *reason);
      } catch (const std::bad_alloc&) {
        // needs_rescan still says the removals were not kept.
      }
    }
  }
  report.needs_rescan = removed_needs_rescan(handle.removed);
}

Result<const char*> end_delete_job(StoreHandle& handle, DeleteReport& report, Error error) {
  finish_delete_job(handle, report);
  if (error != Error::None) return error;
  ByteBuffer out(&handle.call_arena);
  JsonWriter json(out);
  (void)write_delete_report(json, report);  // the writer's error covers it
  out.push_back('\0');
  if (json.error() != Error::None) return Error::OutOfMemory;
  return static_cast<const char*>(out.release());
}

Error write_delete_report(JsonWriter& json, const DeleteReport& report) {
  json.begin_object();
  json.key("deleted").u64(report.deleted);
  json.key("freed_bytes").u64(report.freed_bytes);
  json.key("skipped_changed").u64(report.skipped_changed);
  json.key("failed_count").u64(report.failed_count);
  json.key("failed").begin_array();
  for (const FailedItem& item : report.failed) {
    // A reason from the Trash may be cut inside a character: string() repairs it.
    json.begin_array().string(item.path).string(item.reason).end_array();
  }
  json.end_array();
  json.key("cancelled").boolean(report.cancelled);
  json.key("needs_rescan").boolean(report.needs_rescan);
  json.end_object();
  return json.error();
}

// ---- descriptors reached without links

UniqueFd open_folder_without_links(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t at = 1;
  while (fd.valid() && at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;  // a repeated '/' names the same folder
    // "." and ".." would reach a folder the path does not name directly.
    if (part == "." || part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    if (part.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    char name[NAME_MAX + 1];
    std::memcpy(name, part.data(), part.size());
    name[part.size()] = '\0';
    fd = UniqueFd(::openat(fd.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) return fd;
  // O_PATH with O_NOFOLLOW may hand back the link itself; only a real folder will do.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  return fd;
}

std::optional<EntryIdentity> identity_at(int fd, const char* name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(fd, name, flags, STATX_TYPE | STATX_INO, &st) != 0) return std::nullopt;
  return identity_of(st);
}

bool fits_path_buffer(std::string_view path) {
  return path.size() < kRemovalPathBuffer && path.find('\0') == std::string_view::npos;
}

std::optional<ParentAndName> split_parent(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  const size_t cut = path.rfind('/');
  return ParentAndName{cut == 0 ? path.substr(0, 1) : path.substr(0, cut), path.substr(cut + 1)};
}

UniqueFd open_verified_folder(std::string_view path, EntryIdentity expected) {
  UniqueFd fd = open_folder_without_links(path);
  if (!fd.valid()) return fd;
  std::optional<EntryIdentity> found = identity_at(fd.get());
  if (!found) return UniqueFd();
  if (*found != expected) {
    errno = ESTALE;
    return UniqueFd();
  }
  return fd;
}

std::string_view verified_parent_reason(int error) {
  return error == ELOOP || error == ENOTDIR || error == ESTALE ? kReachedThroughLinkReason
                                                               : errno_reason(error);
}

std::optional<VerifiedIdentity> capture_verified_identity(std::string_view path) {
  std::optional<ParentAndName> split = split_parent(path);
  if (!split || split->name.empty() || split->name.size() > NAME_MAX ||
      split->name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  UniqueFd parent = open_folder_without_links(split->parent);
  if (!parent.valid()) return std::nullopt;
  char name[NAME_MAX + 1];
  std::memcpy(name, split->name.data(), split->name.size());
  name[split->name.size()] = '\0';
  std::optional<EntryIdentity> parent_id = identity_at(parent.get());
  std::optional<EntryIdentity> entry_id = identity_at(parent.get(), name);
  if (!parent_id || !entry_id) return std::nullopt;
  return VerifiedIdentity{*parent_id, *entry_id, std::nullopt};
}

#ifdef MORVAST_TEST_HOOKS
void test_set_before_removal(void (*hook)(std::string_view path)) { g_before_removal = hook; }
void run_before_removal_hook(std::string_view path) {
  if (g_before_removal) g_before_removal(path);
}
#else
void run_before_removal_hook(std::string_view) {}
#endif

}  // namespace mv

// ---- C entries

using mv::StoreHandle;

extern "C" {

void mv_cancel_delete(MvStoreHandle* store) {
  if (store != nullptr) store->delete_job_cancel.store(1);
}

void mv_delete_progress(MvStoreHandle* store, DeleteProgress* out) {
  if (store == nullptr || out == nullptr) return;
  out->running = store->delete_job_busy.load(std::memory_order_relaxed) & 1;
  out->done = store->delete_job_done.load(std::memory_order_relaxed);
  out->total = store->delete_job_total.load(std::memory_order_relaxed);
}

const char* mv_removed_status(MvStoreHandle* store) {
  return mv::answer_query(store, [&](mv::QueryCall& call) {
    mv::JsonWriter& json = call.json;
    json.begin_object();
    json.key("count").u64(static_cast<uint32_t>(store->removed.paths.size()));
    json.key("needs_rescan").boolean(mv::removed_needs_rescan(store->removed));
    json.end_object();
    return mv::Error::None;
  });
}

}  // extern "C"
