#include "store/removed_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/journal_lock.h"
#include "store/side_files.h"
#include "store/store_format.h"
#include "store/store_writer.h"
#include "util/base64.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/paths.h"
#include "util/removal.h"

namespace mv {
namespace {

void clear_folder_index(RemovedPathSet& set) {
  set.folders.clear();
  set.folder_lengths.clear();
  set.folder_filter.clear();
  set.holds_root = false;
}

void free_paths(RemovedPathSet& set) {
  clear_folder_index(set);
  std::pmr::string(set.allocator).swap(set.journal_entries);
  set.journal_entries_valid = true;  // no paths, no entries
  for (std::string_view path : set.paths) free_bytes(set.allocator, path);
  set.paths.clear();
}

void free_pending(RemovedPathSet& set) {
  for (std::string_view path : set.pending) free_bytes(set.allocator, path);
  set.pending.clear();
  set.pending_entries.clear();
  set.pending_parents.clear();
}

void free_pending_present(RemovedPathSet& set) {
  for (std::string_view folder : set.pending_present) free_bytes(set.allocator, folder);
  set.pending_present.clear();
}

// The filter's hash of a folder: its length and its last 16 bytes, so that the folders above
// a path are hashed in a few steps each wherever a '/' ends one. Folders that share their end
// and length pass the filter together; they only cost an exact look-up.
uint64_t folder_signature(std::string_view folder) {
  const char* p = folder.data();
  const size_t n = folder.size();
  uint64_t last = 0;
  uint64_t before = 0;
  if (n >= 16) {
    std::memcpy(&last, p + n - 8, 8);
    std::memcpy(&before, p + n - 16, 8);
  } else if (n >= 8) {
    std::memcpy(&last, p + n - 8, 8);
    std::memcpy(&before, p, n - 8);
  } else if (n != 0) {
    std::memcpy(&last, p, n);
  }
  uint64_t h = (last ^ 0x243f6a8885a308d3) * 0x9e3779b97f4a7c15 ^ (before + n) * 0xc2b2ae3d27d4eb4f;
  h ^= h >> 31;
  h *= 0xff51afd7ed558ccd;
  return h ^ (h >> 29);
}

// The two filter bits of a hash, as word index and bit for each.
struct FilterBits {
  size_t word[2];
  uint64_t bit[2];
};

FilterBits filter_bits(const RemovedPathSet& set, uint64_t h) {
  const size_t mask = set.folder_filter.size() * 64 - 1;
  const size_t first = h & mask;
  const size_t second = (h >> 32) & mask;
  return FilterBits{{first / 64, second / 64},
                    {uint64_t{1} << (first % 64), uint64_t{1} << (second % 64)}};
}

bool folder_removed(const RemovedPathSet& set, std::string_view folder) {
  const size_t word = folder.size() / 64;
  if (word >= set.folder_lengths.size() ||
      (set.folder_lengths[word] >> (folder.size() % 64) & 1) == 0) {
    return false;
  }
  const FilterBits b = filter_bits(set, folder_signature(folder));
  return (set.folder_filter[b.word[0]] & b.bit[0]) != 0 &&
         (set.folder_filter[b.word[1]] & b.bit[1]) != 0 && set.folders.contains(folder);
}

size_t filter_words_for(size_t paths) {
  // About 16 bits per folder: fewer than one look-up in fifty passes the filter in vain.
  size_t words = 1;
  while (words * 4 < paths) words *= 2;
  return words;
}

// Throws bad_alloc.
void index_folder(RemovedPathSet& set, std::string_view path) {
  const std::string_view folder = drop_one_trailing_slash(path);
  set.holds_root |= folder == "/";
  set.folders.insert(folder);
  const size_t word = folder.size() / 64;
  if (word >= set.folder_lengths.size()) set.folder_lengths.resize(word + 1, 0);
  set.folder_lengths[word] |= uint64_t{1} << (folder.size() % 64);
  const FilterBits b = filter_bits(set, folder_signature(folder));
  set.folder_filter[b.word[0]] |= b.bit[0];
  set.folder_filter[b.word[1]] |= b.bit[1];
}

// Builds the folder index of the paths the set holds. False when memory runs out; the index
// is then empty and the caller must not keep the paths, which it would no longer test right.
bool rebuild_folder_index(RemovedPathSet& set) {
  clear_folder_index(set);
  if (set.paths.empty()) return true;
  try {
    set.folder_filter.assign(filter_words_for(set.paths.size()), 0);
    set.folders.reserve(set.paths.size());
    for (std::string_view path : set.paths) index_folder(set, path);
  } catch (const std::bad_alloc&) {
    clear_folder_index(set);
    return false;
  }
  return true;
}

// Adds the new paths to the index; it is built again only when the filter has to grow, which
// doubles it, so a long job that records a batch at a time indexes each path about twice.
bool extend_folder_index(RemovedPathSet& set, std::span<const std::string_view> added) {
  if (added.empty()) return true;
  if (set.folder_filter.size() != filter_words_for(set.paths.size())) {
    return rebuild_folder_index(set);
  }
  try {
    for (std::string_view path : added) index_folder(set, path);
  } catch (const std::bad_alloc&) {
    clear_folder_index(set);
    return false;
  }
  return true;
}

// One path as the journal lists it; ',' first unless it is the first.
void append_journal_entry(std::pmr::string& entries, std::string_view path) {
  if (!entries.empty()) entries += ',';
  entries += '"';
  std::string encoded;
  base64_append_encoded(path, encoded);
  entries += encoded;  // base64 needs no escapes
  entries += '"';
}

// The journal's entries for every path of the set, in its iteration order. False when memory
// runs out (the entries are then left invalid).
bool encode_journal_entries(RemovedPathSet& set) {
  set.journal_entries.clear();
  set.journal_entries_valid = false;
  try {
    for (std::string_view path : set.paths) append_journal_entry(set.journal_entries, path);
  } catch (const std::bad_alloc&) {
    set.journal_entries.clear();
    return false;
  }
  set.journal_entries_valid = true;
  return true;
}

// Past the capacity or out of memory: the set gives up for good. Pending paths no longer
// matter: an overflowed journal asks for a rescan whatever went.
void overflow(RemovedPathSet& set) {
  set.overflowed = true;
  free_paths(set);
  free_pending(set);
  free_pending_present(set);
  set.foreign_pending.clear();
  set.foreign_pending_parents.clear();
}

// Adds a copy of `path` unless it is present. False when memory runs out (nothing is added).
bool insert_copy(RemovedPathSet& set, std::string_view path, std::string_view* added = nullptr) {
  if (set.paths.contains(path)) return true;
  Result<std::string_view> copy = copy_bytes(set.allocator, path);
  if (!copy) return false;
  try {
    set.paths.insert(*copy);
  } catch (const std::bad_alloc&) {
    free_bytes(set.allocator, *copy);
    return false;
  }
  if (added != nullptr) *added = *copy;
  return true;
}

// A pending path's folder as the journal gives it: [device,inode], or null when not known.
using JournalParent = std::optional<std::vector<uint64_t>>;

struct Journal {
  bool overflowed = false;
  std::vector<std::string_view> paths_b64;    // views into the reader
  std::optional<std::string_view> store;      // none in a journal older than the identity
  std::vector<std::string_view> pending_b64;  // views into the reader
  // None in a journal older than the key; one per pending path.
  std::optional<std::vector<JournalParent>> pending_parents;

  // The folder that held pending path `i`, when the journal says.
  std::optional<FolderIdentity> parent(size_t i) const {
    if (!pending_parents || pending_parents->size() != pending_b64.size()) return std::nullopt;
    const JournalParent& p = (*pending_parents)[i];
    if (!p || p->size() != 2) return std::nullopt;
    return FolderIdentity{(*p)[0], (*p)[1]};
  }
};

// The object's first key is "overflowed", written plainly, as this code writes it.
bool starts_with_overflowed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t at = text.find_first_not_of(kSpace);
  if (at == std::string_view::npos || text[at] != '{') return false;
  at = text.find_first_not_of(kSpace, at + 1);
  return at != std::string_view::npos && text.substr(at).starts_with("\"overflowed\"");
}

// Parses a journal's text into `journal`, whose views live as long as `reader`. `shaped`
// takes only the program's shape: "overflowed" first, "paths_b64" present.
Error parse_journal(json::Reader& reader, std::string_view text, Journal& journal, bool shaped) {
  if (shaped && !starts_with_overflowed(text)) return Error::UnexpectedToken;
  return reader.read(text, [&](json::Value& root) {
    return json::read_fields(
        root, {
                  json::field("overflowed", journal.overflowed),
                  json::field("paths_b64", journal.paths_b64,
                              shaped ? json::kRequired : json::kOptional),
                  json::field(kStoreIdentityKey, journal.store),
                  json::field(kPendingKey, journal.pending_b64),
                  json::field(kPendingParentsKey, journal.pending_parents),
              });
  });
}

// A journal left by the store this one replaced names removals of another scan.
bool names_other_store(const RemovedPathSet& set, const Journal& journal) {
  return journal.store.has_value() && set.store.known && *journal.store != set.store.text();
}

// Looks at the journal's name into `look`, for the load and the writers: an entry that is not
// the program's; nothing to read (nothing there, or what the program's own scans folder holds
// that no load reads); a journal, read into `journal` (views into `reader`); or no answer,
// for want of memory. Throws bad_alloc.
enum class LookedJournal { foreign, unread, read, unknown };
LookedJournal look_at_journal(const RemovedPathSet& set, SideFileLook& look, json::Reader& reader,
                              Journal& journal) {
  using Found = SideFileLook::Found;
  look = look_at_side_file(set.journal_path.data(), kJournalFileLimit);
  if (look.found == Found::nothing) return LookedJournal::unread;
  if (look.found == Found::other && look.error == Error::OutOfMemory) return LookedJournal::unknown;
  if (look.found == Found::file) {
    const Error parsed = parse_journal(reader, look.text, journal, true);
    if (parsed == Error::None) return LookedJournal::read;
    if (parsed == Error::OutOfMemory) return LookedJournal::unknown;
  }
  if (!in_own_scans_folder(set.journal_path.data())) return LookedJournal::foreign;
  journal = Journal{};
  if (look.found == Found::file && parse_journal(reader, look.text, journal, false) == Error::None) {
    return LookedJournal::read;
  }
  return LookedJournal::unread;
}

// Calls `take` with every entry that is canonical base64, decoded, and its index among
// `entries`; stops when it answers false.
template <class Take>
void for_each_decoded_at(std::span<const std::string_view> entries, Take take) {
  std::string decoded;
  for (size_t i = 0; i < entries.size(); ++i) {
    decoded.clear();
    if (base64_append_decoded(entries[i], decoded) != Error::None) continue;
    if (!take(std::string_view(decoded), i)) return;
  }
}

template <class Take>
void for_each_decoded(std::span<const std::string_view> entries, Take take) {
  for_each_decoded_at(entries, [&](std::string_view path, size_t) { return take(path); });
}

// A path the system calls take whole.
bool callable_path(std::string_view path) {
  return !path.empty() && path.size() < PATH_MAX && path.find('\0') == std::string_view::npos;
}

// The folder above `path` ("/" for a top folder); none without a '/'.
std::optional<std::string_view> folder_above(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash == 0 ? 1 : slash);
}

// The folder at `path`, its last link not followed; none when it cannot be looked at.
std::optional<FolderIdentity> folder_identity(std::string_view path) {
  if (!callable_path(path)) return std::nullopt;
  const std::string path_z(path);
  struct statx st {};
  if (::statx(AT_FDCWD, path_z.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &st) !=
      0) {
    return std::nullopt;
  }
  return FolderIdentity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
}

// Nothing is at `path`, links not followed (ENOENT or ENOTDIR).
bool lstat_finds_nothing(const std::string& path_z) {
  struct stat st {};
  return ::lstat(path_z.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// What a load finds at a pending path.
enum class PendingNow { gone, folder_there, unknown };

// A volume that is not mounted hides its files too, while its mount point stays: a path
// counts as gone, or a folder as still the one the job was emptying, only where what holds it
// is there, and is the folder that held it when the journal says which that was. A path no
// system call takes was never removed.
PendingNow pending_now(std::string_view path, const std::optional<FolderIdentity>& parent) {
  const std::optional<std::string_view> above = folder_above(path);
  if (!callable_path(path) || !above) return PendingNow::unknown;
  const std::string path_z(path);
  struct stat st {};
  PendingNow now = PendingNow::unknown;
  if (::lstat(path_z.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) now = PendingNow::folder_there;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    now = PendingNow::gone;
  }
  if (now == PendingNow::unknown) return now;
  const std::optional<FolderIdentity> holder = folder_identity(*above);
  if (!holder || (parent && *holder != *parent)) return PendingNow::unknown;
  return now;
}

// Whether the file at the set's store path is still the set's store, by its identity.
enum class StoreAtPath { same, other, unknown };

StoreAtPath store_at_path(const RemovedPathSet& set) {
  if (!set.store.known) return StoreAtPath::same;  // told of no store: nothing to compare
  const StoreFileIdentity now = identity_of_store_file(set.store_path.data());
  switch (now.file) {
    case StoreFile::store:
      return now.identity.text() == set.store.text() ? StoreAtPath::same : StoreAtPath::other;
    case StoreFile::none:
      return StoreAtPath::other;
    case StoreFile::unreadable:
      break;
  }
  return StoreAtPath::unknown;
}

// One pending path's folder as the journal lists it; ',' first unless it is the first.
void append_parent_entry(std::pmr::string& entries, const std::optional<FolderIdentity>& parent) {
  if (!entries.empty()) entries += ',';
  if (!parent) {
    entries += "null";
    return;
  }
  entries += '[';
  entries += std::to_string(parent->device);
  entries += ',';
  entries += std::to_string(parent->inode);
  entries += ']';
}

// Makes `paths` the set's own pending paths, each with the folder above it: from `parents`
// when it has one per path, else looked at once per distinct folder. False when memory runs
// out.
bool replace_pending(RemovedPathSet& set, std::span<const std::string_view> paths,
                     std::span<const std::optional<FolderIdentity>> parents) {
  free_pending(set);
  const bool given = parents.size() == paths.size();
  try {
    std::unordered_map<std::string_view, std::optional<FolderIdentity>> looked_at;
    set.pending.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      Result<std::string_view> copy = copy_bytes(set.allocator, paths[i]);
      if (!copy) return false;
      set.pending.push_back(*copy);  // room was reserved: cannot throw
      append_journal_entry(set.pending_entries, *copy);
      std::optional<FolderIdentity> parent;
      if (given) {
        parent = parents[i];
      } else if (const std::optional<std::string_view> above = folder_above(*copy)) {
        auto [at, added] = looked_at.try_emplace(*above);
        if (added) at->second = folder_identity(*above);
        parent = at->second;
      }
      append_parent_entry(set.pending_parents, parent);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Adds what another copy of the program wrote to the journal since this set last wrote it: its
// removed paths and its overflow, and its pending paths that are none of this set's (`own`,
// the pending paths of this set's last write and of this one) to keep in this set's writes.
// Throws bad_alloc.
void take_in_journal(RemovedPathSet& set, std::span<const std::string_view> own,
                     const Journal& journal) {
  if (set.overflowed) return;  // it asks for a rescan already, whatever the other copy did
  if (journal.overflowed) return overflow(set);
  std::vector<std::string_view> added;
  bool fits = true;
  for_each_decoded(journal.paths_b64, [&](std::string_view path) {
    if (set.paths.contains(path)) return true;
    std::string_view copy;
    if (set.paths.size() >= set.capacity || !insert_copy(set, path, &copy)) return fits = false;
    added.push_back(copy);
    if (set.journal_entries_valid) append_journal_entry(set.journal_entries, copy);
    return true;
  });
  if (!fits || !extend_folder_index(set, added)) return overflow(set);
  std::unordered_set<std::string_view> mine(own.begin(), own.end());
  mine.insert(set.pending.begin(), set.pending.end());
  for_each_decoded_at(journal.pending_b64, [&](std::string_view path, size_t i) {
    if (!set.paths.contains(path) && !mine.contains(path)) {
      append_journal_entry(set.foreign_pending, path);
      append_parent_entry(set.foreign_pending_parents, journal.parent(i));
    }
    return true;
  });
}

// The journal at `path` as statx finds it now, its last link not followed; none when nothing
// is there or it cannot be looked at.
std::optional<JournalFileStamp> journal_stamp_at(const char* path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_INO | STATX_SIZE | STATX_CTIME, &st) != 0) {
    return std::nullopt;
  }
  return JournalFileStamp{identity_of(st), st.stx_size, st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
}

// Remembers the journal file just renamed in as `written`, as it is right after the rename
// (which may change its change time): a later write in place changes its size or change time.
void note_written(RemovedPathSet& set, const EntryIdentity& written) {
  std::optional<JournalFileStamp> now = journal_stamp_at(set.journal_path.data());
  if (now && now->entry == written) {
    set.journal_written = now;
  } else {
    set.journal_written.reset();  // something else came there already: read it back next time
  }
}

// Notes the lock file of another user's that left `lock` without either lock.
void note_unguarded(RemovedPathSet& set, const JournalLock& lock) {
  const char* file = lock.other_users_file();
  if (lock.held() || file == nullptr) return;
  try {
    set.other_users_file.assign(file);
  } catch (const std::bad_alloc&) {
    // The write still asks for a rescan; only the reason goes unsaid.
  }
}

// Under the journal lock: nothing once the store at the path is another one; what another
// copy wrote since this set's last write is taken in first. A journal larger than the load
// reads would come back as no removals at all, so a set whose text outgrows the limit
// overflows instead, and the reopened store asks for a rescan.
void rewrite_journal(RemovedPathSet& set, std::optional<std::span<const std::string_view>> pending,
                     std::span<const std::optional<FolderIdentity>> parents) {
  if (set.store_replaced) return;
  set.other_users_file.clear();
  // Its temporary, or the journal itself, cannot be named: what is removed is never kept.
  if (!results_name_fits(set.store_path)) {
    set.journal_failed = true;
    return;
  }
  JournalLock lock(set.lock_path.data(), set.write_lock_path.data(), !set.lock_waited_out);
  set.lock_waited_out = lock.held_elsewhere();
  set.journal_failed = true;
  switch (store_at_path(set)) {
    case StoreAtPath::other:
      set.store_replaced = true;
      return;
    case StoreAtPath::unknown:
      return;  // the store cannot be read: the journal might be another store's
    case StoreAtPath::same:
      break;
  }
  // Unguarded, another copy's write could come between the read and the rename and be lost:
  // the journal written then asks for a rescan instead.
  if (!lock.held()) overflow(set);
  note_unguarded(set, lock);
  // Nobody wrote since this set's last write when its mark is there and the name still holds
  // the file it renamed in, as it was then: that file is the look, and is not read back. A
  // text written into it in place changed its size or its change time.
  SideFileLook look;
  const bool own_last = set.last_mark != 0 && set.journal_written &&
                        lock.last_mark() == set.last_mark &&
                        journal_stamp_at(set.journal_path.data()) == set.journal_written;
  if (own_last) {
    look.found = SideFileLook::Found::file;
    look.entry = set.journal_written->entry;
  }
  set.journal_written.reset();
  if (!own_last) {
    set.foreign_pending.clear();
    set.foreign_pending_parents.clear();
    try {
      Journal journal;
      json::Reader reader;
      switch (look_at_journal(set, look, reader, journal)) {
        case LookedJournal::foreign:
          // Left as it is: the results ask for a rescan.
          if (look.other_users) set.other_users_file.assign(set.journal_path);
          return;
        case LookedJournal::unknown:
          overflow(set);  // nothing is written over what could not be looked at
          return;
        case LookedJournal::read:
          if (!names_other_store(set, journal)) {
            take_in_journal(set, pending.value_or(std::span<const std::string_view>()), journal);
          }
          break;
        case LookedJournal::unread:
          break;
      }
    } catch (const std::bad_alloc&) {
      overflow(set);  // what the other copy removed cannot be held
    }
  }
  if (pending && !set.overflowed && !replace_pending(set, *pending, parents)) overflow(set);
  set.last_mark = lock.leave_mark();
  ByteBuffer json;
  Error built = append_removed_journal(json, set);
  if (built == Error::None && json.size() > kJournalFileLimit) {
    overflow(set);
    json.clear();
    built = append_removed_journal(json, set);
  }
  EntryIdentity written;
  const Error replaced = built != Error::None ? built
                                              : replace_side_file(set.journal_path.data(),
                                                                  json.view(), ".tmp", &look,
                                                                  &written);
  set.journal_failed = replaced != Error::None;
  if (!set.journal_failed) note_written(set, written);
  // The set in memory stays right for this handle. The old journal would be trusted after a
  // restart although it misses paths: an overflowed one without paths, which is small enough
  // to fit where the whole one did not, makes the reopened results ask for a rescan instead.
  // What came to the name since the look stays as it is.
  if (set.journal_failed && !set.overflowed && replaced != Error::PathAlreadyExists) {
    ByteBuffer fallback;
    if (append_overflowed_journal(fallback, set.store) == Error::None) {
      (void)replace_side_file(set.journal_path.data(), fallback.view(), ".tmp", &look);
    }
  }
}

// Adds the paths new to the set, with their journal entries and their folders in the index.
// Past the capacity or out of memory the set overflows.
void add_paths(RemovedPathSet& set, std::span<const std::string_view> paths) {
  std::vector<std::string_view> added;
  bool index_ok = true;
  try {
    added.reserve(paths.size());
  } catch (const std::bad_alloc&) {
    index_ok = false;  // the index is then built whole
  }
  for (std::string_view path : paths) {
    if (set.overflowed) break;
    // Membership first: a path recorded again costs no room, so it never overflows a full set.
    if (set.paths.contains(path)) continue;
    std::string_view copy;
    if (set.paths.size() >= set.capacity || !insert_copy(set, path, &copy)) {
      overflow(set);
      break;
    }
    if (index_ok) added.push_back(copy);  // room was reserved: cannot throw
    if (set.journal_entries_valid) {
      try {
        append_journal_entry(set.journal_entries, copy);
      } catch (const std::bad_alloc&) {
        set.journal_entries_valid = false;  // encoded whole at the next write
      }
    }
  }
  if (!set.overflowed &&
      !(index_ok ? extend_folder_index(set, added) : rebuild_folder_index(set))) {
    overflow(set);
  }
}

// Remembers a pending folder that is still there. Throws bad_alloc.
void note_pending_present(RemovedPathSet& set, std::string_view path) {
  const std::string_view folder = drop_one_trailing_slash(path);
  if (folder.empty() || set.pending_present.contains(folder)) return;
  Result<std::string_view> copy = copy_bytes(set.allocator, folder);
  if (!copy) throw std::bad_alloc();
  try {
    set.pending_present.insert(*copy);
    const auto at = std::lower_bound(set.pending_present_lengths.begin(),
                                     set.pending_present_lengths.end(), copy->size());
    if (at == set.pending_present_lengths.end() || *at != copy->size()) {
      set.pending_present_lengths.insert(at, copy->size());
    }
  } catch (const std::bad_alloc&) {
    if (!set.pending_present.contains(*copy)) free_bytes(set.allocator, *copy);
    throw;
  }
}

// Takes in a journal read for the set's store: its paths, its pending paths that are gone,
// and its pending folders that are still there. Throws bad_alloc; the set keeps what it holds.
void take_loaded(RemovedPathSet& set, const Journal& journal) {
  set.overflowed = journal.overflowed;
  bool room = true;
  auto add = [&](std::string_view path) { return room = insert_copy(set, path); };
  for_each_decoded(journal.paths_b64, add);
  if (!room) return;
  // A job killed while removing these: what is gone went, and a folder still there may have
  // been emptied in part.
  for_each_decoded_at(journal.pending_b64, [&](std::string_view path, size_t i) {
    if (set.paths.contains(path)) return true;
    switch (pending_now(path, journal.parent(i))) {
      case PendingNow::gone:
        return add(path);
      case PendingNow::folder_there:
        note_pending_present(set, path);
        break;
      case PendingNow::unknown:
        break;
    }
    return true;
  });
}

}  // namespace

RemovedPathSet::~RemovedPathSet() { removed_set_deinit(*this); }

bool load_removed_journal(RemovedPathSet& set, std::string_view store_path, bool fresh,
                          const StoreIdentity& store) {
  Result<std::string_view> path = sidecar_path(set.allocator, store_path, kRemovedSuffix);
  Result<std::string_view> lock_path = journal_lock_path(set.allocator, store_path);
  Result<std::string_view> write_lock_path =
      journal_lock_path(set.allocator, store_path, kJournalWriteLockSuffix);
  Result<std::string_view> store_copy = copy_c_text(set.allocator, store_path);
  if (!path || !lock_path || !write_lock_path || !store_copy) {
    for (const auto* made : {&path, &lock_path, &write_lock_path, &store_copy}) {
      if (*made) free_c_text(set.allocator, **made);
    }
    return true;
  }
  free_paths(set);
  free_pending(set);
  free_pending_present(set);
  set.pending_present_lengths.clear();
  set.foreign_pending.clear();
  set.foreign_pending_parents.clear();
  set.overflowed = false;
  // A store whose name is too long for its side files never keeps a removal (rewrite_journal).
  set.journal_failed = !results_name_fits(store_path);
  set.store_replaced = false;
  set.last_mark = 0;
  set.journal_written.reset();
  set.lock_waited_out = false;
  set.store = store;
  ++set.version;
  free_c_text(set.allocator, set.journal_path);
  free_c_text(set.allocator, set.lock_path);
  free_c_text(set.allocator, set.write_lock_path);
  free_c_text(set.allocator, set.store_path);
  set.journal_path = *path;
  set.lock_path = *lock_path;
  set.write_lock_path = *write_lock_path;
  set.store_path = *store_copy;
  set.other_users_file.clear();

  // A fresh store's journal is the old scan's, unless another copy that opened the new store
  // first has recorded a removal against it since the rename. The locks keep such a copy from
  // writing between the look and the removal.
  std::optional<JournalLock> lock;
  if (fresh) lock.emplace(set.lock_path.data(), set.write_lock_path.data());
  bool keep = !fresh;
  SideFileLook look;
  try {
    Journal journal;
    json::Reader reader;
    switch (look_at_journal(set, look, reader, journal)) {
      case LookedJournal::foreign:
        return false;
      case LookedJournal::read:
        if (!names_other_store(set, journal) &&
            (!fresh || (set.store.known && journal.store.has_value()))) {
          keep = true;
          take_loaded(set, journal);
        }
        break;
      case LookedJournal::unknown:
        keep = true;  // out of memory: as below
        break;
      case LookedJournal::unread:
        break;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while reading: the set keeps what it holds, and a fresh store keeps a
    // journal that may be its own; a rewrite never takes in one naming the old store.
    keep = true;
  }
  if (!keep) {
    after_journal_look(set.journal_path.data());
    if (look.found == SideFileLook::Found::nothing) return true;
    if (!lock->held()) {
      // A copy recording against the new store meanwhile would lose its removals to the
      // removal: the journal asks for a rescan instead.
      overflow(set);
      note_unguarded(set, *lock);
      ByteBuffer json;
      EntryIdentity written;
      set.journal_failed |=
          append_overflowed_journal(json, set.store) != Error::None ||
          replace_side_file(set.journal_path.data(), json.view(), ".tmp", &look, &written) !=
              Error::None;
      if (!set.journal_failed) note_written(set, written);
      return true;
    }
    // Ignored: a journal that cannot be removed belongs to the old scan and is rewritten at
    // the first removal against the new one.
    (void)remove_side_file(set.journal_path.data(), look);
    return true;
  }
  if (!rebuild_folder_index(set)) overflow(set);
  (void)encode_journal_entries(set);  // else encoded at the next write
  return true;
}

JournalForm journal_form(std::string_view text, bool shaped) {
  Journal journal;
  json::Reader reader;
  if (parse_journal(reader, text, journal, shaped) != Error::None) return JournalForm::foreign;
  return journal.store ? JournalForm::names_store : JournalForm::names_no_store;
}

bool journal_is_own(const char* path, const SideFileLook& look) {
  return side_file_is_own(path, look, [](std::string_view text) {
    return journal_form(text) != JournalForm::foreign;
  });
}

bool record_removed_paths(RemovedPathSet& set, std::span<const std::string_view> paths,
                          std::optional<std::span<const std::string_view>> pending,
                          std::span<const std::optional<FolderIdentity>> pending_parents) {
  add_paths(set, paths);
  ++set.version;
  if (!set.journal_path.empty()) {
    rewrite_journal(set, pending, pending_parents);
  } else if (pending && !set.overflowed && !replace_pending(set, *pending, pending_parents)) {
    overflow(set);
  }
  return !set.overflowed;
}

bool gone_below_pending(const RemovedPathSet& set, std::string_view path) {
  if (set.pending_present.empty() || !callable_path(path)) return false;
  bool below = false;
  for (size_t length : set.pending_present_lengths) {
    if (length >= path.size()) break;
    if (path[length] == '/' && set.pending_present.contains(path.substr(0, length))) {
      below = true;
      break;
    }
  }
  return below && lstat_finds_nothing(std::string(path));
}

void add_gone_below_pending(RemovedPathSet& set, std::span<const std::string_view> gone,
                            bool complete) {
  free_pending_present(set);
  set.pending_present_lengths.clear();
  if (gone.empty() && complete) return;
  if (complete) {
    add_paths(set, gone);
  } else {
    overflow(set);
  }
  ++set.version;
}

Error append_overflowed_journal(ByteBuffer& out, const StoreIdentity& store) {
  JsonWriter json(out);
  json.begin_object().key("overflowed").boolean(true).key("paths_b64").begin_array().end_array();
  if (store.known) json.key(kStoreIdentityKey).string(store.text());
  json.end_object();
  return json.error();
}

Error append_removed_journal(ByteBuffer& out, RemovedPathSet& set) {
  if (!set.journal_entries_valid && !encode_journal_entries(set)) return Error::OutOfMemory;
  JsonWriter json(out);
  json.begin_object().key("overflowed").boolean(set.overflowed).key("paths_b64").begin_array();
  if (!set.journal_entries.empty()) json.raw_json(set.journal_entries);
  json.end_array();
  if (set.store.known) json.key(kStoreIdentityKey).string(set.store.text());
  if (!set.overflowed && !(set.pending_entries.empty() && set.foreign_pending.empty())) {
    json.key(kPendingKey).begin_array();
    if (!set.pending_entries.empty()) json.raw_json(set.pending_entries);
    if (!set.foreign_pending.empty()) json.raw_json(set.foreign_pending);
    json.end_array();
    json.key(kPendingParentsKey).begin_array();
    if (!set.pending_parents.empty()) json.raw_json(set.pending_parents);
    if (!set.foreign_pending_parents.empty()) json.raw_json(set.foreign_pending_parents);
    json.end_array();
  }
  json.end_object();
  return json.error();
}

bool path_or_folder_removed(const RemovedPathSet& set, std::string_view path) {
  if (set.folder_filter.empty()) return false;
  // The root folder holds every absolute path; each other '/' ends a folder above the path.
  if (set.holds_root && !path.empty() && path.front() == '/') return true;
  // A folder above the path can only be removed at the length of an entry: look for a '/'
  // at those lengths alone instead of at every '/' of the path.
  const size_t words = std::min(set.folder_lengths.size(), path.size() / 64 + 1);
  for (size_t word = 0; word < words; ++word) {
    for (uint64_t bits = set.folder_lengths[word]; bits != 0; bits &= bits - 1) {
      const size_t length = word * 64 + static_cast<size_t>(std::countr_zero(bits));
      if (length >= path.size()) break;
      if (length != 0 && path[length] == '/' && folder_removed(set, path.substr(0, length))) {
        return true;
      }
    }
  }
  return folder_removed(set, path);
}

void removed_set_deinit(RemovedPathSet& set) {
  free_paths(set);
  free_pending(set);
  free_pending_present(set);
  std::pmr::vector<std::string_view>(set.allocator).swap(set.pending);
  std::pmr::string(set.allocator).swap(set.pending_entries);
  std::pmr::string(set.allocator).swap(set.pending_parents);
  std::pmr::string(set.allocator).swap(set.foreign_pending);
  std::pmr::string(set.allocator).swap(set.foreign_pending_parents);
  std::pmr::unordered_set<std::string_view, PathBytesHash>(set.allocator).swap(set.pending_present);
  std::pmr::vector<size_t>(set.allocator).swap(set.pending_present_lengths);
  std::pmr::unordered_set<std::string_view, PathBytesHash>(set.allocator).swap(set.folders);
  std::pmr::vector<uint64_t>(set.allocator).swap(set.folder_filter);
  std::pmr::unordered_set<std::string_view, PathBytesHash>(set.allocator).swap(set.paths);
  free_c_text(set.allocator, set.journal_path);
  free_c_text(set.allocator, set.lock_path);
  free_c_text(set.allocator, set.write_lock_path);
  free_c_text(set.allocator, set.store_path);
  set.journal_path = {};
  set.lock_path = {};
  set.write_lock_path = {};
  set.store_path = {};
  std::pmr::string(set.allocator).swap(set.other_users_file);
}

}  // namespace mv
