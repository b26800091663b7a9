#include "scan/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "scan/file_info.h"
#include "scan/release_list.h"
#include "scan/scan_context.h"
#include "scan/walk_seams.h"
#include "util/ascii.h"
#include "util/deep_path.h"
#include "util/engine_thread.h"
#include "util/file_util.h"
#include "util/huge_pages.h"
#include "util/paths.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace mv {
namespace {

constexpr uint64_t kAbandonAfterNs = 250'000'000;  // after the first cancel seen
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr uint32_t kEntriesPerCheck = 4096;
constexpr size_t kLinkBufferBytes = 4096;
constexpr size_t kListingBufferBytes = 32768;  // what one getdents64 call may fill
constexpr std::string_view kCachedirSignature = "Signature: 8a477f597d28d172789f06886806bc55";

constexpr std::string_view kSteamLibrarySuffixes[] = {
    "/steamapps", "/.local/share/Steam", "/.steam", "/.var/app/com.valvesoftware.Steam",
    "/Library/Application Support/Steam"};

constexpr std::string_view kMediaLibrarySuffixes[] = {".photoslibrary", ".migratedphotolibrary",
                                                      ".photolibrary",  ".aplibrary",
                                                      ".musiclibrary",  ".tvlibrary"};

// An exclusion of one of these names is reported as "credentials" rather than "excluded".
bool is_credential_name(std::string_view name) {
  return std::find(credential_names.begin(), credential_names.end(), name) !=
         credential_names.end();
}

// --- system calls tests may replace -------------------------------------------------------

int libc_openat(int dir_fd, const char* path, int flags) { return ::openat(dir_fd, path, flags); }
ssize_t libc_getdents(int dir_fd, void* buffer, size_t size) {
  return ::getdents64(dir_fd, buffer, size);
}
ssize_t libc_readlinkat(int dir_fd, const char* name, char* buf, size_t size) {
  return ::readlinkat(dir_fd, name, buf, size);
}
constexpr WalkSyscalls kLibcSyscalls{libc_openat, libc_getdents, libc_readlinkat, monotonic_ns};
std::atomic<const WalkSyscalls*> g_syscalls{&kLibcSyscalls};

std::atomic<int64_t> g_live_states{0};
struct LiveStateCount {
  LiveStateCount() { g_live_states.fetch_add(1, std::memory_order_relaxed); }
  ~LiveStateCount() { g_live_states.fetch_sub(1, std::memory_order_relaxed); }
};

// --- helpers -------------------------------------------------------------------------------

bool is_media_library_name(std::string_view name) {
  // Every suffix ends in "library": almost every name fails on that one test.
  if (!ends_with_ignoring_ascii_case(name, "library")) return false;
  return std::any_of(std::begin(kMediaLibrarySuffixes), std::end(kMediaLibrarySuffixes),
                     [&](std::string_view s) { return ends_with_ignoring_ascii_case(name, s); });
}

// Every folder path the walk holds is followed in memory by a '/': the folder's files view
// those bytes as their prefix, so a folder's path is stored once, not once per file.
std::string_view files_prefix(std::string_view folder) {
  if (!folder.empty() && folder.back() == '/') return folder;  // only the root "/"
  return {folder.data(), folder.size() + 1};
}

// prefix + name, followed by the '/' a folder's files need.
std::string_view join_path(Arena& arena, std::string_view prefix, std::string_view name) {
  const size_t size = prefix.size() + name.size();
  char* p = static_cast<char*>(arena.allocate(size + 1, 1));
  SplitPath(prefix, name).copy_to(p);
  p[size] = '/';
  return {p, size};
}

std::string_view copy_name(Arena& arena, std::string_view name) {
  char* p = static_cast<char*>(arena.allocate(name.size(), 1));
  std::memcpy(p, name.data(), name.size());
  return {p, name.size()};
}

// Path bytes in chunks of one size: an arena that grows geometrically leaves a third of its
// last buffer unused on average, in every worker, for as long as the scan keeps the paths.
class PathArena final : public Arena {
 public:
  PathArena() : Arena(64) {}
  ~PathArena() override {
    for (const Block& b : blocks_) heap()->deallocate(b.bytes, b.size, alignof(std::max_align_t));
  }

 protected:
  void* do_allocate(size_t bytes, size_t alignment) override {
    uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + alignment - 1) & ~(alignment - 1);
    if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
      const size_t size = std::max(bytes + alignment, kChunkBytes);
      blocks_.reserve(blocks_.size() + 1);
      char* chunk = static_cast<char*>(heap()->allocate(size, alignof(std::max_align_t)));
      blocks_.push_back({chunk, size});
      next_ = chunk;
      end_ = chunk + size;
      at = (reinterpret_cast<uintptr_t>(next_) + alignment - 1) & ~(alignment - 1);
    }
    next_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

 private:
  // Large enough that a scan unmaps a few dozen chunks, not hundreds: each unmap stops every
  // processor the scan ran on. The unused end of a worker's last chunk is never touched.
  static constexpr size_t kChunkBytes = 1 << 20;
  struct Block {
    char* bytes;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// --- walk state ----------------------------------------------------------------------------

enum WorkerState : uint8_t { kRunning = 0, kOpening = 1, kAbandoned = 2, kFinished = 3 };

struct WalkFileEntry {
  SplitPath path;
  uint64_t size;
  uint64_t inode;
  uint64_t device;
  int64_t mtime;
  uint64_t allocated;
  uint64_t clone_identity;
  uint32_t link_count;
  bool dataless;
};

// A worker's file entries in fixed chunks mapped for themselves: a list that doubles would
// copy every entry again at each step onto pages never touched before, which costs more than
// the copy, and a chunk from the heap would stay in the worker's heap once read.
class FileEntryChunks {
 public:
  FileEntryChunks() = default;
  FileEntryChunks(const FileEntryChunks&) = delete;
  FileEntryChunks& operator=(const FileEntryChunks&) = delete;
  ~FileEntryChunks() { clear(); }

  void push_back(const WalkFileEntry& entry) {
    if (used_ == kChunkEntries || chunks_.empty()) {
      chunks_.reserve(chunks_.size() + 1);
      void* chunk = ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (chunk == MAP_FAILED) throw std::bad_alloc();
      chunks_.push_back(static_cast<WalkFileEntry*>(chunk));
      used_ = 0;
    }
    chunks_.back()[used_++] = entry;
    ++size_;
  }
  size_t size() const { return size_; }

  // Calls f(entry) for every entry in order, unmapping each chunk once it is read.
  template <class F>
  void drain(F f) {
    for (size_t c = 0; c < chunks_.size(); ++c) {
      const size_t n = c + 1 == chunks_.size() ? used_ : kChunkEntries;
      for (size_t i = 0; i < n; ++i) f(chunks_[c][i]);
      ::munmap(chunks_[c], kChunkBytes);
      chunks_[c] = nullptr;
    }
    clear();
  }
  void clear() {
    for (WalkFileEntry* chunk : chunks_)
      if (chunk) ::munmap(chunk, kChunkBytes);
    std::vector<WalkFileEntry*>().swap(chunks_);
    used_ = size_ = 0;
  }

 private:
  static constexpr size_t kChunkBytes = 1 << 20;  // as for path bytes
  static constexpr size_t kChunkEntries = kChunkBytes / sizeof(WalkFileEntry);
  std::vector<WalkFileEntry*> chunks_;
  size_t used_ = 0;
  size_t size_ = 0;
};

struct WalkShared;

// A listed folder's descriptor, shared with its subfolders on the stack, which are opened
// relative to it: the kernel then resolves one name per folder, however deep the walk goes,
// and a folder renamed or swapped for a link above them cannot lead the walk elsewhere. It
// lives in the lister's arena; whichever of the folder and its subfolders lets go last
// closes it.
struct HeldFolder {
  std::atomic<uint32_t> refs{1};
  int fd = -1;
};

struct PendingFolder {
  std::string_view path;
  HeldFolder* parent = nullptr;  // null: opened by its whole path
};

// One thread's share of a walk: everything it records is its own until folding.
struct WalkWorker {
  WalkShared* shared = nullptr;
  uint32_t index = 0;
  std::unique_ptr<Arena> arena;
  FileEntryChunks file_entries;
  std::vector<FolderTally> folder_tallies;
  std::vector<LinkRecord> links;
  std::vector<IncompleteDirRecord> incomplete;
  std::vector<SkipRecord> skips;
  uint64_t walk_errors = 0;
  uint64_t excluded_entries = 0;
  std::atomic<uint8_t> state{kRunning};
  // The name or path being opened, NUL-terminated; an abandoned open may still read it, so it
  // lives as long as the shared state.
  std::unique_ptr<char[]> path_buffer;
  // Listed straight from the kernel: a DIR stream would cost three more calls per folder.
  std::unique_ptr<char[]> listing;
};

// One walk_root call. Threads abandoned while opening a folder keep it alive through their
// reference after walk_root returned; it points at the configuration, but nothing touches that
// after the walk, and its destructor reads nothing but its own members.
struct WalkShared {
  LiveStateCount live;
  WalkConfig* config = nullptr;
  std::string_view root;  // the very view pushed first, so the root is known by identity
  std::unordered_set<std::string_view> exclude_names;
  std::mutex mutex;
  std::condition_variable work_cv;      // new work, an error, or the end of the walk
  std::condition_variable finished_cv;  // a worker thread ended; wakes the watchdog early
  std::vector<PendingFolder> stack;     // taken last-in first-out
  uint64_t active = 0;
  Error first_error = Error::None;
  // Descriptors held for subfolders, and how many may be: a walk must leave the process
  // descriptors to open files with, so beyond this subfolders are opened by their paths.
  std::atomic<uint32_t> held_folders{0};
  uint32_t held_limit = 0;
  std::unique_ptr<WalkWorker[]> workers;

  WalkShared() = default;
  WalkShared(const WalkShared&) = delete;
  WalkShared& operator=(const WalkShared&) = delete;
  ~WalkShared() { drop_pending(); }

  void let_go(HeldFolder* folder) {
    if (folder == nullptr || folder->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    UniqueFd closing(folder->fd);
    held_folders.fetch_sub(1, std::memory_order_relaxed);
  }
  // Folders a stopped walk left on the stack give their parents back.
  void drop_pending() {
    for (const PendingFolder& p : stack) let_go(p.parent);
    stack.clear();
  }
};

void add_file_entry(WalkWorker& w, const SplitPath& path, const FileInfo& info) {
  w.file_entries.push_back({path, info.size, info.inode, info.device, info.mtime, info.allocated,
                            info.clone_identity, info.link_count, info.dataless});
}

// Records the skip of a whole folder; by_rule tells an exclusion from a read failure, and
// `unread` a folder that could not be read from one reached a second time.
void skip_folder(WalkWorker& w, std::string_view folder, SkipReason reason, bool by_rule,
                 bool unread = false) {
  (by_rule ? w.excluded_entries : w.walk_errors) += 1;
  if (!w.shared->config->record_details) return;
  const size_t slash = folder.rfind('/');
  if (slash != std::string_view::npos)
    w.incomplete.push_back({folder.substr(0, slash == 0 ? 1 : slash), by_rule});
  w.skips.push_back({folder, reason, true, unread});
}

void push_folder(WalkShared& s, std::string_view path, HeldFolder* parent) {
  if (parent) parent->refs.fetch_add(1, std::memory_order_relaxed);
  try {
    std::lock_guard lock(s.mutex);
    s.stack.push_back({path, parent});
  } catch (const std::bad_alloc&) {
    s.let_go(parent);
    throw;
  }
  s.work_cv.notify_one();
}

// The descriptor of the folder being listed, handed to its subfolders once the first of them
// is pushed; let go when the listing ends.
class FolderLease {
 public:
  FolderLease(WalkShared& s, WalkWorker& w, UniqueFd fd) : s_(s), w_(w), fd_(std::move(fd)) {}
  FolderLease(const FolderLease&) = delete;
  FolderLease& operator=(const FolderLease&) = delete;
  ~FolderLease() { s_.let_go(held_); }

  int fd() const { return held_ ? held_->fd : fd_.get(); }

  // What a subfolder is opened relative to: null when the walk holds as many as it may.
  HeldFolder* for_subfolder() {
    if (held_ == nullptr && !refused_) {
      // Counted first, so that workers deciding at once cannot pass the limit together.
      if (s_.held_folders.fetch_add(1, std::memory_order_relaxed) >= s_.held_limit) {
        s_.held_folders.fetch_sub(1, std::memory_order_relaxed);
        refused_ = true;
        return nullptr;
      }
      void* at;
      try {
        at = w_.arena->allocate(sizeof(HeldFolder), alignof(HeldFolder));
      } catch (...) {
        s_.held_folders.fetch_sub(1, std::memory_order_relaxed);
        throw;
      }
      held_ = new (at) HeldFolder;
      held_->fd = fd_.release();
    }
    return held_;
  }

 private:
  WalkShared& s_;
  WalkWorker& w_;
  UniqueFd fd_;
  HeldFolder* held_ = nullptr;
  bool refused_ = false;
};

std::optional<SkipReason> excluded_name_reason(const WalkShared& s, std::string_view name) {
  if (!s.exclude_names.empty() && s.exclude_names.count(name))
    return is_credential_name(name) ? SkipReason::Credentials : SkipReason::Excluded;
  if (s.config->skip_media_libraries && is_media_library_name(name)) return SkipReason::AppLibrary;
  return std::nullopt;
}

// One record of a getdents64 listing.
struct ListedEntry {
  uint64_t d_ino;
  int64_t d_off;
  uint16_t d_reclen;
  uint8_t d_type;
  char d_name[1];
};

// The entries of an open folder, one at a time, from listings of the worker's buffer.
class Listing {
 public:
  Listing(int fd, char* buffer) : fd_(fd), buffer_(buffer) {}

  // The next entry; null at the end or when the listing failed (failed() tells).
  const ListedEntry* next() {
    if (at_ == filled_) {
      if (ended_) return nullptr;
      const ssize_t n = walk_syscalls().getdents(fd_, buffer_, kListingBufferBytes);
      if (n <= 0) {
        failed_ = n < 0;
        ended_ = true;
        return nullptr;
      }
      at_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    const auto* entry = reinterpret_cast<const ListedEntry*>(buffer_ + at_);
    at_ += entry->d_reclen;
    return entry;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  char* buffer_;
  size_t at_ = 0;
  size_t filled_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

// Reads the entries of an open folder and records its tally.
Error read_entries(WalkWorker& w, std::string_view folder, FolderLease& lease) {
  WalkShared& s = *w.shared;
  const WalkConfig& cfg = *s.config;
  const int fd = lease.fd();  // the same number once it is held for subfolders
  Listing listing(fd, w.listing.get());
  uint32_t skipped = 0;
  bool had_error = false;
  uint64_t found = 0;  // accepted since the last publication
  uint64_t seen = 0;
  const std::string_view prefix = files_prefix(folder);

  for (;;) {
    const ListedEntry* de = listing.next();
    if (!de) {
      // A listing cut short must not pass for a complete folder.
      if (listing.failed()) {
        ++w.walk_errors;
        had_error = true;
        if (cfg.record_details && cfg.record_cut_listings)
          w.skips.push_back({folder, SkipReason::Unreadable, true, true});
      }
      break;
    }
    const std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    if (++seen % kEntriesPerCheck == 0) {
      if (progress_cancelled(cfg.progress)) return Error::Cancelled;
      progress_add_files_found(cfg.progress, found);
      found = 0;
    }
    std::string_view child;
    auto child_path = [&] {
      if (child.empty()) child = join_path(*w.arena, prefix, name);
      return child;
    };
    auto file_path = [&] { return SplitPath(prefix, copy_name(*w.arena, name)); };
    // `unread`: the entry itself could not be read, as against a link that led nowhere.
    auto read_failure = [&](bool is_folder, bool unread = true) {
      ++w.walk_errors;
      had_error = true;
      if (cfg.record_details)
        w.skips.push_back({child_path(), SkipReason::Unreadable, is_folder, unread});
    };

    if (name[0] == '.' && !cfg.include_hidden) {
      ++skipped;
      continue;
    }
    if (auto reason = excluded_name_reason(s, name)) {
      ++w.excluded_entries;
      ++skipped;
      if (cfg.record_details) w.skips.push_back({child_path(), *reason, de->d_type == DT_DIR});
      continue;
    }
    if (folder.size() + 1 + name.size() > kMaxWalkPathBytes) {
      read_failure(de->d_type == DT_DIR);
      continue;
    }

    unsigned type = de->d_type;
    FileInfo info;
    if (type == DT_REG || type == DT_UNKNOWN) {
      struct statx st;
      if (::statx(fd, de->d_name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kFileInfoStatxMask,
                  &st) != 0) {
        read_failure(false);
        continue;
      }
      info = file_info_from_statx(st);
      type = IFTODT(info.mode);
    }

    switch (type) {
      case DT_DIR:
        push_folder(s, child_path(), lease.for_subfolder());
        break;
      case DT_REG:
        if (!cfg.never_scan_paths.empty() &&
            path_in_list(cfg.never_scan_paths, SplitPath(prefix, name))) {
          ++w.excluded_entries;
          ++skipped;
          if (cfg.record_details) w.skips.push_back({child_path(), SkipReason::Excluded, false});
        } else if (size_within_bounds(info.size, cfg.min_size, cfg.max_size)) {
          add_file_entry(w, file_path(), info);
          ++found;
        }
        break;
      case DT_LNK:
        if (cfg.follow_symlinks) {
          struct statx st;
          if (::statx(fd, de->d_name, AT_STATX_DONT_SYNC, kFileInfoStatxMask, &st) != 0) {
            read_failure(false, false);
            break;
          }
          info = file_info_from_statx(st);
          if (is_directory(info)) {
            push_folder(s, child_path(), lease.for_subfolder());  // the visited set ends loops
          } else if (is_regular(info)) {
            if (size_within_bounds(info.size, cfg.min_size, cfg.max_size)) {
              add_file_entry(w, file_path(), info);
              ++found;
            }
          } else {
            ++skipped;
          }
        } else if (cfg.record_details) {
          char target[kLinkBufferBytes];
          const ssize_t n = walk_syscalls().readlinkat(fd, de->d_name, target, sizeof target);
          if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
            read_failure(false, false);  // 4096 bytes may be a cut text
            break;
          }
          MV_TRY_ASSIGN(const std::string_view text,
                        copy_bytes(w.arena.get(), {target, static_cast<size_t>(n)}));
          w.links.push_back({child_path(), text});
        }
        break;
      default:
        ++skipped;  // devices, pipes, sockets
        break;
    }
  }
  if (cfg.record_details) w.folder_tallies.push_back({folder, skipped, had_error});
  progress_add_files_found(cfg.progress, found);
  return Error::None;
}

#ifdef MORVAST_TEST_HOOKS
// End-to-end tests hold a real scan in its first phase: the open of the folder that
// MV_TEST_HOLD_OPENDIR names waits for the walk's cancel, then fails as an unreadable folder;
// or, when the test removes that folder first, goes on and finds it gone, so the scan ends.
// It polls often enough to return long before the watchdog would abandon the worker.
bool held_open_failed(std::string_view folder, const ProgressBlock* progress) {
  const char* held = ::getenv("MV_TEST_HOLD_OPENDIR");
  if (held == nullptr || *held == '\0' || folder != held) return false;
  while (!progress_cancelled(progress)) {
    if (::access(held, F_OK) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  errno = EIO;
  return true;
}
#endif

// Opens a popped folder by its name relative to its parent's descriptor; without one, by its
// path, piece by piece when it is too long for one call.
int open_folder(WalkWorker& w, const PendingFolder& folder, int flags) {
#ifdef MORVAST_TEST_HOOKS
  if (held_open_failed(folder.path, w.shared->config->progress)) return -1;
#endif
  std::string_view text = folder.path;
  int at = AT_FDCWD;
  if (folder.parent != nullptr) {
    text.remove_prefix(text.rfind('/') + 1);
    at = folder.parent->fd;
  } else if (text.size() > kMaxCallPathBytes) {
    return open_deep_path(text, flags, walk_syscalls().openat);
  }
  std::memcpy(w.path_buffer.get(), text.data(), text.size());
  w.path_buffer[text.size()] = '\0';
  return walk_syscalls().openat(at, w.path_buffer.get(), flags);
}

// The parent a popped folder is opened relative to; let go once the folder is open or passed
// over, so that a parent's descriptor is held no longer than its subfolders need it.
class ParentRef {
 public:
  ParentRef(WalkShared& s, HeldFolder* parent) : s_(s), parent_(parent) {}
  ParentRef(const ParentRef&) = delete;
  ParentRef& operator=(const ParentRef&) = delete;
  ~ParentRef() { let_go(); }
  void let_go() { s_.let_go(std::exchange(parent_, nullptr)); }

 private:
  WalkShared& s_;
  HeldFolder* parent_;
};

// The folder checks, then the entries. Abandoned: the watchdog gave up on this worker while it
// was opening the folder; nothing shared may be touched any more.
Error list_folder(WalkWorker& w, const PendingFolder& pending) {
  WalkShared& s = *w.shared;
  WalkConfig& cfg = *s.config;
  const std::string_view folder = pending.path;
  const bool is_root = folder.data() == s.root.data() && folder.size() == s.root.size();
  ParentRef parent(s, pending.parent);

  if (!is_root && path_in_list(cfg.never_scan_paths, folder)) {
    skip_folder(w, folder, SkipReason::Excluded, true);
    return Error::None;
  }
  if (!is_root && cfg.skip_steam_libraries && is_steam_library(folder)) {
    skip_folder(w, folder, SkipReason::AppLibrary, true);
    return Error::None;
  }

  // A folder swapped for a link since it was listed must not lead the walk elsewhere.
  const int flags =
      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root || cfg.follow_symlinks ? 0 : O_NOFOLLOW);
  w.state.store(kOpening);
  const int fd = open_folder(w, pending, flags);
  const int open_errno = errno;
  UniqueFd fd_owner(fd);
  parent.let_go();
  uint8_t expected = kOpening;
  if (!w.state.compare_exchange_strong(expected, kRunning)) return Error::Abandoned;
  if (fd < 0) {
    const bool denied = open_errno == EACCES || open_errno == EPERM;
    skip_folder(w, folder, denied ? SkipReason::Denied : SkipReason::Unreadable, false, true);
    return Error::None;
  }

  if (!is_root && cfg.skip_cachedir_folders && has_cachedir_tag(fd)) {
    skip_folder(w, folder, SkipReason::Excluded, true);
    return Error::None;
  }
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &st) != 0) {
    skip_folder(w, folder, SkipReason::Unreadable, false, true);
    return Error::None;
  }
  const uint64_t device = statx_device(st);
  if (!is_root && !cfg.never_scan_folders.empty() &&
      std::find(cfg.never_scan_folders.begin(), cfg.never_scan_folders.end(),
                DevIno{device, st.stx_ino}) != cfg.never_scan_folders.end()) {
    skip_folder(w, folder, SkipReason::Excluded, true);
    return Error::None;
  }
  if (!is_root && cfg.same_volume &&
      std::find(cfg.root_devices.begin(), cfg.root_devices.end(), device) ==
          cfg.root_devices.end()) {
    skip_folder(w, folder, SkipReason::OtherVolume, true);
    return Error::None;
  }
  bool first_arrival;
  {
    std::lock_guard lock(cfg.visited_lock);
    first_arrival = cfg.visited_folders.insert({device, st.stx_ino}).second;
  }
  if (!first_arrival) {
    skip_folder(w, folder, SkipReason::Unreadable, false);
    return Error::None;
  }
  FolderLease lease(s, w, std::move(fd_owner));
  return read_entries(w, folder, lease);
}

Error process_folder(WalkWorker& w, const PendingFolder& folder) {
  ProgressBlock* progress = w.shared->config->progress;
  if (progress_cancelled(progress)) {
    w.shared->let_go(folder.parent);
    return Error::Cancelled;
  }
  progress_begin_item(progress, w.index, folder.path);
  Error result;
  try {
    result = list_folder(w, folder);
  } catch (const std::bad_alloc&) {
    result = Error::OutOfMemory;
  }
  // An abandoned worker's slot was released by the watchdog.
  if (result != Error::Abandoned) progress_end_item(progress, w.index);
  return result;
}

void worker_loop(WalkWorker& w) {
  WalkShared& s = *w.shared;
  for (;;) {
    PendingFolder folder;
    {
      std::unique_lock lock(s.mutex);
      for (;;) {
        if (s.first_error != Error::None) return;
        if (!s.stack.empty()) {
          folder = s.stack.back();
          s.stack.pop_back();
          ++s.active;
          break;
        }
        if (s.active == 0) return;
        s.work_cv.wait(lock);
      }
    }
    const Error result = process_folder(w, folder);
    if (result == Error::Abandoned) return;
    std::lock_guard lock(s.mutex);
    --s.active;
    if (result != Error::None && s.first_error == Error::None) s.first_error = result;
    if (s.first_error != Error::None || (s.active == 0 && s.stack.empty())) s.work_cv.notify_all();
  }
}

void run_worker_thread(WalkShared& s, uint32_t index) {
  WalkWorker& w = s.workers[index];
  worker_loop(w);
  uint8_t expected = kRunning;
  if (w.state.compare_exchange_strong(expected, kFinished)) {
    std::lock_guard lock(s.mutex);
    s.finished_cv.notify_all();
  }
}

// The caller's watchdog: waits until no started worker is running or opening. From 250 ms
// after the first cancel it saw, workers stuck opening a folder are abandoned and their progress
// slots released (they will never write them again). True when one was abandoned.
bool stop_walk_workers(WalkShared& s, uint32_t started) {
  ProgressBlock* progress = s.config->progress;
  uint64_t cancel_seen_ns = 0;
  bool cancel_seen = false;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (progress_cancelled(progress)) {
      const uint64_t now = walk_syscalls().now_ns();
      if (!cancel_seen) {
        cancel_seen = true;
        cancel_seen_ns = now;
        if (s.first_error == Error::None) s.first_error = Error::Cancelled;
        s.work_cv.notify_all();
      } else if (now - cancel_seen_ns >= kAbandonAfterNs) {
        for (uint32_t i = 0; i < started; ++i) {
          uint8_t expected = kOpening;
          if (s.workers[i].state.compare_exchange_strong(expected, kAbandoned))
            progress_end_item(progress, i);
        }
      }
    }
    uint32_t live = 0;
    for (uint32_t i = 0; i < started; ++i) {
      const uint8_t state = s.workers[i].state.load();
      live += state == kRunning || state == kOpening;
    }
    if (live == 0) break;
    s.finished_cv.wait_for(lock, kPollInterval);
  }
  for (uint32_t i = 0; i < started; ++i)
    if (s.workers[i].state.load() == kAbandoned) return true;
  return false;
}

// Room for `extra` more elements. The lists live across every root of a scan: growing them to
// exactly what each root adds would copy all earlier records again for every root.
template <class List>
void reserve_more(List& list, size_t extra) {
  const size_t wanted = list.size() + extra;
  if (wanted <= list.capacity()) return;
  try {
    list.reserve(std::max(wanted, 2 * list.capacity()));
  } catch (const std::bad_alloc&) {
    list.reserve(wanted);  // what fits is enough; this one throws when even that does not
  }
}

// Makes room for every worker's records at once: growing the lists worker by worker would copy
// them again for each worker, with the old and the new copy alive together at the peak.
Error reserve_for_folding(WalkConfig& cfg, const WalkWorker* workers, uint32_t count,
                          const WalkWorker& root) {
  size_t files = root.file_entries.size(), tallies = root.folder_tallies.size();
  size_t links = root.links.size(), incomplete = root.incomplete.size();
  size_t skips = root.skips.size();
  for (uint32_t i = 0; i < count; ++i) {
    files += workers[i].file_entries.size();
    tallies += workers[i].folder_tallies.size();
    links += workers[i].links.size();
    incomplete += workers[i].incomplete.size();
    skips += workers[i].skips.size();
  }
  try {
    reserve_more(cfg.files, files);
    advise_huge_pages(cfg.files.data() + cfg.files.size(),
                      (cfg.files.capacity() - cfg.files.size()) * sizeof(FileRecord));
    reserve_more(cfg.folder_tallies, tallies);
    reserve_more(cfg.links, links);
    reserve_more(cfg.incomplete, incomplete);
    reserve_more(cfg.skips, skips);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::None;
}

void fill_record(FileRecord& r, const WalkFileEntry& e) {
  r.path = e.path;
  r.size = e.size;
  r.identity.inode = e.inode;
  r.identity.device = e.device;
  r.mtime = e.mtime;
  r.allocated = std::min(e.allocated, kMaxRecordAllocated);
  r.identity.clone_identity = e.clone_identity;
  r.identity.link_count = e.link_count;
  r.dataless = e.dataless;
}

// Moves a worker's records into the configuration. The arena moves first, into room reserved
// before the walk, so no record ever outlives the bytes it views. `files_copied`: the file
// entries are in cfg.files already.
Error fold_worker(WalkConfig& cfg, WalkWorker& w, bool files_copied = false) {
  if (w.arena) cfg.worker_arenas.push_back(std::move(w.arena));
  cfg.walk_errors += w.walk_errors;
  cfg.excluded_entries += w.excluded_entries;
  Error result = Error::None;
  try {
    if (!files_copied) {
      reserve_more(cfg.files, w.file_entries.size());
      w.file_entries.drain([&](const WalkFileEntry& e) {
        FileRecord r;
        fill_record(r, e);
        cfg.files.push_back(r);
      });
    }
    cfg.folder_tallies.insert(cfg.folder_tallies.end(), w.folder_tallies.begin(),
                              w.folder_tallies.end());
    cfg.links.insert(cfg.links.end(), w.links.begin(), w.links.end());
    cfg.incomplete.insert(cfg.incomplete.end(), w.incomplete.begin(), w.incomplete.end());
    cfg.skips.insert(cfg.skips.end(), w.skips.begin(), w.skips.end());
  } catch (const std::bad_alloc&) {
    result = Error::OutOfMemory;
  }
  w.file_entries.clear();
  release_list(w.folder_tallies);
  release_list(w.links);
  release_list(w.incomplete);
  release_list(w.skips);
  return result;
}

// Below this many entries one thread copies them faster than threads start.
constexpr size_t kParallelFoldEntries = 16384;

// Appends every worker's file entries to cfg.files in worker order, one thread per worker. The
// room is reserved. A first touch of fresh memory costs more than the copy, so threads first
// write the new records' pages side by side, only to fault them in; the records are then
// constructed on warm pages and filled in, again side by side. False, with nothing changed,
// when there is no memory for the work's own state: the caller then copies on one thread.
bool copy_file_entries_in_parallel(WalkConfig& cfg, WalkWorker* workers, uint32_t count) {
  const size_t base = cfg.files.size();
  std::vector<size_t> start;
  std::atomic<uint32_t> next{0};
  std::function<void(uint32_t)> touch, fill;
  try {
    start.assign(count + 1, base);
    touch = [&](uint32_t) {
      auto* raw = reinterpret_cast<unsigned char*>(cfg.files.data());
      for (uint32_t i; (i = next.fetch_add(1)) < count;)
        std::memset(raw + start[i] * sizeof(FileRecord), 0,
                    (start[i + 1] - start[i]) * sizeof(FileRecord));
    };
    fill = [&](uint32_t) {
      for (uint32_t i; (i = next.fetch_add(1)) < count;) {
        FileRecord* out = cfg.files.data() + start[i];
        workers[i].file_entries.drain([&](const WalkFileEntry& e) { fill_record(*out++, e); });
      }
    };
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) start[i + 1] = start[i] + workers[i].file_entries.size();
  run_engine_pool(count, touch);
  cfg.files.resize(start[count]);  // within the reserved room: nothing moves
  next = 0;
  run_engine_pool(count, fill);
  return true;
}

// Folder descriptors one walk may hold for subfolders waiting on the stack: a share of what the
// process may open, since a duplicate scan, a disk-space scan and a comparison can walk at once
// and the hash pools, the window and its libraries open files of their own meanwhile.
#ifdef MORVAST_TEST_HOOKS
std::atomic<int64_t> g_test_held_limit{-1};
#endif

uint32_t held_folder_limit() {
#ifdef MORVAST_TEST_HOOKS
  if (const int64_t set = g_test_held_limit.load(); set >= 0) return static_cast<uint32_t>(set);
#endif
  constexpr rlim_t kMost = 4096;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 64;
  return static_cast<uint32_t>(std::min(limit.rlim_cur / 8, kMost));
}

// The abandonable root probe: a thread opens the root so that a hung mount blocks the thread,
// not the caller.
struct RootProbe {
  LiveStateCount live;
  std::string path;
  std::atomic<uint32_t> result{0};  // 0 or the errno of the failed open
  std::atomic<uint8_t> state{0};    // 0 idle, 1 opening, 2 abandoned, 3 done
  std::mutex mutex;
  std::condition_variable done_cv;
};

void run_probe(RootProbe& p) {
  p.state.store(1);
  const int fd =
      walk_syscalls().openat(AT_FDCWD, p.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int open_errno = errno;
  UniqueFd owner(fd);
  uint8_t expected = 1;
  if (!p.state.compare_exchange_strong(expected, 0)) return;  // abandoned
  p.result.store(fd < 0 ? static_cast<uint32_t>(open_errno) : 0);
  std::lock_guard lock(p.mutex);
  expected = 0;
  p.state.compare_exchange_strong(expected, 3);
  p.done_cv.notify_all();
}

Error probe_root(ProgressBlock* progress, const std::string& path) {
  auto probe = std::make_shared<RootProbe>();
  probe->path = path;
  EngineThread thread;
  // The thread holds its own reference, so an abandoned probe frees itself when open returns.
  if (!thread.start([held = probe]() mutable {
        auto p = std::move(held);
        run_probe(*p);
      })) {
    run_probe(*probe);
  } else {
    bool shown = false;
    uint64_t cancel_seen_ns = 0;
    bool cancel_seen = false;
    std::unique_lock lock(probe->mutex);
    while (probe->state.load() != 3) {
      if (progress && !shown) {
        progress_begin_item(progress, 0, path);
        shown = true;
      }
      if (progress_cancelled(progress)) {
        const uint64_t now = walk_syscalls().now_ns();
        uint8_t expected = 1;
        if (!cancel_seen) {
          cancel_seen = true;
          cancel_seen_ns = now;
        } else if (now - cancel_seen_ns >= kAbandonAfterNs &&
                   probe->state.compare_exchange_strong(expected, 2)) {
          lock.unlock();
          thread.detach();
          progress_end_item(progress, 0);
          return Error::Cancelled;
        }
      }
      probe->done_cv.wait_for(lock, kPollInterval);
    }
    lock.unlock();
    thread.join();
    if (shown) progress_end_item(progress, 0);
  }
  return probe->result.load() != 0 ? Error::CannotOpenDirectory : Error::None;
}

Error walk_root_impl(WalkConfig& cfg, std::string_view root_in) {
  if (root_in.size() > kMaxRootPathBytes) return Error::PathTooLong;
  root_in = drop_one_trailing_slash(root_in);
  const uint32_t worker_count = walk_worker_count(cfg.threads);

  // Room for every arena this walk can fold, taken first: once the root is in `roots`, its
  // arena must reach worker_arenas whatever fails later.
  reserve_more(cfg.worker_arenas, worker_count + 1);
  reserve_more(cfg.roots, 1);
  reserve_more(cfg.root_devices, 1);

  WalkWorker root_ctx;
  root_ctx.arena = std::make_unique<Arena>(root_in.size() + 64);
  // Followed by the '/' its files' prefix takes (a root file has none, and ignores it).
  const std::string_view root = join_path(*root_ctx.arena, root_in, {});
  const std::string root_c(root);

  struct statx st;
  if (::statx(AT_FDCWD, root_c.c_str(), AT_STATX_DONT_SYNC, kFileInfoStatxMask, &st) != 0)
    return Error::StatFailed;
  const FileInfo info = file_info_from_statx(st);
  if (is_regular(info)) {
    if (size_within_bounds(info.size, cfg.min_size, cfg.max_size)) {
      add_file_entry(root_ctx, root, info);
      progress_add_files_found(cfg.progress, 1);
    }
    return fold_worker(cfg, root_ctx);
  }
  if (!is_directory(info)) return Error::NotADirectory;

  MV_TRY(probe_root(cfg.progress, root_c));

  cfg.roots.push_back(root);
  cfg.root_devices.push_back(info.device);

  Error result = Error::None;
  std::shared_ptr<WalkShared> shared;
  std::vector<EngineThread> threads;
  try {
    shared = std::make_shared<WalkShared>();
    shared->config = &cfg;
    shared->root = root;
    shared->exclude_names.insert(cfg.exclude_names.begin(), cfg.exclude_names.end());
    shared->workers.reset(new WalkWorker[worker_count]);
    for (uint32_t i = 0; i < worker_count; ++i) {
      WalkWorker& w = shared->workers[i];
      w.shared = shared.get();
      w.index = i;
      w.arena = std::make_unique<PathArena>();
      w.path_buffer.reset(new char[kMaxWalkPathBytes + 1]);
      w.listing.reset(new char[kListingBufferBytes]);
    }
    shared->stack.push_back({root, nullptr});
    shared->held_limit = held_folder_limit();
    threads.reserve(worker_count);
  } catch (const std::bad_alloc&) {
    result = Error::OutOfMemory;
  }
  if (result != Error::None) {
    (void)fold_worker(cfg, root_ctx);  // the walk failed already; this keeps `roots` valid
    return result;
  }

  uint32_t started = 0;
  for (; started < worker_count; ++started) {
    EngineThread t;
    bool ok = false;
    try {
      ok = t.start([held = shared, started]() mutable {
        auto s = std::move(held);
        run_worker_thread(*s, started);
      });
    } catch (const std::bad_alloc&) {
    }
    if (!ok) break;
    threads.push_back(std::move(t));
  }

  if (started == 0) {
    worker_loop(shared->workers[0]);
  } else if (stop_walk_workers(*shared, started)) {
    // The stack goes with the shared state, once the abandoned workers let go of it.
    for (uint32_t i = 0; i < started; ++i) {
      if (shared->workers[i].state.load() == kAbandoned)
        threads[i].detach();
      else
        threads[i].join();
    }
    // Folders still waiting would keep their parents' descriptors until the last abandoned
    // open returns, on a hung mount never. Abandoned workers no longer touch the stack; each
    // keeps its own parent through its reference.
    {
      std::lock_guard lock(shared->mutex);
      shared->drop_pending();
    }
    // The other workers' records are dropped with the shared state; the root's arena must
    // stay, since `roots` views it.
    (void)fold_worker(cfg, root_ctx);
    return Error::Cancelled;
  }
  for (EngineThread& t : threads) t.join();
  shared->drop_pending();

  WalkWorker* workers = shared->workers.get();
  Error fold_error = reserve_for_folding(cfg, workers, worker_count, root_ctx);
  size_t entries = 0;
  for (uint32_t i = 0; i < worker_count; ++i) entries += workers[i].file_entries.size();
  const bool copied = fold_error == Error::None && worker_count > 1 &&
                      entries >= kParallelFoldEntries && cfg.parallel_post_walk &&
                      copy_file_entries_in_parallel(cfg, workers, worker_count);
  for (uint32_t i = 0; i < worker_count; ++i) {
    const Error e = fold_worker(cfg, workers[i], copied);
    if (fold_error == Error::None) fold_error = e;
  }
  const Error e = fold_worker(cfg, root_ctx);
  if (fold_error == Error::None) fold_error = e;
  return shared->first_error != Error::None ? shared->first_error : fold_error;
}

}  // namespace

WalkConfig::WalkConfig(Allocator* alloc)
    : visited_folders(alloc),
      root_devices(alloc),
      skips(alloc),
      roots(alloc),
      incomplete(alloc),
      links(alloc),
      folder_tallies(alloc),
      allocator(alloc),
      worker_arenas(alloc),
      files(alloc) {}

const WalkSyscalls& walk_syscalls() { return *g_syscalls.load(std::memory_order_acquire); }

#ifdef MORVAST_TEST_HOOKS
void test_set_walk_syscalls(const WalkSyscalls* calls) {
  g_syscalls.store(calls ? calls : &kLibcSyscalls, std::memory_order_release);
}
int64_t test_live_walk_states() { return g_live_states.load(); }
void test_set_held_folder_limit(int64_t limit) { g_test_held_limit = limit; }
#endif

uint32_t walk_worker_count(uint32_t threads) {
  return std::clamp(resolve_thread_count(threads), 1u, kMaxWalkWorkers);
}

Error walk_root(WalkConfig& config, std::string_view root) {
  try {
    return walk_root_impl(config, root);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

void walk_deinit(WalkConfig& config) {
  release_list(config.visited_folders);
  release_list(config.root_devices);
  release_list(config.skips);
  release_list(config.roots);
  release_list(config.incomplete);
  release_list(config.links);
  release_list(config.folder_tallies);
  release_list(config.files);
  if (!config.arenas_taken) release_list(config.worker_arenas);
}

std::pmr::vector<std::unique_ptr<Arena>> take_worker_arenas(WalkConfig& config) {
  auto arenas = std::move(config.worker_arenas);
  config.arenas_taken = true;
  return arenas;
}

bool has_cachedir_tag(int dir_fd) {
  const int fd = ::openat(dir_fd, "CACHEDIR.TAG", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd owner(fd);
  struct statx st;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0 || !S_ISREG(st.stx_mode)) return false;
  char head[kCachedirSignature.size()];
  size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(head, sizeof head) == kCachedirSignature;
}

bool is_steam_library(std::string_view path) {
  return std::any_of(std::begin(kSteamLibrarySuffixes), std::end(kSteamLibrarySuffixes),
                     [&](std::string_view s) { return path.ends_with(s); });
}

bool path_in_list(std::span<const std::string_view> list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Compared as joined, with no copy.
bool path_in_list(std::span<const std::string_view> list, const SplitPath& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace mv
