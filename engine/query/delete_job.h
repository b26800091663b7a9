// What every job that deletes files or folders, or moves them to the Trash, shares: the job
// guard and progress of a store handle, the removal of a batch of re-checked paths, the
// failure texts, and the report each job answers.
//
// Protocol of every delete or trash entry on a handle: checks that need no job first; then
// claim_delete_job; the job raises delete_job_done as it goes and polls delete_job_cancel
// between items; finish_delete_job once its removals are done (also after a cancel or an
// error, so that nothing removed goes unjournaled); write_delete_report; release_delete_job
// on every return after a successful claim.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "mv.h"
#include "scan/file_info.h"
#include "store/store_handle.h"
#include "util/arena.h"
#include "util/entry_identity.h"
#include "util/error_codes.h"
#include "util/json_writer.h"
#include "util/unique_fd.h"

namespace mv {

using TrashCallback = ::TrashCallback;

// The two modes of the delete entries: deleting for good and moving to the Trash.
inline constexpr int kDeleteModePermanent = 0;
inline constexpr int kDeleteModeTrash = 1;

// Callers hand remove_batch this many items at a time (it takes any count).
inline constexpr size_t kRemovalBatchItems = 200;
inline constexpr size_t kListedFailures = 20;
inline constexpr size_t kTrashReasonBytes = 512;
// Paths this long or longer are never handed to a system call.
inline constexpr size_t kRemovalPathBuffer = 4096;

inline constexpr std::string_view kTooLongReason = "path is too long";
inline constexpr std::string_view kTrashFailedReason = "could not be moved to the Trash";
inline constexpr std::string_view kReachedThroughLinkReason =
    "is reached through a link (or a folder above it changed since the scan)";
// Why a folder chosen for removal is refused.
inline constexpr std::string_view kHoldsProtectedReason = "is, or holds, a protected location";
inline constexpr std::string_view kCannotReadReason = "cannot be read";
inline constexpr std::string_view kNotRealFolderReason = "not a real folder (a link or a file)";
inline constexpr std::string_view kInTrashReason =
    "is already in the Trash; empty the Trash instead";

// What a caller verified about an item just before handing it over: the folder that holds it
// and the entry itself, and the entry's stamp when its content was checked.
struct VerifiedIdentity {
  EntryIdentity parent;
  EntryIdentity entry;
  // The entry is removed only while it still has this stamp: a check may wait long for its
  // batch, and a file written meanwhile is no longer what was checked.
  std::optional<FileStamp> stamp;
};

// One path handed to remove_batch.
struct RemovalItem {
  RemovalItem() = default;
  RemovalItem(std::string_view path_bytes, uint64_t size_bytes,
              std::optional<VerifiedIdentity> verified_identity = std::nullopt)
      : path(path_bytes), size(size_bytes), verified(verified_identity) {}

  std::string_view path;  // no NUL needed; usually a view into the mapped store
  uint64_t size = 0;      // what freed_bytes grows by when the item goes
  // With it, a permanent removal works from the parent folder opened without following any
  // link and found to be the verified one, and removes the entry only while it is the
  // verified one and nothing has it open for writing or mapped writable (counted in
  // skipped_changed otherwise). Without it, the path is unlinked as given. Trash mode ignores
  // it: the callback takes paths.
  std::optional<VerifiedIdentity> verified;
};

struct FailedItem {
  std::string_view path;    // valid UTF-8
  std::string_view reason;  // a fixed text, or a copy of the Trash callback's
};

// The result of one job. Lists and texts come from the allocator given (the handle's call
// arena); the removed paths are the callers' own bytes, which must outlive finish_delete_job.
struct DeleteReport {
  explicit DeleteReport(Allocator* alloc) : failed(alloc), removed(alloc) {}

  uint64_t deleted = 0;
  uint64_t freed_bytes = 0;  // saturating
  // Left alone because they, or every surviving copy, no longer match the scan.
  uint64_t skipped_changed = 0;
  uint64_t failed_count = 0;                   // every failure, however many
  std::pmr::vector<FailedItem> failed;         // the first kListedFailures, in order
  std::pmr::vector<std::string_view> removed;  // in removal order, for the journal
  bool cancelled = false;
  bool needs_rescan = false;
  // How many of `removed` the journal holds already, and when it was last written.
  size_t journaled = 0;
  std::chrono::steady_clock::time_point journaled_at = std::chrono::steady_clock::now();
};

// Takes the handle's job slot, then the locks that every copy of the program takes for a job
// on this store: the lock file ".<store name>.mvdelete" beside it and the store's folder
// (either alone where the other cannot be had). False, with "A delete is already running",
// when a job runs on the handle or another copy or handle holds either lock; false, with a
// text naming the lock file, when neither can be had; the busy flag is then put back and
// nothing else is touched. Zeroes done and total; a cancel requested before the claim stays
// set, so the job stops at its first check.
bool claim_delete_job(StoreHandle& handle);
// Lets go of the job's locks, then clears the cancel flag, then the busy flag.
void release_delete_job(StoreHandle& handle);

inline bool delete_cancel_requested(const StoreHandle& handle) {
  return (handle.delete_job_cancel.load(std::memory_order_relaxed) & 1) != 0;
}

// Removes the items, in order, and counts them into the report; never fails as a whole.
// Trash mode gives a batch of several items to one callback call and, when that fails, hands
// over each item still at its path on its own; permanent mode unlinks (a link is removed, never
// followed). Paths holding a NUL byte or of 4096 bytes and more are refused. With `journal`,
// the items handed over one at a time are journaled each second as they go, as a slow Trash
// may take long over a batch.
void remove_batch(Allocator* alloc, std::span<const RemovalItem> items, bool use_trash,
                  TrashCallback callback, void* context, DeleteReport& report,
                  StoreHandle* journal = nullptr);

// Counts one removed item: deleted, freed_bytes and the removed list (a path that cannot be
// listed for lack of memory only misses the journal).
void count_removed(DeleteReport& report, std::string_view path, uint64_t size);

// Counts one failure, and lists it with its path made valid UTF-8 (a copy from `alloc`) while
// fewer than kListedFailures are listed. OutOfMemory when the path cannot be copied; the count
// has grown all the same, and callers ignore the result.
Error record_failure(DeleteReport& report, Allocator* alloc, std::string_view path,
                     std::string_view reason);

// The reason for a failed unlink, rmdir or look-up with error number `error`.
std::string_view errno_reason(int error);

// The text up to the first NUL of the callback's 512-byte buffer (all 512 bytes when there is
// none), copied into `alloc`; "could not be moved to the Trash" when it is empty or cannot be
// copied.
std::string_view trash_failure_reason(Allocator* alloc, const char* buffer);

// Records the removals not yet journaled in the handle's removed-path set, which rewrites the
// journal, so that a job killed later still leaves them recorded. With `pending`, the same
// write names those paths as the ones being removed now (an empty list: none any more), so
// that what a killed job removed of them is known at the next start. The cached group
// selection stays until the job ends: the job may still be working from it.
void journal_removals(StoreHandle& handle, DeleteReport& report,
                      std::optional<std::span<const std::string_view>> pending = {});
// The same when the journal was last written a second ago or more: jobs without removal
// batches call it after each item, and a whole rewrite per second keeps its cost bounded.
void journal_removals_each_second(StoreHandle& handle, DeleteReport& report);

// Records the rest of the removed paths (journal_removals, with nothing pending any more) and
// drops the cached group selection when anything went; sets needs_rescan from the set's
// overflow, a journal that could not be written, or a store replaced since it was opened.
void finish_delete_job(StoreHandle& handle, DeleteReport& report);

// The end of every delete entry: finish_delete_job, whatever ended the job (`error`), so that
// nothing removed goes unjournaled; then `error`, or the report's JSON NUL-terminated in the
// call arena (OutOfMemory when it cannot be written).
Result<const char*> end_delete_job(StoreHandle& handle, DeleteReport& report, Error error);

// {"deleted":N,"freed_bytes":N,"skipped_changed":N,"failed_count":N,"failed":[[path,reason],
// ...],"cancelled":B,"needs_rescan":B}, minified. Fails only when the writer does.
Error write_delete_report(JsonWriter& json, const DeleteReport& report);

// Replace the last-error text with "A delete is already running" or "no Trash callback was
// provided" (no text when the copy cannot be made).
void set_error_delete_running(StoreHandle& handle);
void set_error_no_trash_callback(StoreHandle& handle);
// True for one of the two delete modes. Any other value might mean either, so it is refused
// with "unknown delete mode" as the last-error text.
bool accept_delete_mode(StoreHandle& handle, int mode);

// The folder at absolute `path`, opened as an O_PATH descriptor by walking down from "/" one
// component at a time without following any link: a link anywhere on the way gives ELOOP or
// ENOTDIR. -1 with errno on failure.
UniqueFd open_folder_without_links(std::string_view path);

// Device and inode of what `fd` is open on, or of `name` relative to it without following a
// link (name empty: the descriptor itself); none with errno on failure.
std::optional<EntryIdentity> identity_at(int fd, const char* name = "");

// A path the system calls can take whole: shorter than kRemovalPathBuffer and free of NUL
// bytes (a NUL would make the call act on the path's beginning, a folder above the item).
bool fits_path_buffer(std::string_view path);

// A path that fits_path_buffer accepts, made NUL-terminated for the system calls.
struct PathZ {
  explicit PathZ(std::string_view path) {
    std::memcpy(bytes, path.data(), path.size());
    bytes[path.size()] = '\0';
  }
  const char* get() const { return bytes; }

  char bytes[kRemovalPathBuffer];
};

// The parent of an absolute path: everything before its last '/', or "/" when that is the
// first byte; the name is what follows. None for a path that is not absolute or is "/".
struct ParentAndName {
  std::string_view parent;
  std::string_view name;
};
std::optional<ParentAndName> split_parent(std::string_view path);

// The folder at `path`, opened as open_folder_without_links does, when it is still the folder
// `expected`: otherwise -1 with errno ESTALE.
UniqueFd open_verified_folder(std::string_view path, EntryIdentity expected);

// The reason for an item whose verified parent folder would not open with error `error`: the
// link reason for a link or another folder on the way (ELOOP, ENOTDIR, ESTALE), else
// errno_reason.
std::string_view verified_parent_reason(int error);

// What a caller that has just re-checked `path` records for remove_batch: its parent folder,
// reached without following any link, and the entry itself. None when either look-up fails.
std::optional<VerifiedIdentity> capture_verified_identity(std::string_view path);

#ifdef MORVAST_TEST_HOOKS
// Called with each path after every check and just before it is removed; null removes it.
void test_set_before_removal(void (*hook)(std::string_view path));
#endif
void run_before_removal_hook(std::string_view path);

}  // namespace mv
