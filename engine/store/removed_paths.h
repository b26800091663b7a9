// The paths deleted or moved to the Trash since a store's scan. A store file never changes,
// so every query skips these paths instead, and the set is journaled beside the store
// ("<stem>.removed.json") so that a reopened store still knows them.
//
// A path counts as removed when it, or a folder above it on a '/' boundary, is in the set (one
// trailing '/' of an entry ignored): the files of a trashed folder are gone with it, for every
// query, plan and deletion alike.
//
// Journal: {"overflowed":BOOL,"paths_b64":[...],"store":"<identity>","pending_b64":[...],
// "pending_parents":[...]}, each path in standard base64, those loaded first and then in the
// order recorded; "store" names the store the journal was written for (store/side_files.h),
// and a journal naming another store is no journal of this one. "pending_b64" (left out when
// empty) names what a job was removing when it wrote: a job writes before each batch goes, not
// after, so a kill midway leaves its batch pending, and a load takes each pending path that is
// no longer there as removed. "pending_parents" gives, for each pending path in the same
// order, the folder that held it as [device,inode], or null when that was not known: a
// volume that is not mounted hides its top folders while its mount point stays, so a pending
// path counts as gone only while the folder above it is the one it was. A pending folder that
// is still there may have been emptied in part: the store's open takes each stored path below
// it that is gone as removed, and the folder stays pending. Past the capacity the set gives
// up for good: it empties, stays overflowed and the results need a rescan.
//
// Several copies of the program may have one store open: each rewrite holds the journal's locks
// (store/journal_lock.h), reads back what another copy wrote since its own last write and adds
// it to its own set, and writes nothing once the store at the path is no longer its store. A
// writer that can take neither lock (within their wait) writes only a journal that asks for a
// rescan, and its set overflows; where another user's file kept it from them, or from the
// journal, `other_users_file` names that file. A store whose name leaves no room for its side
// files (results_name_fits) never writes one and asks for a rescan from its load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "store/side_files.h"
#include "util/arena.h"
#include "util/file_util.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace mv {

inline constexpr uint64_t kRemovedPathCapacity = 100000;
inline constexpr uint64_t kJournalFileLimit = uint64_t{64} << 20;
// Readers that do not know these keys skip them, as they skip every unknown key.
inline constexpr std::string_view kPendingKey = "pending_b64";
inline constexpr std::string_view kPendingParentsKey = "pending_parents";

// A folder by device and inode.
using FolderIdentity = EntryIdentity;

// A journal file as a write left it: its identity, and the size and change time a statx gave
// right after its rename, so that a text written into it in place since is noticed.
struct JournalFileStamp {
  EntryIdentity entry;
  uint64_t size = 0;
  int64_t changed_sec = 0;
  uint32_t changed_nsec = 0;

  bool operator==(const JournalFileStamp&) const = default;
};

struct PathBytesHash {
  size_t operator()(std::string_view path) const noexcept {
    return std::hash<std::string_view>{}(path);
  }
};

struct RemovedPathSet {
  explicit RemovedPathSet(Allocator* alloc = heap())
      : allocator(alloc),
        paths(alloc),
        folders(alloc),
        folder_lengths(alloc),
        folder_filter(alloc),
        journal_entries(alloc),
        pending(alloc),
        pending_entries(alloc),
        pending_parents(alloc),
        foreign_pending(alloc),
        foreign_pending_parents(alloc),
        pending_present(alloc),
        pending_present_lengths(alloc),
        other_users_file(alloc) {}
  ~RemovedPathSet();
  RemovedPathSet(const RemovedPathSet&) = delete;
  RemovedPathSet& operator=(const RemovedPathSet&) = delete;

  Allocator* allocator;
  // Copies of exactly their length from `allocator` (the empty path owns nothing).
  std::pmr::unordered_set<std::string_view, PathBytesHash> paths;
  // The entries as folders (one trailing '/' dropped), viewing the copies in `paths`, a bitmap
  // of their lengths and a filter of two bits per folder: extended with every change of the
  // set (rebuilt when the filter grows), so that the removed test looks up only those folders
  // above a path that have the length of an entry and pass the filter.
  std::pmr::unordered_set<std::string_view, PathBytesHash> folders;
  std::pmr::vector<uint64_t> folder_lengths;
  std::pmr::vector<uint64_t> folder_filter;  // a power of two of 64-bit words, or empty
  bool holds_root = false;                   // "/" is among the folders
  // Raised by every load and every record call; query caches compare it to know when to
  // rebuild.
  uint64_t version = 0;
  // From sidecar_path (NUL-terminated); empty until the first load.
  std::string_view journal_path;
  uint64_t capacity = kRemovedPathCapacity;
  // The journal's array entries for `paths`, kept so that a rewrite encodes only new paths;
  // invalid after running out of memory, until the next write encodes them all again.
  std::pmr::string journal_entries;
  bool journal_entries_valid = true;
  // Once set, stays set for the life of the set and of its journal.
  bool overflowed = false;
  // The last rewrite of the journal failed: a reopened store would not know every removal.
  bool journal_failed = false;
  // The store whose journal this is; none when the load was not told.
  StoreIdentity store;
  // The store file and the journal's two lock files beside it (NUL-terminated, from
  // `allocator`); empty until the first load. The lock files are taken anew at every write.
  std::string_view store_path;
  std::string_view lock_path;
  std::string_view write_lock_path;
  // The mark this set left in the lock file at its last rewrite, and the journal file it
  // renamed in then; 0 or none when it must read the journal back before the next one.
  uint64_t last_mark = 0;
  std::optional<JournalFileStamp> journal_written;
  // The last write waited out a lock held elsewhere: the next one tries without waiting, so
  // that a holder that never lets go (any user may hold one) costs one wait, not one a write.
  bool lock_waited_out = false;
  // What this set's job is removing now (copies from `allocator`), their journal entries and
  // the entries of the folders that hold them, one for one.
  std::pmr::vector<std::string_view> pending;
  std::pmr::string pending_entries;
  std::pmr::string pending_parents;
  // Pending entries another copy wrote, with their folders', kept in every rewrite: that copy
  // may be removing them, or was killed while it did.
  std::pmr::string foreign_pending;
  std::pmr::string foreign_pending_parents;
  // The pending folders the load found still there (copies from `allocator`, one trailing '/'
  // dropped), until the store's open has looked below them (add_gone_below_pending).
  std::pmr::unordered_set<std::string_view, PathBytesHash> pending_present;
  std::pmr::vector<size_t> pending_present_lengths;  // their distinct lengths, ascending
  // The store at the results path is another one now: this journal is no longer written.
  bool store_replaced = false;
  // Another user's file, a lock file or the journal, that kept the last write from being
  // guarded or made (this user may not open it); empty when none did.
  std::pmr::string other_users_file;
};

// How a journal's text reads: not a journal of the program's shape (one JSON object whose
// first key is "overflowed", a boolean, and which holds "paths_b64", an array of strings, its
// other keys read as the load reads them); one that names no store, as written before journals
// named theirs; or one that names a store. Not `shaped`, the object need not start with
// "overflowed" nor hold "paths_b64" (what the program's own scans folder holds is read so).
enum class JournalForm : uint8_t { foreign, names_no_store, names_store };
JournalForm journal_form(std::string_view text, bool shaped = true);

// What `look` found at the journal's name `path` is the program's: nothing, a journal of its
// shape, or anything at all in the program's own scans folder.
bool journal_is_own(const char* path, const SideFileLook& look);

// Empties the set and loads the journal beside `store_path`, for the store of `store`, which
// every later rewrite names. False, with nothing written, when the journal's name holds what
// is not the program's (journal_is_own): the store must not be opened. A missing, unreadable or malformed journal (a repeated key, a
// value of the wrong type), or one written for another store, leaves the set empty and not
// overflowed; entries that are not canonical base64 are skipped; a pending path counts as
// removed when nothing is at it (lstat: ENOENT or ENOTDIR) while the folder above it is there
// and, when the journal names that folder, is the same folder; a pending folder still there
// goes to `pending_present`. A fresh store (its scan was just written) removes the journal
// instead, under the journal's locks (without either, it writes a journal that asks for a
// rescan instead, and the set overflows), unless the journal names this very store: another
// copy that opened the new store first may have recorded a removal against it, and that is
// loaded. When the side-file paths cannot be built, nothing changes. Running out of memory
// keeps the paths loaded so far, unless their folder index cannot be built: then the set
// overflows.
bool load_removed_journal(RemovedPathSet& set, std::string_view store_path, bool fresh,
                          const StoreIdentity& store = {});

// Adds `paths` and rewrites the journal (a failed write sets journal_failed, a good one
// clears it; what is not the program's at the journal's name is left as it is, a failed
// write), with `pending` as the paths now being removed when it is given, else with the
// pending paths of the last call; an empty `pending` clears them. `pending_parents` holds the
// folder above each pending path, one for one, as a check already made found it (none where
// it was not found); when it is empty or of another length, one statx per distinct folder
// finds them. Re-adding a known path is free; a new path beyond the capacity, or running out of
// memory, overflows the set. True while the set has not overflowed.
bool record_removed_paths(RemovedPathSet& set, std::span<const std::string_view> paths,
                          std::optional<std::span<const std::string_view>> pending = {},
                          std::span<const std::optional<FolderIdentity>> pending_parents = {});

// A stored path below one of `pending_present` at which nothing is now (lstat: ENOENT or
// ENOTDIR): the job emptying that folder took it, or what held it, before it was killed. The
// folder, which holds both, is there, so the path is not merely hidden.
bool gone_below_pending(const RemovedPathSet& set, std::string_view path);

// Adds what the open found gone below the pending folders (gone_below_pending) and forgets
// those folders. Nothing is written now: the next rewrite journals the paths. Past the
// capacity, out of memory, or when the look could not be `complete` (it ran out of memory),
// the set overflows: what went is not all known.
void add_gone_below_pending(RemovedPathSet& set, std::span<const std::string_view> gone,
                            bool complete = true);

// The path or one of the folders above it is in the set: one look-up for the path and one per
// '/' in it, each skipped unless the folder filter holds it. An empty set tests nothing.
bool path_or_folder_removed(const RemovedPathSet& set, std::string_view path);

// The results may show removed items again after a restart: the set overflowed, its journal
// could not be written, or the store was replaced and its journal is no longer written.
inline bool removed_needs_rescan(const RemovedPathSet& set) {
  return set.overflowed || set.journal_failed || set.store_replaced;
}

inline bool is_removed(const RemovedPathSet& set, std::string_view path) {
  return !set.paths.empty() && path_or_folder_removed(set, path);
}

// The journal's text for the set as it is now (encoding its entries again when they were
// lost to a lack of memory). Errors: OutOfMemory.
Error append_removed_journal(ByteBuffer& out, RemovedPathSet& set);

// The journal that asks for a rescan, naming `store` when it is known: what a write that
// failed, or that no lock guards, leaves. Errors: OutOfMemory.
Error append_overflowed_journal(ByteBuffer& out, const StoreIdentity& store);

// Frees every path, the set's table and the side-file paths, and closes the lock files.
void removed_set_deinit(RemovedPathSet& set);

}  // namespace mv
