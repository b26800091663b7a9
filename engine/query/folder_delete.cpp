#include "query/folder_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "query/copy_compare.h"
#include "query/delete_job.h"
#include "query/duplicate_delete.h"
#include "query/folder_classifier.h"
#include "query/folder_queries.h"
#include "query/keep_rules.h"
#include "query/protected_locations.h"
#include "scan/file_info.h"
#include "scan/scan_context.h"
#include "store/folder_compare.h"
#include "store/store_handle.h"
#include "util/c_entry.h"
#include "util/engine_thread.h"
#include "util/file_util.h"
#include "util/json_reader.h"
#include "util/mount_points.h"
#include "util/paths.h"
#include "util/read_lease.h"
#include "util/removal.h"
#include "util/saturating.h"
#include "util/trash_folders.h"
#include "util/wyhash.h"

namespace mv {
namespace {

constexpr std::string_view kNotValidJsonMessage = "folder list is not valid JSON";

constexpr std::string_view kNotAbsoluteReason = "not an absolute folder path";
constexpr std::string_view kNoKeeperReason = "no surviving copy was named";
constexpr std::string_view kParentDeniedReason =
    "permission denied: its parent folder does not let this account remove it";
constexpr std::string_view kInsideDeniedReason =
    "permission denied: a folder inside it does not let this account remove what it holds";
constexpr std::string_view kNotIdenticalReason =
    "no longer identical to a surviving copy (or it differs in files the scan ignored, such as "
    "dependency folders). Use the Trash instead.";
constexpr std::string_view kKeepersGoneReason =
    "its surviving copies were deleted since the scan; rescan to see them";
constexpr std::string_view kMountInKeeperReason = "its surviving copy holds another mounted volume";
constexpr std::string_view kNoUsableKeeperReason =
    "none of its surviving copies can serve as one: each is being removed too, lies in the Trash "
    "or cannot be read";
// Around the path, below the folder, of the file a Trash refuses for.
constexpr std::string_view kChangedTail =
    " changed since the scan; rescan to compare the folders again";
constexpr std::string_view kCopyChangedHead = "its surviving copy of ";
constexpr std::string_view kNoIdenticalTail =
    " has no identical file at its place in its surviving copy; move it from the Browser if it "
    "should go";
constexpr std::string_view kCannotCompareTail =
    " cannot be read to compare it with its surviving copy";

constexpr unsigned kFolderStatMask =
    STATX_TYPE | STATX_INO | STATX_MNT_ID | STATX_NLINK | kFileStampStatxMask;

// Trees whose files fit one comparison job are compared by one thread, not a team: a team per
// tiny pair would cost more than the comparison, thousands of times over. The walks still run
// on engine threads, which parked threads make cheap to start.
constexpr uint64_t kOneThreadCompareBytes = kCompareChunkBytes;
// A keeper holding this many files is walked on a thread of its own while the folder's walk
// runs.
constexpr uint64_t kWalkBesideFiles = 512;

// Where a folder lives: its identity and its mount.
struct FolderStat {
  EntryIdentity identity;
  uint64_t mount_id = 0;
  bool has_mount_id = false;
  bool mount_root = false;
  bool is_folder = false;
  bool is_regular = false;
  uint64_t size = 0;
  uint32_t links = 0;
  std::optional<FileStamp> stamp;  // none when the file system left out a field of it
};

FolderStat folder_stat_from(const struct statx& st) {
  FolderStat out;
  out.identity = identity_of(st);
  out.has_mount_id = (st.stx_mask & STATX_MNT_ID) != 0;
  out.mount_id = out.has_mount_id ? st.stx_mnt_id : 0;
  out.mount_root = is_mount_root(st);
  out.is_folder = S_ISDIR(st.stx_mode);
  out.is_regular = S_ISREG(st.stx_mode);
  out.size = st.stx_size;
  out.links = (st.stx_mask & STATX_NLINK) ? st.stx_nlink : 0;
  out.stamp = file_stamp_from_statx(st);
  return out;
}

std::optional<FolderStat> stat_at(int dirfd, const char* name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dirfd, name, flags, kFolderStatMask, &st) != 0) return std::nullopt;
  return folder_stat_from(st);
}

// A folder below `top` that lies on another mount: a device of its own, a mount root (a bind
// mount keeps the device), or another mount id.
bool on_other_mount(const FolderStat& folder, const FolderStat& top) {
  return folder.identity.device != top.identity.device || folder.mount_root ||
         (folder.has_mount_id && top.has_mount_id && folder.mount_id != top.mount_id);
}

// A listing of the folder open as `fd`, from its first entry, through a descriptor of its own.
UniqueDir list_folder(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return UniqueDir();
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) return UniqueDir();
  copy.release();
  // The copy shares its offset with `fd`, which an earlier listing may have moved.
  ::rewinddir(dir);
  return UniqueDir(dir);
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What a visitor of walk_tree decides for one entry.
enum class Step : uint8_t { next, descend };

// Visits every entry below a folder, depth first, holding one descriptor per level. A
// visitor has:
//   int enter(int dirfd)                      a folder about to be listed (the top included)
//   int listing_failed(int error)             0 skips the folder's (remaining) entries
//   int entry(int dirfd, const char* name, const std::optional<FolderStat>& st,
//             int stat_error, Step& step)     st is none when the look-up failed
//   int refused_folder(int error)             a folder that did not open (errno), or EXDEV
//                                             for one on another mount; 0 skips it
//   int leave(int dirfd, const char* name)    a subfolder whose entries are all visited
// and may have
//   int hold(int dirfd, const char* name, unsigned char type)
//                                             called before an entry is looked up, with the
//                                             listing's type; the look-up goes through the
//                                             descriptor it answers (still its own), if not -1
// Any non-zero result ends the walk and is its result.
template <class Visitor>
int walk_tree(int top_fd, Visitor& visitor) {
  struct Level {
    UniqueDir dir;
    char name[NAME_MAX + 1];  // of this folder in the level above
  };
  std::optional<FolderStat> top = stat_at(top_fd, "");
  if (!top) return errno;
  std::vector<Level> levels;
  try {
    levels.reserve(16);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (int r = visitor.enter(top_fd)) return r;
  UniqueDir top_dir = list_folder(top_fd);
  if (top_dir.get() == nullptr) return visitor.listing_failed(errno);
  levels.push_back(Level{std::move(top_dir), {}});
  while (!levels.empty()) {
    Level& level = levels.back();
    const int dirfd = ::dirfd(level.dir.get());
    errno = 0;
    struct dirent* entry = ::readdir(level.dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        if (int r = visitor.listing_failed(errno)) return r;
      }
      char name[NAME_MAX + 1];
      std::memcpy(name, level.name, sizeof name);
      levels.pop_back();
      if (levels.empty()) break;
      if (int r = visitor.leave(::dirfd(levels.back().dir.get()), name)) return r;
      continue;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    int held = -1;
    if constexpr (requires { visitor.hold(dirfd, entry->d_name, entry->d_type); }) {
      held = visitor.hold(dirfd, entry->d_name, entry->d_type);
    }
    const std::optional<FolderStat> st =
        held >= 0 ? stat_at(held, "") : stat_at(dirfd, entry->d_name);
    const int stat_error = st ? 0 : errno;
    Step step = Step::next;
    if (int r = visitor.entry(dirfd, entry->d_name, st, stat_error, step)) return r;
    if (step != Step::descend) continue;

    UniqueFd sub(::openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (int r = visitor.refused_folder(errno)) return r;
      continue;
    }
    // What opened must be what was looked at, and of the top folder's own mount.
    const std::optional<FolderStat> opened = stat_at(sub.get(), "");
    if (!opened || !st || opened->identity != st->identity) {
      if (int r = visitor.refused_folder(ESTALE)) return r;
      continue;
    }
    if (on_other_mount(*opened, *top)) {
      if (int r = visitor.refused_folder(EXDEV)) return r;
      continue;
    }
    if (int r = visitor.enter(sub.get())) return r;
    UniqueDir sub_dir = list_folder(sub.get());
    if (sub_dir.get() == nullptr) {
      if (int r = visitor.listing_failed(errno)) return r;
      if (int r = visitor.leave(dirfd, entry->d_name)) return r;
      continue;
    }
    try {
      levels.push_back(Level{std::move(sub_dir), {}});
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    std::strncpy(levels.back().name, entry->d_name, NAME_MAX);
    levels.back().name[NAME_MAX] = '\0';
  }
  return 0;
}

// Walk results that are not error numbers.
constexpr int kNo = -1;

// The entries below a folder as the walk that vets it for the comparison saw them, so that
// emptying it later takes only those, unchanged: the same name in the same folder with the
// same stamp. Names share one buffer and look-ups go through one sorted index, so a tree of
// many small files costs a few growing arrays rather than an allocation per entry.
class SeenTree {
 public:
  static constexpr uint32_t kTop = UINT32_MAX;  // the parent of the folder's own entries

  struct Entry {
    EntryIdentity identity;
    std::optional<FileStamp> stamp;
    uint32_t parent = kTop;  // index of the folder that holds it
    uint32_t name_at = 0;
    uint32_t name_size = 0;
    bool folder = false;
    bool removed = false;
  };

  void clear() {
    entries_.clear();
    names_.clear();
    by_identity_.clear();
    indexed_ = false;
  }

  // The index of the new entry. Throws std::bad_alloc, which ends the job as out of memory.
  uint32_t add(uint32_t parent, const char* name, const FolderStat& st) {
    const size_t size = std::strlen(name);
    const auto index = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{st.identity, st.stamp, parent, static_cast<uint32_t>(names_.size()),
                             static_cast<uint32_t>(size), st.is_folder, false});
    names_.append(name, size);
    indexed_ = false;
    return index;
  }

  size_t size() const { return entries_.size(); }
  Entry& operator[](uint32_t index) { return entries_[index]; }
  const Entry& operator[](uint32_t index) const { return entries_[index]; }

  // The entry named `name` in the folder `parent` that is the file or folder `identity`.
  Entry* find(uint32_t parent, const char* name, const EntryIdentity& identity) {
    if (!indexed_) index_identities();
    auto [at, end] = std::equal_range(by_identity_.begin(), by_identity_.end(), identity,
                                      IdentityOrder{entries_});
    const std::string_view wanted(name);
    for (; at != end; ++at) {
      Entry& e = entries_[*at];
      if (e.parent == parent && name_of(e) == wanted) return &e;
    }
    return nullptr;
  }

  // Every name of the file `identity` changes its change time when one of them is removed.
  void note_change_time(const EntryIdentity& identity, const FileStamp& now) {
    auto [at, end] = std::equal_range(by_identity_.begin(), by_identity_.end(), identity,
                                      IdentityOrder{entries_});
    for (; at != end; ++at) {
      Entry& e = entries_[*at];
      if (e.stamp) {
        e.stamp->ctime_sec = now.ctime_sec;
        e.stamp->ctime_nsec = now.ctime_nsec;
      }
    }
  }

  // `top`, then the names from the folder's own entry down to `index`, '/'-separated.
  std::string path_of(std::string_view top, uint32_t index) const {
    std::vector<uint32_t> chain;
    for (uint32_t at = index; at != kTop; at = entries_[at].parent) chain.push_back(at);
    std::string out(top);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += '/';
      out += name_of(entries_[*it]);
    }
    return out;
  }

 private:
  struct IdentityOrder {
    const std::vector<Entry>& entries;
    static auto key(const EntryIdentity& id) { return std::pair(id.device, id.inode); }
    bool operator()(uint32_t a, uint32_t b) const {
      return key(entries[a].identity) < key(entries[b].identity);
    }
    bool operator()(uint32_t a, const EntryIdentity& b) const {
      return key(entries[a].identity) < key(b);
    }
    bool operator()(const EntryIdentity& a, uint32_t b) const {
      return key(a) < key(entries[b].identity);
    }
  };

  std::string_view name_of(const Entry& e) const {
    return std::string_view(names_).substr(e.name_at, e.name_size);
  }

  void index_identities() {
    by_identity_.resize(entries_.size());
    for (uint32_t i = 0; i < by_identity_.size(); ++i) by_identity_[i] = i;
    std::sort(by_identity_.begin(), by_identity_.end(), IdentityOrder{entries_});
    indexed_ = true;
  }

  std::vector<Entry> entries_;
  std::string names_;
  std::vector<uint32_t> by_identity_;
  bool indexed_ = false;
};

// How emptying a folder by what was seen of it went.
struct SeenRemoval {
  bool kept = false;       // something new or changed stays, with the folders that hold it
  uint64_t removed = 0;    // entries, folders included
  uint64_t bytes = 0;      // of the regular files removed
};

#ifdef MORVAST_TEST_HOOKS
void (*g_while_emptying)(uint64_t removed) = nullptr;

// End-to-end tests have a file appear in a folder while it is emptied: the one that
// MV_TEST_WRITE_WHILE_EMPTYING names is written at the first removal of the run.
void write_while_emptying_once() {
  static std::atomic<bool> written{false};
  const char* path = ::getenv("MV_TEST_WRITE_WHILE_EMPTYING");
  if (path == nullptr || *path == '\0' || written.exchange(true)) return;
  const UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  constexpr char kContent[] = "new\n";
  if (fd.valid()) (void)!::write(fd.get(), kContent, sizeof kContent - 1);
}
#endif

void run_while_emptying_hook([[maybe_unused]] uint64_t removed) {
#ifdef MORVAST_TEST_HOOKS
  if (g_while_emptying) g_while_emptying(removed);
  write_while_emptying_once();
#endif
}

#ifdef MORVAST_TEST_HOOKS
int (*g_removal_error)(uint64_t removed) = nullptr;
#endif

// The error a test has the next removal of an emptying fail with, or 0.
int removal_error([[maybe_unused]] uint64_t removed) {
#ifdef MORVAST_TEST_HOOKS
  if (g_removal_error) return g_removal_error(removed);
#endif
  return 0;
}

struct RemovableVisitor {
  int enter(int dirfd) { return ::faccessat(dirfd, ".", W_OK | X_OK, 0) == 0 ? 0 : kNo; }
  int listing_failed(int) { return 0; }  // the removal reports it
  int entry(int, const char*, const std::optional<FolderStat>& st, int, Step& step) {
    if (st && st->is_folder) step = Step::descend;
    return 0;
  }
  int refused_folder(int error) { return error == EXDEV ? 0 : kNo; }
  int leave(int, const char*) { return 0; }
};

struct PlainVisitor {
  PlainTree tree;
  SeenTree* seen = nullptr;  // records every entry when given
  std::vector<uint32_t> folders;  // the seen index of each folder being listed
  uint32_t descending = SeenTree::kTop;

  int enter(int) {
    if (seen) folders.push_back(descending);
    return 0;
  }
  int listing_failed(int) { return kNo; }
  int entry(int, const char* name, const std::optional<FolderStat>& st, int, Step& step) {
    if (!st) return kNo;
    if (!st->is_folder && !st->is_regular) return kNo;
    if (st->is_regular) {
      ++tree.files;
      tree.bytes = saturating_add(tree.bytes, st->size);
    }
    if (seen) descending = seen->add(folders.back(), name, *st);
    if (st->is_folder) step = Step::descend;
    return 0;
  }
  int refused_folder(int) { return kNo; }
  int leave(int, const char*) {
    if (seen) folders.pop_back();
    return 0;
  }
};

struct RemoveVisitor {
  int enter(int) { return 0; }
  int listing_failed(int error) { return error; }
  int entry(int dirfd, const char* name, const std::optional<FolderStat>& st, int stat_error,
            Step& step) {
    if (!st) return stat_error;
    if (st->is_folder) {
      step = Step::descend;
      return 0;
    }
    return remove_unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
  }
  int refused_folder(int error) { return error; }
  int leave(int dirfd, const char* name) {
    return remove_unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
  }
};

// Empties a folder of what `seen` recorded of it, as it was recorded; anything new or changed
// stays, and so does every folder that still holds something. Each file is leased before its
// last look and until it is unlinked: one that something has open for writing or mapped
// writable is at work, whatever its stamp says, and stays as changed. Where no lease can be
// had (an unreadable file, another owner's, no lease support) the look alone decides.
struct SeenRemoveVisitor {
  struct Level {
    uint32_t index;
    bool kept;
  };
  SeenRemoveVisitor(SeenTree& seen_tree, SeenRemoval& removal) : seen(seen_tree), out(removal) {}

  SeenTree& seen;
  SeenRemoval& out;
  std::vector<Level> levels;
  uint32_t descending = SeenTree::kTop;
  UniqueFd leased;    // the lease on the entry being looked at, when one was had
  bool busy = false;  // the entry is open for writing or mapped writable

  int enter(int) {
    levels.push_back(Level{descending, false});
    return 0;
  }
  int listing_failed(int error) { return error; }
  int hold(int dirfd, const char* name, unsigned char type) {
    leased.reset();
    busy = false;
    // Only a regular file is opened, as an open may set a device to work; a listing that
    // tells no types costs a look first.
    if (type == DT_UNKNOWN) {
      const std::optional<FolderStat> st = stat_at(dirfd, name);
      if (st && st->is_regular) type = DT_REG;
    }
    if (type != DT_REG) return -1;
    busy = take_read_lease(dirfd, name, leased) == EAGAIN;
    return leased.get();
  }
  int entry(int dirfd, const char* name, const std::optional<FolderStat>& st, int stat_error,
            Step& step) {
    // Held for this entry alone: a program opening the file for writing waits until it goes.
    const UniqueFd lease = std::move(leased);
    if (!st) return stat_error == ENOENT ? 0 : stat_error;  // gone on its own
    Level& here = levels.back();
    SeenTree::Entry* was = seen.find(here.index, name, st->identity);
    if (was == nullptr || was->folder != st->is_folder) return keep(here);
    if (st->is_folder) {
      // Its own times change as its entries go: only its identity must hold.
      descending = static_cast<uint32_t>(was - &seen[0]);
      step = Step::descend;
      return 0;
    }
    if (busy || !was->stamp || !st->stamp || *was->stamp != *st->stamp) return keep(here);
    // Opened for writing since the lease was taken: about to be written.
    if (lease.valid() && lease_broken(lease.get())) return keep(here);
    // Removing one name of a file with several changes the file's change time: its other
    // names here would look changed unless the stamp learns it.
    UniqueFd own;
    int held = lease.get();
    if (st->links > 1 && held < 0) {
      own = UniqueFd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      held = own.get();
    }
    if (int error = removal_error(out.removed)) return error;
    if (remove_unlinkat(dirfd, name, 0) != 0) return errno == ENOENT ? 0 : errno;
    if (st->links > 1 && held >= 0) {
      const std::optional<FolderStat> after = stat_at(held, "");
      if (after && after->stamp && after->identity == st->identity) {
        seen.note_change_time(st->identity, *after->stamp);
      }
    }
    was->removed = true;
    ++out.removed;
    if (st->is_regular) out.bytes = saturating_add(out.bytes, st->size);
    run_while_emptying_hook(out.removed);
    return 0;
  }
  // A folder swapped or mounted since the walk is none the comparison saw.
  int refused_folder(int error) {
    if (error == ESTALE || error == EXDEV) return keep(levels.back());
    return error == ENOENT ? 0 : error;
  }
  int leave(int dirfd, const char* name) {
    const Level done = levels.back();
    levels.pop_back();
    Level& here = levels.back();
    if (done.kept) return keep(here);
    const std::optional<FolderStat> now = stat_at(dirfd, name);
    if (!now) return errno == ENOENT ? 0 : errno;
    if (now->identity != seen[done.index].identity) return keep(here);
    if (int error = removal_error(out.removed)) return error;
    if (remove_unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
      // Something came into it after its listing ended.
      if (errno == ENOTEMPTY || errno == EEXIST) return keep(here);
      return errno == ENOENT ? 0 : errno;
    }
    seen[done.index].removed = true;
    ++out.removed;
    return 0;
  }

 private:
  int keep(Level& level) {
    level.kept = true;
    out.kept = true;
    return 0;
  }
};

}  // namespace

bool tree_is_removable(int folder_fd) {
  RemovableVisitor visitor;
  return walk_tree(folder_fd, visitor) == 0;
}

bool tree_is_plain(int folder_fd) { return plain_tree(folder_fd).has_value(); }

std::optional<PlainTree> plain_tree(int folder_fd) {
  PlainVisitor visitor;
  if (walk_tree(folder_fd, visitor) != 0) return std::nullopt;
  return visitor.tree;
}

#ifdef MORVAST_TEST_HOOKS
void test_set_while_emptying(void (*hook)(uint64_t removed)) { g_while_emptying = hook; }
void test_set_removal_error(int (*hook)(uint64_t removed)) { g_removal_error = hook; }
#endif

namespace {

// plain_tree_bytes, recording every entry below the folder into `seen` (emptied first).
std::optional<uint64_t> plain_tree_bytes_seen(int folder_fd, SeenTree& seen) {
  seen.clear();
  PlainVisitor visitor;
  visitor.seen = &seen;
  if (walk_tree(folder_fd, visitor) != 0) {
    seen.clear();
    return std::nullopt;
  }
  return visitor.tree.bytes;
}

// Empties the folder open as `folder_fd` of what `seen` holds as it was seen. 0, or the error
// number of the first operation that failed; what went before it stays removed.
int remove_seen_tree(int folder_fd, SeenTree& seen, SeenRemoval& out) {
  SeenRemoveVisitor visitor(seen, out);
  return walk_tree(folder_fd, visitor);
}

}  // namespace

int remove_tree(int folder_fd) {
  RemoveVisitor visitor;
  return walk_tree(folder_fd, visitor);
}

namespace {

Error read_folder_delete(json::Value& value, FolderDelete& out) {
  return json::read_fields(value, {
                                      json::field("path", out.path),
                                      json::field("keepers", out.keepers),
                                      json::field("bytes", out.bytes),
                                  });
}

Error read_folder_list(json::Reader& reader, const char* text, std::vector<FolderDelete>& out) {
  return reader.read(text, [&](json::Value& root) -> Error {
    MV_TRY_ASSIGN(json::Kind kind, root.kind());
    if (kind != json::Kind::Array) return Error::UnexpectedToken;
    return root.for_each_element(
        [&](json::Value& element) { return read_folder_delete(element, out.emplace_back()); });
  });
}

// The folders of one request, indexed once, so that a keeper is tested against all of them
// in a few look-ups per '/' of its own path instead of one test per folder. A keeper is
// related to a folder when one lies at or under the other, one trailing '/' of each ignored
// ("/" covers every absolute path), as path_is_under tells.
class RequestFolders {
 public:
  void add(std::string_view path) {
    path = drop_one_trailing_slash(path);
    // What a keeper may lie at or under (path_is_under drops one more '/').
    const std::string_view folder = drop_one_trailing_slash(path);
    if (folder == "/") holds_root_ = true;
    folders_.insert(folder);
    // What may lie at or under a keeper: the path and the folder before each of its '/'.
    any_absolute_ = any_absolute_ || (!path.empty() && path.front() == '/');
    at_or_above_.insert(path);
    for (size_t cut = path.find('/'); cut != std::string_view::npos;
         cut = path.find('/', cut + 1)) {
      at_or_above_.insert(path.substr(0, cut));
    }
  }

  bool related(std::string_view keeper) const {
    keeper = drop_one_trailing_slash(keeper);
    const bool absolute = !keeper.empty() && keeper.front() == '/';
    if ((holds_root_ && absolute) || folders_.contains(keeper)) return true;
    for (size_t cut = keeper.find('/'); cut != std::string_view::npos;
         cut = keeper.find('/', cut + 1)) {
      if (folders_.contains(keeper.substr(0, cut))) return true;
    }
    const std::string_view folder = drop_one_trailing_slash(keeper);
    return (folder == "/" && any_absolute_) || at_or_above_.contains(folder);
  }

 private:
  std::unordered_set<std::string_view, PathBytesHash> folders_;
  std::unordered_set<std::string_view, PathBytesHash> at_or_above_;
  bool holds_root_ = false;
  bool any_absolute_ = false;
};

// `name` in the folder open as `parent_fd`, as a folder and without following a link.
UniqueFd open_child_folder(int parent_fd, const char* name) {
  return UniqueFd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder at `path` opened from its parent reached without a link, when it is still the
// folder `expected` that was looked at; an invalid descriptor otherwise. A keeper holding a
// mount (a bind mount of the folder's own subfolder, say) would compare equal through files
// the deletion takes with it, so every look into a keeper goes through this descriptor.
UniqueFd open_folder_as(std::string_view path, const FolderStat& expected) {
  const std::optional<ParentAndName> split = split_parent(path);
  if (!split) return UniqueFd();
  UniqueFd parent_fd = open_folder_without_links(split->parent);
  if (!parent_fd.valid()) return UniqueFd();
  const PathZ name_z(split->name);
  UniqueFd fd = open_child_folder(parent_fd.get(), name_z.get());
  if (!fd.valid()) return UniqueFd();
  const std::optional<FolderStat> opened = stat_at(fd.get(), "");
  if (!opened || opened->identity != expected.identity) return UniqueFd();
  return fd;
}

// A requested folder text and the distinct stored folders shown with that text.
struct FolderMatch {
  uint32_t matches = 0;
  std::string_view stored;  // the first one's bytes
  // What the scan found in it: the most files and bytes any set or pair side of it gives.
  PlainTree scanned;
};

// The folders of the store (set members and both sides of every overlap, removed ones too)
// by the text the folder views show for them: a path that is not valid UTF-8 is shown
// repaired, and the request can only send that text back, which may be the real name of
// another folder.
class StoredFolders {
 public:
  explicit StoredFolders(const StoreHandle& handle) : handle_(handle) {}

  Error match(const std::vector<FolderDelete>& items) {
    for (const FolderDelete& item : items) {
      matches_.try_emplace(trim_trailing_slashes(item.path));
      for (std::string_view keeper : item.keepers) {
        matches_.try_emplace(trim_trailing_slashes(keeper));
      }
    }
    if (matches_.empty()) return Error::None;
    const uint64_t sets = handle_.header.section(StoreSection::sets).count;
    for (uint64_t s = 0; s < sets; ++s) {
      MV_TRY_ASSIGN(IdenticalSetRecord set,
                    read_record<IdenticalSetRecord>(handle_, StoreSection::sets, s));
      if (!run_in_section(handle_, StoreSection::set_members, set.first_member,
                          set.member_count)) {
        return Error::OutOfRange;
      }
      for (uint64_t i = 0; i < set.member_count; ++i) {
        MV_TRY_ASSIGN(SetMemberRecord record,
                      read_record<SetMemberRecord>(handle_, StoreSection::set_members,
                                                   set.first_member + i));
        MV_TRY(note(record.path_offset, record.path_len, PlainTree{set.file_count, set.bytes}));
      }
    }
    const uint64_t overlaps = handle_.header.section(StoreSection::overlaps).count;
    for (uint64_t i = 0; i < overlaps; ++i) {
      MV_TRY_ASSIGN(OverlapRecord record,
                    read_record<OverlapRecord>(handle_, StoreSection::overlaps, i));
      for (const OverlapSide* side : {&record.a, &record.b}) {
        MV_TRY(note(side->path_offset, side->path_len, PlainTree{side->files, side->bytes}));
      }
    }
    return Error::None;
  }

  // What a requested text names: its stored bytes, or the reason it names no single folder.
  const FolderMatch& find(std::string_view text) const {
    return matches_.at(trim_trailing_slashes(text));
  }

 private:
  Error note(uint64_t offset, uint32_t length, const PlainTree& scanned) {
    MV_TRY_ASSIGN(std::string_view path, blob_bytes(handle_, offset, length));
    auto found = matches_.find(shown_path(path, scratch_));
    if (found == matches_.end()) return Error::None;
    FolderMatch& m = found->second;
    if (m.matches == 0) {
      m.matches = 1;
      m.stored = path;
    } else if (m.stored != path) {
      ++m.matches;
    }
    if (m.stored == path) {
      m.scanned.files = std::max(m.scanned.files, scanned.files);
      m.scanned.bytes = std::max(m.scanned.bytes, scanned.bytes);
    }
    return Error::None;
  }

  const StoreHandle& handle_;
  std::unordered_map<std::string_view, FolderMatch, PathBytesHash> matches_;
  std::string scratch_;
};

bool named_in(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A flat hash index of the paths of a caller's list, by position: no allocation per path, and
// its slots are reused from one folder to the next.
class PathIndex {
 public:
  template <class PathOf>
  void build(size_t count, PathOf path_of) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t hash = wyhash(path_of(i));
      size_t at = hash & mask_;
      while (slots_[at].id != 0) at = (at + 1) & mask_;
      slots_[at] = Slot{static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(i + 1)};
    }
  }

  // The position of `path` in the list, or -1.
  template <class PathOf>
  int64_t find(std::string_view path, PathOf path_of) const {
    if (slots_.empty()) return -1;
    const uint64_t hash = wyhash(path);
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t at = hash & mask_; slots_[at].id != 0; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.tag == tag && path_of(slot.id - 1) == path) return slot.id - 1;
    }
    return -1;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t id = 0;  // the position + 1; 0 for a free slot
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// A group member at or under one of the job's folders.
struct MemberHit {
  std::string_view below;  // its path below the folder
  uint64_t size = 0;       // the group's
  int64_t mtime = 0;
  uint32_t group = 0;
  bool removed = false;  // journaled as removed since the scan
};

// The group members at or under the job's folders, found in one pass over the member records
// (the store has no index by path), folder by folder.
class FolderMembers {
 public:
  Error collect(const StoreHandle& handle, std::span<const std::string_view> folders) {
    collected_ = true;
    size_t shortest = SIZE_MAX;
    size_t longest = 0;
    for (std::string_view folder : folders) {
      // Nothing is judged under "/", which no Trash takes.
      if (folder.size() < 2) continue;
      if (index_.try_emplace(folder, static_cast<uint32_t>(index_.size())).second) {
        shortest = std::min(shortest, folder.size());
        longest = std::max(longest, folder.size());
      }
    }
    if (index_.empty()) return Error::None;
    std::vector<uint32_t> folder_of;
    std::vector<MemberHit> hits;
    const uint64_t groups = handle.header.section(StoreSection::groups).count;
    for (uint64_t g = 0; g < groups; ++g) {
      MV_TRY_ASSIGN(DuplicateGroupRecord group,
                    read_record<DuplicateGroupRecord>(handle, StoreSection::groups, g));
      if (!run_in_section(handle, StoreSection::members, group.first_member,
                          group.member_count)) {
        return Error::OutOfRange;
      }
      for (uint64_t i = 0; i < group.member_count; ++i) {
        MV_TRY_ASSIGN(GroupMemberRecord record,
                      read_record<GroupMemberRecord>(handle, StoreSection::members,
                                                     group.first_member + i));
        MV_TRY_ASSIGN(std::string_view path,
                      blob_bytes(handle, record.path_offset, record.path_len));
        // A folder of n bytes holds the paths whose byte n is a '/'.
        for (size_t cut = path.find('/', shortest); cut != std::string_view::npos && cut <= longest;
             cut = path.find('/', cut + 1)) {
          const auto found = index_.find(path.substr(0, cut));
          if (found == index_.end()) continue;
          folder_of.push_back(found->second);
          hits.push_back(MemberHit{path.substr(cut + 1), group.size, record.mtime,
                                   static_cast<uint32_t>(g), is_removed(handle.removed, path)});
        }
      }
    }
    // By folder, each folder's members in store order.
    starts_.assign(index_.size() + 1, 0);
    for (uint32_t f : folder_of) ++starts_[f + 1];
    for (size_t f = 1; f < starts_.size(); ++f) starts_[f] += starts_[f - 1];
    hits_.resize(hits.size());
    std::vector<size_t> next(starts_.begin(), starts_.end() - 1);
    for (size_t i = 0; i < hits.size(); ++i) hits_[next[folder_of[i]]++] = hits[i];
    return Error::None;
  }

  bool collected() const { return collected_; }

  // The members at or under `folder` (a stored path the job collected).
  std::span<const MemberHit> under(std::string_view folder) const {
    const auto found = index_.find(folder);
    if (found == index_.end() || starts_.empty()) return {};
    const size_t begin = starts_[found->second];
    return std::span<const MemberHit>(hits_).subspan(begin, starts_[found->second + 1] - begin);
  }

 private:
  std::unordered_map<std::string_view, uint32_t, PathBytesHash> index_;
  std::vector<MemberHit> hits_;
  std::vector<size_t> starts_;  // where each folder's members start, and the end
  bool collected_ = false;
};

// The path below a walked folder of the entry being visited, '/'-separated, in one buffer.
class BelowPath {
 public:
  void clear() {
    text_.clear();
    marks_.clear();
  }
  // A folder is entered: the last joined name, or the walked folder itself.
  void enter() { marks_.push_back(text_.size()); }
  void leave() { marks_.pop_back(); }
  // `name` in the folder being listed; valid until the next join.
  std::string_view join(std::string_view name) {
    text_.resize(marks_.back());
    if (!text_.empty()) text_ += '/';
    text_ += name;
    return text_;
  }

 private:
  std::string text_;
  std::vector<size_t> marks_;
};

bool before_scan(const std::optional<FileStamp>& stamp, int64_t scan_start_ns) {
  int64_t changed = 0;
  if (!stamp || __builtin_mul_overflow(stamp->ctime_sec, int64_t{1000000000}, &changed) ||
      __builtin_add_overflow(changed, int64_t{stamp->ctime_nsec}, &changed)) {
    return false;
  }
  return changed < scan_start_ns;
}

// When the scan started: the results' writing time less the scan's duration. A time that does
// not fit puts the start before every file.
int64_t scan_start_ns(const StoreHeader& header) {
  int64_t written = 0;
  int64_t start = 0;
  const auto took = static_cast<int64_t>(std::min<uint64_t>(header.scan_time_ns, INT64_MAX));
  if (__builtin_mul_overflow(header.generated_at, int64_t{1000000000}, &written) ||
      __builtin_sub_overflow(written, took, &start)) {
    return INT64_MIN;
  }
  return start;
}

// The regular files of a folder to be trashed that need a copy: those still at a group
// member's path as the scan found them, and the others, which no member record stands for or
// which no longer match theirs (kept in the walk's order). Rebuildable folders, default-excluded
// names but ".gradle", links and special files go with the folder and are not listed; nor are
// empty files.
struct ItemFiles {
  struct Member {
    uint32_t hit = 0;  // its position among the item's member hits
    EntryIdentity identity;
    FileStamp stamp;
  };
  struct Other {
    uint32_t name_at = 0;
    uint32_t name_size = 0;
    std::optional<FileStamp> stamp;
    EntryIdentity identity;
    uint64_t size = 0;
    bool recorded = false;  // a member record stood for it, which it no longer matches
  };

  std::vector<Member> members;
  std::vector<EntryIdentity> passing;  // of the members, sorted; made when others are judged
  std::vector<Other> others;
  std::string names;

  void clear() {
    members.clear();
    passing.clear();
    others.clear();
    names.clear();
  }
  std::string_view below(const Other& other) const {
    return std::string_view(names).substr(other.name_at, other.name_size);
  }
};

// The regular files below a keeper, by their path below it.
struct KeeperFiles {
  struct File {
    uint32_t name_at = 0;
    uint32_t name_size = 0;
    uint64_t size = 0;
    std::optional<FileStamp> stamp;  // none when the file system left out a field of it
  };

  std::vector<File> files;
  std::vector<EntryIdentity> identities;  // sorted when the folder's others are judged
  std::string names;
  PathIndex index;

  void clear() {
    files.clear();
    identities.clear();
    names.clear();
  }
  std::string_view below(const File& file) const {
    return std::string_view(names).substr(file.name_at, file.name_size);
  }
  const File* at(std::string_view path) const {
    const int64_t found =
        index.find(path, [&](size_t i) { return below(files[i]); });
    return found < 0 ? nullptr : &files[static_cast<size_t>(found)];
  }
};

bool identity_less(const EntryIdentity& a, const EntryIdentity& b) {
  return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
}

bool holds_identity(const std::vector<EntryIdentity>& sorted, const EntryIdentity& id) {
  return std::binary_search(sorted.begin(), sorted.end(), id, identity_less);
}

// ".gradle" is a default-excluded name that is no rebuildable folder: a home's holds the
// user's own properties (keys, tokens) and init scripts, so its files are judged as any other.
constexpr std::string_view kJudgedExcludedName = ".gradle";

// Walks a folder to be trashed into ItemFiles, reading no content.
struct ItemWalk {
  ItemWalk(std::string_view folder, std::span<const MemberHit> member_hits,
           const PathIndex& member_index, ItemFiles& files)
      : top(folder), hits(member_hits), index(member_index), out(files) {}

  std::string_view top;
  std::span<const MemberHit> hits;
  const PathIndex& index;
  ItemFiles& out;
  BelowPath below;
  std::string full;

  int enter(int) {
    below.enter();
    return 0;
  }
  int listing_failed(int) { return kNo; }  // what it holds cannot be judged
  int refused_folder(int) { return kNo; }
  int leave(int, const char*) {
    below.leave();
    return 0;
  }
  int entry(int, const char* name_z, const std::optional<FolderStat>& st, int error, Step& step) {
    const std::string_view name(name_z);
    if (name != kJudgedExcludedName && named_in(default_exclude_names, name)) return 0;
    if (!st) return error == ENOENT ? 0 : kNo;  // gone since the listing, or unknown
    if (!st->is_folder && !st->is_regular) return 0;
    const std::string_view at = below.join(name);
    if (st->is_folder) {
      full.assign(top);
      full += '/';
      full += at;
      if (classify_folder(full, full.c_str()).rebuildable) return 0;
      step = Step::descend;
      return 0;
    }
    const int64_t found = index.find(at, [&](size_t i) { return hits[i].below; });
    const MemberHit* hit =
        found >= 0 && !hits[static_cast<size_t>(found)].removed ? &hits[found] : nullptr;
    if (hit && st->stamp &&
        looks_as_scanned(true, st->size, st->stamp->mtime_sec, hit->size, hit->mtime)) {
      out.members.push_back(
          ItemFiles::Member{static_cast<uint32_t>(found), st->identity, *st->stamp});
      return 0;
    }
    if (st->size == 0) return 0;
    out.others.push_back(ItemFiles::Other{static_cast<uint32_t>(out.names.size()),
                                          static_cast<uint32_t>(at.size()), st->stamp,
                                          st->identity, st->size, hit != nullptr});
    out.names.append(at);
    return 0;
  }
};

// Walks a keeper into KeeperFiles, from its own descriptor, never following a link: a link,
// a special file or a folder that cannot be listed holds no copy. A mount below ends the walk
// with EXDEV.
struct KeeperWalk {
  explicit KeeperWalk(KeeperFiles& files) : out(files) {}

  KeeperFiles& out;
  BelowPath below;

  int enter(int) {
    below.enter();
    return 0;
  }
  int listing_failed(int) { return 0; }
  int refused_folder(int error) { return error == EXDEV ? EXDEV : 0; }
  int leave(int, const char*) {
    below.leave();
    return 0;
  }
  int entry(int, const char* name, const std::optional<FolderStat>& st, int, Step& step) {
    if (!st) return 0;
    if (st->is_folder) {
      below.join(name);
      step = Step::descend;
    } else if (st->is_regular) {
      const std::string_view at = below.join(name);
      out.files.push_back(KeeperFiles::File{static_cast<uint32_t>(out.names.size()),
                                            static_cast<uint32_t>(at.size()), st->size,
                                            st->stamp});
      out.identities.push_back(st->identity);
      out.names.append(at);
    }
    return 0;
  }
};

class FolderJob {
 public:
  FolderJob(StoreHandle& handle, const std::vector<FolderDelete>& items,
            const StoredFolders& stored, FolderMembers& members, bool trash,
            TrashCallback callback, void* context)
      : handle_(handle),
        items_(items),
        stored_(stored),
        members_(members),
        scan_start_ns_(scan_start_ns(handle.header)),
        trash_(trash),
        callback_(callback),
        context_(context),
        protect_(handle.protect.context(handle.aux_arena)),
        trash_folders_(protect_.home),
        report_(&handle.call_arena) {}

  DeleteReport& report() { return report_; }

  void run() {
    handle_.delete_job_total.store(items_.size(), std::memory_order_relaxed);
    // Every folder the request names, pending in one write before any goes: what a job
    // killed midway removed is known at the next start.
    std::vector<std::string_view> pending;
    for (const FolderDelete& item : items_) {
      const FolderMatch& match = stored_.find(item.path);
      if (match.matches == 1) pending.push_back(match.stored);
    }
    journal_removals(handle_, report_, pending);
    for (const FolderDelete& item : items_) {
      if (delete_cancel_requested(handle_)) {
        report_.cancelled = true;
        break;
      }
      handle_.delete_job_done.fetch_add(1, std::memory_order_relaxed);
      handle_item(item);
      journal_removals_each_second(handle_, report_);
      if (report_.cancelled) break;
    }
  }

 private:
  void fail(const FolderDelete& item, std::string_view reason) {
    (void)record_failure(report_, &handle_.call_arena, item.path, reason);  // count is kept
  }

  void skip_changed(const FolderDelete& item, std::string_view reason = kNotIdenticalReason) {
    ++report_.skipped_changed;
    fail(item, reason);
  }

  // `reason`, followed by how much of the folder went when some did: `separator`, "N of its M
  // items were removed" and `tail`.
  std::string_view with_removed_count(std::string_view reason, const SeenRemoval& removal,
                                      std::string_view separator, std::string_view tail) {
    if (removal.removed == 0) return reason;
    const uint64_t items = std::max<uint64_t>(seen_.size(), removal.removed);
    std::string text(reason);
    text += separator;
    text += std::to_string(removal.removed) + " of its " + std::to_string(items) + " items " +
            (removal.removed == 1 ? "was" : "were") + " removed";
    text += tail;
    Result<std::string_view> copy = copy_bytes(&handle_.call_arena, text);
    return copy ? *copy : reason;
  }

  // The "no longer identical" reason, saying how much of the folder went when some did.
  std::string_view partly_removed_reason(const SeenRemoval& removal) {
    return with_removed_count(kNotIdenticalReason, removal, " ",
                              "; what is new or changed since the comparison stays.");
  }

  // What went of a folder that stays: its bytes are freed and the journal names each entry
  // that went from a folder still there (a folder that went stands for what it held).
  void count_partly_removed(std::string_view path, const SeenRemoval& removal) {
    if (removal.removed == 0) return;
    report_.freed_bytes = saturating_add(report_.freed_bytes, removal.bytes);
    for (uint32_t i = 0; i < seen_.size(); ++i) {
      const SeenTree::Entry& e = seen_[i];
      if (!e.removed || (e.parent != SeenTree::kTop && seen_[e.parent].removed)) continue;
      Result<std::string_view> copy = copy_bytes(&handle_.call_arena, seen_.path_of(path, i));
      if (copy) report_.removed.push_back(*copy);  // else only the journal misses it
    }
    // Its pending entry does not cover them, as the folder is still there: journaled now, so
    // that a job killed on a later item leaves them known.
    journal_removals(handle_, report_);
  }

  void handle_item(const FolderDelete& item) {
    if (item.path.size() >= kRemovalPathBuffer) return fail(item, kTooLongReason);
    // Only a folder of the results may go, and by its stored bytes, which the journal also
    // names (without a trailing '/', as the store does).
    const FolderMatch& match = stored_.find(item.path);
    if (match.matches != 1) {
      return fail(item, match.matches == 0 ? kNotADuplicateReason : kMatchesSeveralReason);
    }
    const std::string_view path = match.stored;
    const std::optional<ParentAndName> split = split_parent(path);
    if (split && !path_is_canonical(split->parent)) return fail(item, kReachedThroughLinkReason);
    if (is_or_holds_protected(protect_, path)) return fail(item, kHoldsProtectedReason);
    if (path.find('\0') != std::string_view::npos) return fail(item, kCannotReadReason);
    const PathZ path_z(path);
    const std::optional<FolderStat> folder = stat_at(AT_FDCWD, path_z.get());
    if (!folder) return fail(item, kCannotReadReason);
    if (!folder->is_folder) return fail(item, kNotRealFolderReason);
    if (!split) return fail(item, kNotAbsoluteReason);
    // "x/.." or "x/." has a canonical parent and passes the textual protected test, yet names
    // a folder above: only a path that is its own canonical form may go.
    if (!path_is_canonical(path)) return fail(item, kReachedThroughLinkReason);
    if (trash_) {
      if (trash_folders_.holds(path)) return fail(item, kInTrashReason);
      return trash_folder(item, path, path_z, *folder);
    }
    delete_folder(item, path, *split, *folder);
  }

  void trash_folder(const FolderDelete& item, std::string_view path, const PathZ& path_z,
                    const FolderStat& folder) {
    // A volume mounted below the folder would go to the Trash with it, and emptying the Trash
    // would delete its files.
    if (mounts_.at_or_below(path)) return fail(item, kHoldsProtectedReason);
    // Emptying the Trash later must not lose the last copy of anything: every file of the
    // folder has an untouched copy in a keeper that stays.
    if (item.keepers.empty()) return fail(item, kNoKeeperReason);
    const KeeperFound found = trash_keepers(item, path, folder);
    if (found == KeeperFound::cancelled) return leave_cancelled();
    if (found != KeeperFound::passed) return skip_keepers_failed(item, found, kNoUsableKeeperReason);
    char reason[kTrashReasonBytes];
    reason[0] = '\0';
    const char* paths[] = {path_z.get()};
    if (callback_(context_, paths, 1, reason, sizeof reason) != 0) {
      return fail(item, trash_failure_reason(&handle_.call_arena, reason));
    }
    count_removed(report_, path, item.bytes);
  }

  void delete_folder(const FolderDelete& item, std::string_view path, const ParentAndName& split,
                     const FolderStat& folder) {
    if (item.keepers.empty()) return fail(item, kNoKeeperReason);
    const PathZ parent_z(split.parent);
    if (::faccessat(AT_FDCWD, parent_z.get(), W_OK | X_OK, 0) != 0) {
      return fail(item, kParentDeniedReason);
    }
    // Every check below works from the parent reached without a link, on the folder it holds.
    const PathZ name_z(split.name);
    std::optional<EntryIdentity> parent;
    std::optional<uint64_t> folder_bytes;  // none: the folder did not open
    seen_.clear();  // nothing is removed that this item's own walk did not see
    {
      UniqueFd parent_fd = open_folder_without_links(split.parent);
      if (parent_fd.valid()) parent = identity_at(parent_fd.get());
      if (!parent) return fail(item, verified_parent_reason(errno));
      UniqueFd fd = open_child_folder(parent_fd.get(), name_z.get());
      if (fd.valid()) {
        if (!tree_is_removable(fd.get())) return fail(item, kInsideDeniedReason);
        // Only what a comparison of regular files sees may go: no mount, link or special file.
        const std::optional<FolderStat> opened = stat_at(fd.get(), "");
        if (opened && opened->identity == folder.identity && !opened->mount_root) {
          folder_bytes = plain_tree_bytes_seen(fd.get(), seen_);
        }
        if (!folder_bytes) return skip_not_identical(item, path, folder);
      }
    }
    const KeeperFound found = first_keeper(item, folder, [&](KeeperInPlace& keeper) {
      const std::optional<PlainTree> tree = plain_tree(keeper.fd.get());
      if (!tree) return KeeperLook::unusable;
      keeper.fd.reset();
      const bool small =
          folder_bytes && saturating_add(*folder_bytes, tree->bytes) < kOneThreadCompareBytes;
      // A keeper that lost files since the scan is judged file by file, as its Trash would be.
      return keeper_holds_folder(path, keeper.path, small ? 1 : 0) ? KeeperLook::passes
                                                                    : KeeperLook::unusable;
    });
    if (found == KeeperFound::none) return skip_not_identical(item, path, folder);
    if (found != KeeperFound::passed) return skip_keepers_failed(item, found, kNotIdenticalReason);
    remove_verified_folder(item, path, split, *parent, folder);
  }

  // The comparison took a while: find parent and folder again, and remove only them.
  void remove_verified_folder(const FolderDelete& item, std::string_view path,
                              const ParentAndName& split, EntryIdentity parent,
                              const FolderStat& folder) {
    run_before_removal_hook(path);
    UniqueFd parent_fd = open_verified_folder(split.parent, parent);
    if (!parent_fd.valid()) return fail(item, verified_parent_reason(errno));
    const PathZ name_z(split.name);
    UniqueFd fd = open_child_folder(parent_fd.get(), name_z.get());
    if (!fd.valid()) return fail(item, errno_reason(errno));
    const std::optional<FolderStat> opened = stat_at(fd.get(), "");
    if (!opened || opened->identity != folder.identity || opened->mount_root) {
      return skip_changed(item);  // another folder took its place since the comparison
    }
    // Only what the walk before the comparison saw goes, and only as it was then: a file
    // written since the comparison read the folder was never compared.
    SeenRemoval removal;
    int error = remove_seen_tree(fd.get(), seen_, removal);
    fd.reset();
    if (error == 0 && !removal.kept) {
      if (remove_unlinkat(parent_fd.get(), name_z.get(), AT_REMOVEDIR) == 0) {
        return count_removed(report_, path, item.bytes);
      }
      error = errno;
      // Something came into it after its listing ended.
      if (error == ENOTEMPTY || error == EEXIST) {
        error = 0;
        removal.kept = true;
      }
    }
    count_partly_removed(path, removal);
    // What went before the error is gone for good: the reason says so.
    if (error != 0) return fail(item, with_removed_count(errno_reason(error), removal, "; ", ""));
    skip_changed(item, partly_removed_reason(removal));
  }

  // The folder a request text names: its stored bytes when it names one, else the text.
  std::string_view stored_or_text(std::string_view text) const {
    const FolderMatch& match = stored_.find(text);
    return match.matches == 1 ? match.stored : text;
  }

  // Every folder of the request, indexed at the first keeper test.
  const RequestFolders& request_folders() {
    if (!request_folders_) {
      request_folders_.emplace();
      for (const FolderDelete& other : items_) request_folders_->add(stored_or_text(other.path));
    }
    return *request_folders_;
  }

  // What one keeper's checks found: it passes, it cannot serve as a copy here, it no longer
  // holds what the scan found (gone from the disk, something at or under it went, or fewer
  // files or bytes), or it is refused for the reason in refusal_.
  // A cancel came while its files were read.
  enum class KeeperLook : uint8_t { passes, unusable, gone, refused, cancelled };
  // How the keepers of an item went: one passed, none did, none did and every one had lost
  // what the scan found, or a cancel stopped the reading.
  enum class KeeperFound : uint8_t { passed, none, all_gone, cancelled };

  // A keeper that passed the placement checks, as found on the disk.
  struct KeeperInPlace {
    std::string_view path;  // its stored bytes
    const FolderMatch* match = nullptr;
    UniqueFd fd;            // the keeper, opened from its parent reached without a link
    PlainTree scanned;      // what the scan found in it
  };

  // The placement checks of one keeper: it names one folder of the results, is no folder of
  // this request (nor holds one, nor lies in one), lies outside the Trash, nothing at or under
  // it went since the scan, it is reached without a link and is not the folder itself seen
  // through a bind mount.
  KeeperLook place_keeper(std::string_view keeper_text, const FolderStat& folder,
                          KeeperInPlace& out) {
    const FolderMatch& match = stored_.find(keeper_text);
    if (match.matches != 1) return KeeperLook::unusable;
    const std::string_view keeper = match.stored;
    if (request_folders().related(keeper) || trash_folders_.holds_under_any_name(keeper)) {
      return KeeperLook::unusable;
    }
    if (index_removed_folders(handle_) != Error::None) throw std::bad_alloc();
    if (folder_changed_since_scan(handle_, keeper)) return KeeperLook::gone;
    if (keeper.find('\0') != std::string_view::npos || keeper.size() >= kRemovalPathBuffer) {
      return KeeperLook::unusable;
    }
    const PathZ keeper_z(keeper);
    const std::optional<FolderStat> kept = stat_at(AT_FDCWD, keeper_z.get());
    // Looked at before the link test, which cannot resolve what is not there.
    if (!kept) return errno == ENOENT || errno == ENOTDIR ? KeeperLook::gone : KeeperLook::unusable;
    if (!path_is_canonical(keeper)) return KeeperLook::unusable;
    if (!kept->is_folder) return KeeperLook::gone;  // a file took its place
    if (kept->identity == folder.identity) return KeeperLook::unusable;
    UniqueFd fd = open_folder_as(keeper, *kept);
    if (!fd.valid()) return KeeperLook::unusable;
    out = KeeperInPlace{keeper, &match, std::move(fd), match.scanned};
    return KeeperLook::passes;
  }

  // The item's keepers in its order, each through the placement checks and then `decide`,
  // until one passes.
  template <class Decide>
  KeeperFound first_keeper(const FolderDelete& item, const FolderStat& folder, Decide decide) {
    refusal_ = {};
    bool all_gone = !item.keepers.empty();
    for (std::string_view keeper_text : item.keepers) {
      KeeperInPlace keeper;
      KeeperLook look = place_keeper(keeper_text, folder, keeper);
      if (look == KeeperLook::passes) look = decide(keeper);
      if (look == KeeperLook::passes) return KeeperFound::passed;
      if (look == KeeperLook::cancelled) return KeeperFound::cancelled;
      all_gone = all_gone && look == KeeperLook::gone;
    }
    return all_gone ? KeeperFound::all_gone : KeeperFound::none;
  }

  // No keeper passed: the page never sends the user to the Trash for a last copy.
  // `otherwise` stands where no keeper gave a reason of its own.
  void skip_keepers_failed(const FolderDelete& item, KeeperFound found,
                           std::string_view otherwise) {
    if (found == KeeperFound::all_gone) return skip_changed(item, kKeepersGoneReason);
    skip_changed(item, refusal_.empty() ? otherwise : refusal_);
  }

  // The folder does not match a keeper for good: when its Trash would be refused as well, the
  // Trash's reason, so that no one is sent to a Trash that refuses or would take a last copy.
  void skip_not_identical(const FolderDelete& item, std::string_view path,
                          const FolderStat& folder) {
    // The Trash refuses a folder holding a mount before it looks at any copy.
    if (mounts_.at_or_below(path)) return skip_changed(item, kHoldsProtectedReason);
    const KeeperFound found = trash_keepers(item, path, folder);
    if (found == KeeperFound::cancelled) return leave_cancelled();
    if (found == KeeperFound::passed) return skip_changed(item);
    skip_keepers_failed(item, found, kNoUsableKeeperReason);
  }

  // The item's keepers tried for the Trash: the first in which every file of the folder has an
  // untouched copy decides.
  KeeperFound trash_keepers(const FolderDelete& item, std::string_view path,
                            const FolderStat& folder) {
    bool walked = false;
    return first_keeper(item, folder, [&](KeeperInPlace& keeper) {
      // A volume mounted in the keeper is no copy, and nothing tells what it holds.
      if (mounts_.at_or_below(keeper.path)) return refuse(kMountInKeeperReason);
      // A large keeper's walk runs beside the folder's, each one status read per entry; a
      // small one's costs less than a thread.
      int kept_walk = 0;
      EngineThread beside;
      const bool started =
          keeper.scanned.files >= kWalkBesideFiles &&
          beside.start([&] { kept_walk = walk_keeper(keeper.fd.get()); });
      if (!walked) {
        walked = true;
        walk_item(path, folder);
      }
      if (started) {
        beside.join();
        if (beside.out_of_memory()) throw std::bad_alloc();
      } else {
        kept_walk = walk_keeper(keeper.fd.get());
      }
      if (!item_walked_) return refuse(kCannotReadReason);
      if (kept_walk == EXDEV) return refuse(kMountInKeeperReason);
      if (kept_walk != 0) return KeeperLook::unusable;
      return judge_keeper(keeper);
    });
  }

  // The keeper's regular files into kept_files_: 0, EXDEV for a mount below it, or another
  // error number. Touches nothing else of the job, so that it may run on its own thread.
  int walk_keeper(int fd) {
    kept_files_.clear();
    KeeperWalk walk(kept_files_);
    const int walked = walk_tree(fd, walk);
    if (walked == 0) {
      kept_files_.index.build(kept_files_.files.size(),
                              [&](size_t i) { return kept_files_.below(kept_files_.files[i]); });
    }
    return walked;
  }

  // The item stays where it is, neither removed nor failed, and no later item is handled.
  void leave_cancelled() { report_.cancelled = true; }

  KeeperLook refuse(std::string_view reason) {
    if (refusal_.empty()) refusal_ = reason;
    return KeeperLook::refused;
  }

  std::string_view file_reason(std::string_view head, std::string_view below,
                               std::string_view tail) {
    std::string text;
    text.reserve(head.size() + below.size() + tail.size());
    text.append(head).append(below).append(tail);
    Result<std::string_view> copy = copy_bytes(&handle_.call_arena, text);
    if (!copy) throw std::bad_alloc();
    return *copy;
  }

  // The folder's files into item_files_; item_walked_ tells whether it was walked whole.
  void walk_item(std::string_view path, const FolderStat& folder) {
    item_walked_ = false;
    item_files_.clear();
    if (!members_.collected()) {
      std::vector<std::string_view> folders;
      for (const FolderDelete& other : items_) {
        const FolderMatch& match = stored_.find(other.path);
        if (match.matches == 1) folders.push_back(match.stored);
        for (std::string_view keeper : other.keepers) {
          const FolderMatch& kept = stored_.find(keeper);
          if (kept.matches == 1) folders.push_back(kept.stored);
        }
      }
      // Unreadable member records leave every file without one.
      (void)members_.collect(handle_, folders);
    }
    item_hits_ = members_.under(path);
    item_index_.build(item_hits_.size(), [&](size_t i) { return item_hits_[i].below; });
    // Kept open: the files the records do not vouch for are read below it.
    item_fd_ = open_folder_as(path, folder);
    if (!item_fd_.valid()) return;
    ItemWalk walk(path, item_hits_, item_index_, item_files_);
    item_walked_ = walk_tree(item_fd_.get(), walk) == 0;
  }

  // A file of the walked folder that the records do not show to have a copy in the keeper:
  // it passes only where the keeper's file at its place holds the same bytes now.
  struct Unproven {
    std::string_view below;
    EntryIdentity identity;
    std::optional<FileStamp> stamp;
    uint64_t size = 0;
    bool changed = false;       // its status moved after the scan's start
    bool copy_changed = false;  // its copy in the keeper changed or went since the scan
    bool read = false;          // its place in the keeper holds a file of its size
    std::optional<CopyOutcome> outcome;
  };

  // Every file of the walked folder has an untouched copy in `keeper`. On the records: a file
  // at a member's path has another member of its group in the keeper, or the same file at the
  // same place, each still as the scan found it; or it is a further name of such a file or of
  // a file in the keeper. Any other file passes only where the keeper's file at its place is
  // of its size and, read now, holds the same bytes.
  KeeperLook judge_keeper(const KeeperInPlace& keeper) {
    const std::span<const MemberHit> kept_hits = members_.under(keeper.path);
    // Indexed at the first look: most items need none.
    bool indexed = false;
    const auto listed_at = [&](std::string_view below) -> const MemberHit* {
      if (!indexed) {
        kept_index_.build(kept_hits.size(), [&](size_t i) { return kept_hits[i].below; });
        indexed = true;
      }
      const int64_t found = kept_index_.find(below, [&](size_t i) { return kept_hits[i].below; });
      return found < 0 ? nullptr : &kept_hits[static_cast<size_t>(found)];
    };
    // The keeper's file at that place went or changed since the scan: a record of the
    // keeper's there that it no longer matches, or a change time after the scan's start.
    const auto copy_changed = [&](std::string_view below) {
      const MemberHit* listed = listed_at(below);
      if (listed && (listed->removed || !kept_file_as_scanned(*listed))) return true;
      const KeeperFiles::File* copy = kept_files_.at(below);
      return copy && !before_scan(copy->stamp, scan_start_ns_);
    };
    mark_kept_groups(kept_hits, true);
    unproven_.clear();
    for (const ItemFiles::Member& member : item_files_.members) {
      const MemberHit& hit = item_hits_[member.hit];
      if (group_kept(hit.group)) continue;
      // No member of its group here as the scan found it: the same file at the same place
      // still counts when the results list none there (a further name).
      const MemberHit* listed = listed_at(hit.below);
      if ((!listed || listed->removed) && kept_file_as_scanned(hit)) continue;
      unproven_.push_back(Unproven{hit.below, member.identity, member.stamp, hit.size, false,
                                   group_recorded(hit.group) || copy_changed(hit.below),
                                   false, std::nullopt});
    }
    mark_kept_groups(kept_hits, false);

    // Only for further names: most folders have no other file.
    if (!item_files_.others.empty() && item_files_.passing.empty()) {
      for (const ItemFiles::Member& member : item_files_.members) {
        item_files_.passing.push_back(member.identity);
      }
      std::sort(item_files_.passing.begin(), item_files_.passing.end(), identity_less);
    }
    if (!item_files_.others.empty()) {
      std::sort(kept_files_.identities.begin(), kept_files_.identities.end(), identity_less);
    }
    for (const ItemFiles::Other& other : item_files_.others) {
      if (holds_identity(item_files_.passing, other.identity) ||
          holds_identity(kept_files_.identities, other.identity)) {
        continue;
      }
      const std::string_view below = item_files_.below(other);
      unproven_.push_back(Unproven{below, other.identity, other.stamp, other.size,
                                   other.recorded || !before_scan(other.stamp, scan_start_ns_),
                                   copy_changed(below), false, std::nullopt});
    }
    if (unproven_.empty()) return KeeperLook::passes;
    return judge_unproven(keeper);
  }

  // Reads the unproven files beside their places in the keeper, but only once every one that
  // is not read is a further name of one that is: nothing is read for an item that a look at
  // the places refuses. A file that fails still passes as a further name of one that passed.
  KeeperLook judge_unproven(const KeeperInPlace& keeper) {
    copy_pairs_.clear();
    pair_of_.clear();
    ids_.clear();
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < unproven_.size(); ++i) {
      Unproven& u = unproven_[i];
      const KeeperFiles::File* copy = kept_files_.at(u.below);
      if (!copy || copy->size != u.size) continue;
      if (!u.stamp || !copy->stamp) {
        u.outcome = CopyOutcome::unreadable;
        continue;
      }
      u.read = true;
      copy_pairs_.push_back(CopyPair{u.below, *u.stamp, *copy->stamp});
      pair_of_.push_back(i);
      ids_.push_back(u.identity);
      bytes = saturating_add(bytes, u.size);
    }
    std::sort(ids_.begin(), ids_.end(), identity_less);
    for (const Unproven& u : unproven_) {
      if (!u.read && !holds_identity(ids_, u.identity)) return refuse(unproven_reason(u));
    }
    copy_outcomes_.assign(copy_pairs_.size(), CopyOutcome::same);
    const Error read = compare_copies(
        item_fd_.get(), keeper.fd.get(), copy_pairs_, copy_outcomes_,
        bytes < kOneThreadCompareBytes ? 1 : resolve_thread_count(0),
        [this] { return delete_cancel_requested(handle_); });
    if (read == Error::Cancelled) return KeeperLook::cancelled;
    if (read != Error::None) throw std::bad_alloc();
    ids_.clear();
    for (size_t p = 0; p < pair_of_.size(); ++p) {
      Unproven& u = unproven_[pair_of_[p]];
      u.outcome = copy_outcomes_[p];
      if (u.outcome == CopyOutcome::same) ids_.push_back(u.identity);
    }
    std::sort(ids_.begin(), ids_.end(), identity_less);
    for (const Unproven& u : unproven_) {
      if (u.outcome != CopyOutcome::same && !holds_identity(ids_, u.identity)) {
        return refuse(unproven_reason(u));
      }
    }
    return KeeperLook::passes;
  }

  std::string_view unproven_reason(const Unproven& u) {
    if (u.outcome == CopyOutcome::changed) return file_reason({}, u.below, kChangedTail);
    if (u.outcome == CopyOutcome::unreadable) return file_reason({}, u.below, kCannotCompareTail);
    if (u.changed) return file_reason({}, u.below, kChangedTail);
    if (u.copy_changed) return file_reason(kCopyChangedHead, u.below, kChangedTail);
    return file_reason({}, u.below, kNoIdenticalTail);
  }

  // The keeper's file at the record's place below it is still the recorded copy.
  bool kept_file_as_scanned(const MemberHit& record) const {
    const KeeperFiles::File* file = kept_files_.at(record.below);
    return file && file->stamp &&
           looks_as_scanned(true, file->size, file->stamp->mtime_sec, record.size, record.mtime);
  }

  // Marks the groups with a member in the keeper, and those with one still as the scan found
  // it, or clears the marks again: one bit per group of the store, cleared by the hits that
  // set it.
  void mark_kept_groups(std::span<const MemberHit> kept_hits, bool mark) {
    if (mark && kept_groups_.empty()) {
      kept_groups_.assign(handle_.header.section(StoreSection::groups).count / 64 + 1, 0);
      recorded_groups_.assign(kept_groups_.size(), 0);
    }
    for (const MemberHit& hit : kept_hits) {
      const uint64_t bit = uint64_t{1} << (hit.group % 64);
      if (!mark) {
        kept_groups_[hit.group / 64] = 0;
        recorded_groups_[hit.group / 64] = 0;
        continue;
      }
      recorded_groups_[hit.group / 64] |= bit;
      if (!hit.removed && kept_file_as_scanned(hit)) {
        kept_groups_[hit.group / 64] |= bit;
      }
    }
  }
  bool group_kept(uint32_t group) const {
    return (kept_groups_[group / 64] >> (group % 64) & 1) != 0;
  }
  bool group_recorded(uint32_t group) const {
    return (recorded_groups_[group / 64] >> (group % 64) & 1) != 0;
  }

  // Every file of the folder is in the keeper, unchanged, with nothing either walk could not
  // see; what only the keeper holds stays with it. A comparison that fails counts as a
  // difference.
  static bool keeper_holds_folder(std::string_view folder, std::string_view keeper,
                                  uint32_t threads) {
    CompareConfig config;
    config.allocator = heap();
    config.min_size = 0;
    config.max_size = 0;
    config.progress = nullptr;
    config.threads = threads;
    config.include_hidden = true;
    config.follow_symlinks = false;
    config.same_volume = true;
    config.chunk_size = kCompareChunkBytes;
    config.distinct_files = true;
    Result<CompareResult> result = compare_trees(config, folder, keeper);
    if (!result) return false;
    const bool held =
        result->complete() && result->only_in_a.empty() && result->modified.empty();
    compare_result_deinit(*result);
    return held;
  }

  StoreHandle& handle_;
  const std::vector<FolderDelete>& items_;
  const StoredFolders& stored_;
  FolderMembers& members_;
  const int64_t scan_start_ns_;
  const bool trash_;
  const TrashCallback callback_;
  void* const context_;
  const ProtectContext protect_;
  // What lies there goes with the next emptying of the Trash: never a keeper, never trashed
  // again (that frees nothing, and its first restore record would lose its item).
  const TrashFolders trash_folders_;
  std::optional<RequestFolders> request_folders_;
  // What the walk before the comparison saw of the item being handled; kept across items so
  // that its arrays are reused.
  SeenTree seen_;
  DeleteReport report_;
  CurrentMounts mounts_;  // read again whenever the mounts change
  // What the Trash checks saw of the item and the keeper being tried; kept across items so
  // that their arrays are reused.
  std::string_view refusal_;  // why the first refused keeper was refused
  std::span<const MemberHit> item_hits_;
  PathIndex item_index_;
  ItemFiles item_files_;
  UniqueFd item_fd_;
  bool item_walked_ = false;
  KeeperFiles kept_files_;
  PathIndex kept_index_;  // of the keeper's member hits
  std::vector<uint64_t> kept_groups_;      // bits by group, all clear between keepers
  std::vector<uint64_t> recorded_groups_;  // the same
  std::vector<Unproven> unproven_;
  std::vector<CopyPair> copy_pairs_;
  std::vector<CopyOutcome> copy_outcomes_;
  std::vector<uint32_t> pair_of_;  // the unproven file each pair reads
  std::vector<EntryIdentity> ids_;
};

// The report, or null with the last-error text set; OutOfMemory when memory ran out, or the
// store's error when its folder records cannot be read.
Result<const char*> delete_folders(StoreHandle& handle, const char* text, bool trash,
                                   TrashCallback callback, void* context) {
  begin_handle_call(handle);
  json::Reader reader;
  std::vector<FolderDelete> items;
  if (read_folder_list(reader, text, items) != Error::None) {
    return set_error_text(handle, kNotValidJsonMessage), nullptr;
  }
  if (trash && callback == nullptr) {
    set_error_no_trash_callback(handle);
    return nullptr;
  }
  StoredFolders stored(handle);
  MV_TRY(stored.match(items));
  FolderMembers members;
  FolderJob job(handle, items, stored, members, trash, callback, context);
  bool out_of_memory = false;
  try {
    job.run();
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  return end_delete_job(handle, job.report(), out_of_memory ? Error::OutOfMemory : Error::None);
}

}  // namespace
}  // namespace mv

extern "C" const char* mv_delete_folders(MvStoreHandle* store, const char* request, int mode,
                                         TrashCallback trash, void* context) {
  if (store == nullptr || request == nullptr) return nullptr;
  if (!mv::claim_delete_job(*store)) return nullptr;
  if (!mv::accept_delete_mode(*store, mode)) {
    mv::release_delete_job(*store);
    return nullptr;
  }
  mv::Result<const char*> answer =
      mv::c_entry(mv::Result<const char*>(mv::Error::OutOfMemory), [&] {
        return mv::delete_folders(*store, request, mode == mv::kDeleteModeTrash, trash, context);
      });
  if (!answer) mv::set_error_from_code(*store, answer.error());
  mv::release_delete_job(*store);
  return answer ? *answer : nullptr;
}
