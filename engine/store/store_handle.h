// An open results store: the store file mapped read-only and checked once, its roots, the
// paths removed since the scan, scratch memory for answers, the last-error text, and what the
// queries, delete jobs and disk-space code keep per store. The C interface's MvStoreHandle is
// this object; mv_store_open makes it and mv_store_close ends it.
//
// The open checks only the header and where each section lies; the records themselves are
// checked by whoever reads them, through the readers below, so a crafted store can make a
// call fail but never read outside the mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "mv.h"
#include "query/protected_locations.h"
#include "space/removal_overlay.h"
#include "space/space_section.h"
#include "store/removed_above.h"
#include "store/removed_paths.h"
#include "store/side_files.h"
#include "store/store_format.h"
#include "util/arena.h"
#include "util/paths.h"
#include "util/result.h"
#include "util/lock_file.h"
#include "util/unique_fd.h"

namespace mv {

// The smallest file opened, whatever its version claims.
inline constexpr uint64_t kStoreMinFileBytes = kStoreHeaderSize;

// A bump allocator reset at the start of every call on a handle. A reset keeps one buffer as
// large as everything the previous call used, so a handle that answers similar calls settles
// on one allocation per call.
class CallArena final : public std::pmr::memory_resource {
 public:
  CallArena() { rebuild(); }
  ~CallArena() override;
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;

  void reset();
  // Frees every buffer, the kept one included.
  void release();
  size_t kept_bytes() const { return kept_size_; }

 private:
  // Counts what the bump allocator takes beyond the kept buffer.
  class Upstream final : public std::pmr::memory_resource {
   public:
    size_t taken = 0;

   private:
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* p, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
      return this == &other;
    }
  };

  void rebuild();
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  Upstream upstream_;
  void* kept_ = nullptr;
  size_t kept_size_ = 0;
  std::optional<std::pmr::monotonic_buffer_resource> bump_;
};

// One live member of a duplicate group.
struct MemberView {
  std::string_view path;  // into the mapping: valid while the handle is open
  int64_t mtime;
  uint32_t index;  // within the group, removed members counted
  uint32_t clone_id;
};

// One live folder of an identical set.
struct SetFolderView {
  std::string_view path;  // into the mapping
  int64_t newest_mtime;
  uint64_t skipped_entries;
};

// One live member as the keeper choice sees it.
struct KeeperEntry {
  std::string_view path;  // a MemberView's path
  int64_t mtime;
  bool locked;   // protected: always kept
  uint8_t rank;  // of its place: the kRank parts that hold (query/cache_folders.h); lower is better
};

// The last group selection of the queries, kept from call to call. Its strings and list are
// owned through the handle's allocator; clear_selection_cache frees them.
struct SelectionCache {
  explicit SelectionCache(Allocator* alloc) : groups(alloc) {}

  std::string_view text;  // the filter text as received
  uint64_t min_bytes = 0;
  std::optional<std::string_view> under;
  std::optional<std::string_view> name;
  std::optional<std::string_view> ext;
  bool redundant_only = false;
  uint64_t removed_version = 0;       // of the removed-path set the list was built against
  std::pmr::vector<uint32_t> groups;  // group indices in selection order
  uint8_t mode = 0;                   // the group order it was built for
  bool valid = false;
};

struct StoreHandle {
  StoreHandle();
  ~StoreHandle();
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  Allocator* allocator = heap();  // everything long-lived in the handle
  CallArena call_arena;           // answers and per-call memory, until the next call
  // The whole store file, mapped read-only and private; every record reader goes through it.
  std::span<const uint8_t> data;
  // As read; a version 1 file's version-2 counters and reserved bytes read as 0.
  StoreHeader header{};
  std::string_view store_path;  // as given to open (NUL-terminated just past the view)
  StoreIdentity identity;       // named by the side files written for this store
  StringList roots;
  RemovedPathSet removed;
  SelectionCache selection_cache;
  std::string_view last_error;  // NUL-terminated just past the view; none when data() is null
  // Held while last_error is replaced or read: a call refused while a job runs on another
  // thread sets its text as the job may set its own.
  mutable std::mutex last_error_lock;
  // The delete job's progress and flags, also touched from a second thread while a job runs.
  std::atomic<uint64_t> delete_job_done{0};
  std::atomic<uint64_t> delete_job_total{0};
  std::atomic<uint8_t> delete_job_busy{0};
  std::atomic<uint8_t> delete_job_cancel{0};
  // The job's locks that every copy of the program takes, held from its claim to its release:
  // the lock file beside the store and the store's folder (invalid where one could not be had).
  HeldLockFile delete_lock_file;
  UniqueFd delete_lock_folder;
  std::pmr::vector<MemberView> member_scratch;  // filled by list_group_members
  std::pmr::vector<SetFolderView> set_scratch;
  std::pmr::unordered_set<uint32_t> clone_id_set;  // distinct copies of one group
  ProtectSettings protect;
  // Canonical, from the handle's allocator; resolved once at open, none without a home folder.
  std::optional<std::string_view> user_cache_folder;
  FolderKindCache* aux_arena = nullptr;  // its own allocation; emptied at every call
  std::pmr::vector<KeeperEntry> keeper_entries;
  std::pmr::vector<uint8_t> keeper_keep;
  std::pmr::vector<uint8_t> keeper_targets;
  SpaceView space_section_view;  // all zero without a disk-space section
  bool is_space_store = false;
  RemovalOverlay removal_overlay;  // never built at open; its arrays go with the handle
  FoldersAboveRemoved folders_above_removed{allocator};  // built at the first folder query
};

// Sets the protect home folder from `home` (home_dir() at open): trailing '/' removed, then
// canonical when it resolves; none when nothing is left or memory runs out.
void install_home_folder(StoreHandle& handle, std::optional<std::string_view> home);

// Sets the user's cache folder from `xdg_cache_home` (XDG_CACHE_HOME at open, null when unset)
// and the protect home folder (resolve_user_cache_folder); none when memory runs out.
void install_user_cache_folder(StoreHandle& handle, const char* xdg_cache_home);

// What every entry working on a handle does first: the previous call's answers and per-call
// memory go, and so does what the folder-kind cache learnt.
void begin_handle_call(StoreHandle& handle);

// Replace the last-error text with a copy and return it (null, and no text, when the copy
// cannot be made).
const char* set_error_text(StoreHandle& handle, std::string_view text);
// "scan results file is invalid" for Invalid, "scan results file is corrupted" otherwise.
const char* set_error_invalid_store(StoreHandle& handle, Error code);
const char* set_error_out_of_memory(StoreHandle& handle);
// Invalid and OutOfRange as set_error_invalid_store, OutOfMemory as set_error_out_of_memory,
// any other code its name ("NotFound").
const char* set_error_from_code(StoreHandle& handle, Error code);

// Bounds-checked readers of the mapping. Section extents were checked at open, so an index
// below the section's count is inside the file; anything else is OutOfRange.
template <class Record>
Result<Record> read_record(const StoreHandle& handle, StoreSection section, uint64_t index) {
  const SectionRef& ref = handle.header.section(section);
  if (index >= ref.count) return Error::OutOfRange;
  return load_record<Record>(handle.data.data() + ref.offset + index * sizeof(Record));
}

// The `length` bytes at `offset` of the blob, as a view into the mapping.
Result<std::string_view> blob_bytes(const StoreHandle& handle, uint64_t offset, uint64_t length);

// A run of `count` records from `first` lies inside the section.
bool run_in_section(const StoreHandle& handle, StoreSection section, uint64_t first,
                    uint64_t count);

// The group's live members (not in the removed-path set) in stored order, in the handle's
// member_scratch, which is emptied first. OutOfRange for a member or path outside the file,
// OutOfMemory.
Result<std::span<const MemberView>> list_group_members(StoreHandle& handle,
                                                       const DuplicateGroupRecord& group);

// The roots of a store that has no usable roots side file: for a disk-space store its
// top-level folders; otherwise the deepest folder holding every member and set folder, or none
// for a store without paths. A member run or path outside its section gives no roots.
// OutOfMemory.
Result<StringList> derive_roots(const StoreHandle& handle);

// Forgets the cached group selection; called after every removal.
void clear_selection_cache(StoreHandle& handle);
// Empties the user's protected lists.
void clear_user_protected(StoreHandle& handle);

}  // namespace mv

struct MvStoreHandle final : mv::StoreHandle {};
