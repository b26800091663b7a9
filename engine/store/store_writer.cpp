#include "store/store_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "store/side_files.h"
#include "util/home_dir.h"
#include "util/paths.h"
#include "util/removal.h"

namespace mv {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

const StoreSyscalls kLibcCalls = {::write, ::pwrite, ::fsync, ::close};
const StoreSyscalls* g_calls = &kLibcCalls;
bool g_named_replacements = false;  // a test hook's: no O_TMPFILE
const char* g_fd_links = "/proc/self/fd/";
void (*g_before_store_rename)(const char*) = nullptr;

// Where the app keeps its own stores, below the user's cache folder.
constexpr std::string_view kOwnScansFolder = "com.larchfieldworks.morvast/scans";

// The partial file of one write: closed through the store's calls, and removed unless the
// write got to its rename.
class PartialFile {
 public:
  explicit PartialFile(const std::string& destination) : file_(destination, kPartialSuffix) {}
  ~PartialFile() {
    if (fd_ >= 0) store_syscalls().close(fd_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  Error create() {
    MV_TRY_ASSIGN(fd_, file_.create());
    return Error::None;
  }
  int fd() const { return fd_; }

  // Syncs, names and closes; the file stays until renamed or dropped.
  Error finish() {
    if (store_syscalls().fsync(fd_) != 0) return Error::WriteFailed;
    MV_TRY(file_.name(fd_));
    int fd = fd_;
    fd_ = -1;
    if (store_syscalls().close(fd) != 0) return Error::WriteFailed;
    return Error::None;
  }

  Error rename_over(UniqueFd* replaced) { return file_.install(replaced); }
  const char* destination() const { return file_.destination(); }

 private:
  ReplacementFile file_;
  int fd_ = -1;
};


// Names drawn before a clash is taken for a failure of another kind.
constexpr int kNameAttempts = 16;

bool is_tail(std::string_view text) {
  return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// The user's cache folder as the app resolves it: $XDG_CACHE_HOME when absolute, else the
// home folder's ".cache".
std::string cache_folder() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* env_home = std::getenv("HOME");
  if (env_home != nullptr && env_home[0] != '\0') return std::string(env_home) + "/.cache";
  const std::optional<std::string_view> home = home_dir();
  return home ? std::string(*home) + "/.cache" : std::string();
}

// The folder open at `dir_fd` is the app's scans folder, under whatever name it was reached.
bool is_own_scans_folder(int dir_fd) {
  const std::string cache = cache_folder();
  if (cache.empty()) return false;
  const std::string scans = cache + '/' + std::string(kOwnScansFolder);
  struct stat own {};
  struct stat here {};
  return ::stat(scans.c_str(), &own) == 0 && ::fstat(dir_fd, &here) == 0 &&
         own.st_dev == here.st_dev && own.st_ino == here.st_ino;
}

}  // namespace

bool in_own_scans_folder(const char* path) {
  try {
    const UniqueFd folder(::open(folder_to_open(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() && is_own_scans_folder(folder.get());
  } catch (const std::bad_alloc&) {
    return false;  // the cautious side: nothing is taken for the program's
  }
}

namespace {

// Which names a sweep takes: the own form anywhere, the older form only where it is known to be
// the program's (and then only a file as the program made it).
struct LeftBehindNames {
  std::string own;     // '.' + name + suffix + marker
  std::string legacy;  // name + suffix + '.'
};

// Removes named files killed writers left at a prefix + a tail. Only a file of the user's
// whose lock can be taken goes: every live writer holds its own until the rename.
void sweep_left_behind(const std::string& folder, const LeftBehindNames& names) {
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  const bool own_folder = is_own_scans_folder(dir_fd);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    const bool own_form =
        name.starts_with(names.own) && is_tail(name.substr(names.own.size()));
    const bool legacy_form = own_folder && name.starts_with(names.legacy) &&
                             is_tail(name.substr(names.legacy.size()));
    if (!own_form && !legacy_form) continue;
    UniqueFd file(::openat(dir_fd, entry->d_name,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held {};
    if (file.get() < 0 || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid() || (!own_form && (held.st_mode & 07777) != 0600) ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // The name may have been renamed away (or taken anew) since it was opened.
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    remove_unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Locks a new file for the writer and keeps a descriptor of the lock's own.
bool lock_new_file(int fd, UniqueFd& lock) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return false;
  lock.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return lock.get() >= 0;
}

Result<uint32_t> entry_count(uint64_t count) {
  // A truncated count would make a store that disagrees with itself.
  if (count > kU32Max) return Error::TooManyEntries;
  return static_cast<uint32_t>(count);
}

// Where the next path goes in the blob, running through the records of every kind in blob
// order.
struct BlobCursor {
  uint64_t offset = 0;

  Result<uint64_t> place(const SplitPath& path, uint32_t* length) {
    if (path.size() > kU32Max) return Error::StringTooLong;
    *length = static_cast<uint32_t>(path.size());
    uint64_t at = offset;
    offset += *length;
    return at;
  }
};

Error write_groups(StoreWriter& w, StoreHeader& header, const StoreWriteInput& in,
                   BlobCursor& blob) {
  MV_TRY(align_section(w, header, StoreSection::groups));
  uint64_t member_index = 0;
  for (const DuplicateGroup& group : in.groups) {
    const uint64_t members = group.members.size();
    DuplicateGroupRecord record{};
    std::memcpy(record.digest, group.digest, sizeof record.digest);
    record.size = group.size;
    record.first_member = member_index;
    MV_TRY_ASSIGN(record.member_count, entry_count(members));
    record.clone_extras = static_cast<uint32_t>(members - std::min(group.distinct_copies, members));
    MV_TRY(w.append_record(record));
    member_index += members;
  }
  header.section(StoreSection::groups).count = in.groups.size();

  MV_TRY(align_section(w, header, StoreSection::members));
  for (const DuplicateGroup& group : in.groups) {
    for (const GroupMember& member : group.members) {
      GroupMemberRecord record{};
      MV_TRY_ASSIGN(record.path_offset, blob.place(member.path, &record.path_len));
      record.mtime = member.mtime;
      record.clone_id = member.clone_id;
      MV_TRY(w.append_record(record));
    }
  }
  header.section(StoreSection::members).count = member_index;
  return Error::None;
}

std::span<const IdenticalDirSet> sets_of(const StoreWriteInput& in) {
  return in.dir_analysis != nullptr ? in.dir_analysis->sets : std::span<const IdenticalDirSet>();
}
std::span<const OverlapPair> overlaps_of(const StoreWriteInput& in) {
  return in.dir_analysis != nullptr ? in.dir_analysis->overlaps : std::span<const OverlapPair>();
}

Error write_sets(StoreWriter& w, StoreHeader& header, const StoreWriteInput& in, BlobCursor& blob) {
  MV_TRY(align_section(w, header, StoreSection::sets));
  uint64_t member_index = 0;
  for (const IdenticalDirSet& set : sets_of(in)) {
    IdenticalSetRecord record{};
    std::memcpy(record.digest, set.digest, sizeof record.digest);
    record.file_count = set.file_count;
    record.bytes = set.bytes;
    record.first_member = member_index;
    MV_TRY_ASSIGN(record.member_count, entry_count(set.folders.size()));
    MV_TRY(w.append_record(record));
    member_index += set.folders.size();
  }
  header.section(StoreSection::sets).count = sets_of(in).size();

  MV_TRY(align_section(w, header, StoreSection::set_members));
  for (const IdenticalDirSet& set : sets_of(in)) {
    for (const SetFolder& folder : set.folders) {
      SetMemberRecord record{};
      MV_TRY_ASSIGN(record.path_offset, blob.place(folder.path, &record.path_len));
      record.newest_mtime = folder.newest_mtime;
      record.skipped_entries = folder.skipped_entries;
      MV_TRY(w.append_record(record));
    }
  }
  header.section(StoreSection::set_members).count = member_index;
  return Error::None;
}

Error fill_side(OverlapSide& out, const PairSide& side, BlobCursor& blob, uint64_t& only_index) {
  MV_TRY_ASSIGN(out.path_offset, blob.place(side.path, &out.path_len));
  out.files = side.files;
  out.bytes = side.bytes;
  out.newest_mtime = side.newest_mtime;
  out.skipped_entries = side.skipped_entries;
  out.identical_copies = side.identical_copies;
  out.shared_files = side.shared_files;
  out.shared_bytes = side.shared_bytes;
  out.only_count = side.only_count;
  out.only_first = only_index;
  MV_TRY_ASSIGN(out.only_listed, entry_count(side.only.size()));
  out.complete = side.complete ? 1 : 0;
  only_index += side.only.size();
  return Error::None;
}

Error write_overlaps(StoreWriter& w, StoreHeader& header, const StoreWriteInput& in,
                     BlobCursor& blob) {
  MV_TRY(align_section(w, header, StoreSection::overlaps));
  uint64_t only_index = 0;
  for (const OverlapPair& pair : overlaps_of(in)) {
    OverlapRecord record{};
    record.relation = static_cast<uint32_t>(pair.relation);
    MV_TRY(fill_side(record.a, pair.a, blob, only_index));
    MV_TRY(fill_side(record.b, pair.b, blob, only_index));
    MV_TRY(w.append_record(record));
  }
  header.section(StoreSection::overlaps).count = overlaps_of(in).size();

  MV_TRY(align_section(w, header, StoreSection::only_paths));
  for (const OverlapPair& pair : overlaps_of(in)) {
    for (const PairSide* side : {&pair.a, &pair.b}) {
      for (std::string_view path : side->only) {
        OnlyPathRecord record{};
        MV_TRY_ASSIGN(record.path_offset, blob.place(path, &record.path_len));
        MV_TRY(w.append_record(record));
      }
    }
  }
  header.section(StoreSection::only_paths).count = only_index;
  return Error::None;
}

// Every path in blob order: member paths, set folders, the folders of each overlap (a, b),
// then each overlap's only-here paths (a's, b's).
template <class Fn>
Error for_each_blob_path(const StoreWriteInput& in, Fn&& fn) {
  for (const DuplicateGroup& group : in.groups) {
    for (const GroupMember& member : group.members) MV_TRY(fn(member.path));
  }
  for (const IdenticalDirSet& set : sets_of(in)) {
    for (const SetFolder& folder : set.folders) MV_TRY(fn(folder.path));
  }
  for (const OverlapPair& pair : overlaps_of(in)) {
    MV_TRY(fn(pair.a.path));
    MV_TRY(fn(pair.b.path));
  }
  for (const OverlapPair& pair : overlaps_of(in)) {
    for (std::string_view path : pair.a.only) MV_TRY(fn(path));
    for (std::string_view path : pair.b.only) MV_TRY(fn(path));
  }
  return Error::None;
}

// The path bytes in record order; their total must be the length the records were given.
Error write_blob(StoreWriter& w, StoreHeader& header, const StoreWriteInput& in,
                 const BlobCursor& blob) {
  MV_TRY(align_section(w, header, StoreSection::blob));
  const uint64_t start = w.offset;
  MV_TRY(for_each_blob_path(in, [&](const SplitPath& path) {
    MV_TRY(w.append(path.prefix()));
    return w.append(path.name());
  }));
  if (w.offset - start != blob.offset) return Error::WriteFailed;
  header.section(StoreSection::blob).count = blob.offset;
  return Error::None;
}

void fill_header(StoreHeader& h, const StoreWriteInput& in) {
  h = StoreHeader{};
  std::memcpy(h.magic, kStoreMagic, sizeof h.magic);
  h.version = kStoreVersion;
  h.header_size = kStoreHeaderSize;
  h.flags = (in.dir_analysis != nullptr ? kStoreHasDirectories : 0) |
            (in.sha256 ? kStoreSha256Digests : 0);
  h.generated_at = static_cast<int64_t>(::time(nullptr));
  const ScanCounters& c = in.counters;
  h.files_scanned = c.files_scanned;
  h.bytes_scanned = c.bytes_scanned;
  h.duplicate_groups = c.duplicate_groups;
  h.duplicate_files = c.duplicate_files;
  h.space_savings = c.space_savings;
  h.scan_time_ns = c.scan_time_ns;
  h.excluded_entries = c.excluded_entries;
  h.overlapping_roots = c.overlapping_roots;
  h.failed_paths = in.failed_paths;
  if (in.dir_analysis != nullptr) {
    h.dirs_analyzed = in.dir_analysis->dirs_analyzed;
    h.dirs_incomplete = in.dir_analysis->dirs_incomplete;
  }
  h.dataless_skipped = c.dataless_skipped;
  h.dataless_bytes = c.dataless_bytes;
  h.clone_hash_skips = c.clone_hash_skips;
}

Error write_store(int fd, const StoreWriteInput& in) {
  std::unique_ptr<StoreWriter> writer(new (std::nothrow) StoreWriter);
  if (writer == nullptr) return Error::OutOfMemory;
  StoreWriter& w = *writer;
  w.fd = fd;

  StoreHeader header;
  fill_header(header, in);
  MV_TRY(w.append_record(header));  // a placeholder, completed last
  BlobCursor blob;
  MV_TRY(write_groups(w, header, in, blob));
  MV_TRY(write_sets(w, header, in, blob));
  MV_TRY(write_overlaps(w, header, in, blob));
  MV_TRY(write_blob(w, header, in, blob));
  if (in.space_model != nullptr) {
    if (in.write_space == nullptr) return Error::Invalid;
    MV_TRY_ASSIGN(SectionRef space, in.write_space(w, *in.space_model));
    header.section(StoreSection::space) = space;
  }
  MV_TRY(flush_store_writer(w));
  header.file_size = w.offset;
  return write_store_header(w, header);
}

Error write_file(std::string_view path, const StoreWriteInput& in, UniqueFd* replaced) {
  if (path.size() >= kStorePathLimit) return Error::PathTooLong;
  // A NUL would make every call below act on a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return Error::Invalid;

  PartialFile partial{std::string(path)};
  MV_TRY(partial.create());
  MV_TRY(write_store(partial.fd(), in));
  MV_TRY(partial.finish());
  MV_TRY(stamp_side_files(path));
  if (g_before_store_rename != nullptr) g_before_store_rename(partial.destination());
  return partial.rename_over(replaced);
}

}  // namespace

ReplacementFile::ReplacementFile(std::string destination, std::string_view suffix)
    : destination_(std::move(destination)),
      suffix_(suffix),
      name_at_(destination_.find_last_of('/') + 1) {}  // npos + 1: no folder, from 0

ReplacementFile::~ReplacementFile() {
  // The failure being reported matters more than a file left behind: ignore this result.
  if (named_) remove_unlink(name_.c_str());
}

Result<int> ReplacementFile::create() {
  try {
    const std::string folder = folder_to_open(destination_);
    const std::string file_name = destination_.substr(name_at_);
    sweep_left_behind(folder, {'.' + file_name + suffix_ + std::string(kTemporaryMarker),
                               file_name + suffix_ + '.'});
    int fd = g_named_replacements
                 ? -1
                 : ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // Its name comes later through the descriptor's link: where that is missing, a name from
    // the start, before anything is written, rather than a whole write that cannot be named.
    struct stat link {};
    if (fd >= 0 && ::stat((g_fd_links + std::to_string(fd)).c_str(), &link) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      if (!lock_new_file(fd, lock_)) {
        ::close(fd);
        return Error::CannotCreateFile;
      }
      unnamed_ = true;
      return fd;
    }
    // The file system cannot make unnamed files: a random name, which O_EXCL makes ours (and
    // never a link planted there).
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = temporary_name();
      const int named =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (named < 0) {
        if (errno != EEXIST) break;
        continue;
      }
      struct stat st {};
      if (!lock_new_file(named, lock_)) {
        ::close(named);
        remove_unlink(name.c_str());
        break;
      }
      // Another writer's sweep may have taken it before the lock: then it is gone, start over.
      if (::fstat(named, &st) != 0 || st.st_nlink == 0) {
        ::close(named);
        lock_.reset();
        continue;
      }
      name_ = std::move(name);
      named_ = true;
      return named;
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::CannotCreateFile;
}

std::string ReplacementFile::temporary_name() const {
  std::string name = destination_.substr(0, name_at_);
  ((((name += '.') += destination_.substr(name_at_)) += suffix_) += kTemporaryMarker) +=
      random_name_tail();
  return name;
}

Error ReplacementFile::name(int fd) {
  if (!unnamed_) return Error::None;
  try {
    const std::string proc_path = g_fd_links + std::to_string(fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string name = temporary_name();
      // Through /proc for any user; with AT_EMPTY_PATH where /proc is missing, which needs a
      // privilege the program may have.
      if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno != EEXIST && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
        name_ = std::move(name);
        unnamed_ = false;
        named_ = true;
        return Error::None;
      }
      if (errno != EEXIST) break;
    }
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return Error::RenameFailed;
}

Error ReplacementFile::install(UniqueFd* replaced) {
  if (!named_) return Error::RenameFailed;
  // Held open, the old file outlives the rename, which then frees nothing.
  UniqueFd old;
  if (replaced != nullptr) {
    old.reset(::open(destination_.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (remove_rename(name_.c_str(), destination_.c_str()) != 0) return Error::RenameFailed;
  named_ = false;
  lock_.reset();
  if (replaced != nullptr) *replaced = std::move(old);
  // The rename lasts through a power cut only once the folder is on disk; the file is in place
  // whatever this answers, so its failure is not one of the write.
  try {
    UniqueFd folder(
        ::open(folder_to_open(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
  } catch (const std::bad_alloc&) {
  }
  return Error::None;
}

const StoreSyscalls& store_syscalls() { return *g_calls; }

#ifdef MORVAST_TEST_HOOKS
void test_set_store_syscalls(const StoreSyscalls* calls) {
  g_calls = calls != nullptr ? calls : &kLibcCalls;
}
void test_set_named_replacements(bool named) { g_named_replacements = named; }
void test_set_fd_links(const char* folder) {
  g_fd_links = folder != nullptr ? folder : "/proc/self/fd/";
}
void test_set_before_store_rename(void (*hook)(const char*)) { g_before_store_rename = hook; }
#endif

Error StoreWriter::append_slow(const void* bytes, size_t length) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    if (buffered == sizeof buffer) MV_TRY(flush_store_writer(*this));
    const size_t take = std::min<size_t>(length, sizeof buffer - buffered);
    std::memcpy(buffer + buffered, from, take);
    buffered += take;
    offset += take;
    from += take;
    length -= take;
  }
  return Error::None;
}

Error StoreWriter::pad_to(uint64_t alignment) {
  static constexpr uint8_t kZeros[kStoreSectionAlign] = {};
  const uint64_t gap = (alignment - offset % alignment) % alignment;
  for (uint64_t left = gap; left > 0;) {
    const size_t take = std::min<uint64_t>(left, sizeof kZeros);
    MV_TRY(append(kZeros, take));
    left -= take;
  }
  return Error::None;
}

Error flush_store_writer(StoreWriter& writer) {
  const size_t length = writer.buffered;
  if (!write_fully(length, [&](size_t done) {
        return store_syscalls().write(writer.fd, writer.buffer + done, length - done);
      })) {
    return Error::WriteFailed;
  }
  writer.buffered = 0;
  return Error::None;
}

Error write_store_at(StoreWriter& writer, uint64_t at, const void* bytes, size_t length) {
  MV_TRY(flush_store_writer(writer));
  return write_store_piece(writer.fd, at, bytes, length);
}

Error skip_store_region(StoreWriter& writer, uint64_t length) {
  MV_TRY(flush_store_writer(writer));
  uint64_t end = 0;
  if (__builtin_add_overflow(writer.offset, length, &end) ||
      end > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(writer.fd, static_cast<off_t>(end), SEEK_SET) < 0) {
    return Error::WriteFailed;
  }
  writer.offset = end;
  return Error::None;
}

Error write_store_piece(int fd, uint64_t at, const void* bytes, size_t length) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  const bool written = write_fully(length, [&](size_t done) {
    return store_syscalls().pwrite(fd, from + done, length - done, static_cast<off_t>(at + done));
  });
  return written ? Error::None : Error::WriteFailed;
}

Error write_store_header(StoreWriter& writer, const StoreHeader& header) {
  return write_store_at(writer, 0, &header, sizeof header);
}

Error align_section(StoreWriter& writer, StoreHeader& header, StoreSection section) {
  MV_TRY(writer.pad_to(kStoreSectionAlign));
  header.section(section).offset = writer.offset;
  return Error::None;
}

Error write_results_file(std::string_view path, const StoreWriteInput& input,
                         UniqueFd* replaced) {
  try {
    return write_file(path, input, replaced);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

}  // namespace mv
