// The files kept beside a results store: what the store itself cannot say or must not change.
// "<stem>.roots.json" lists the folders the scan was started on; "<stem>.removed.json" is the
// journal of paths removed since the scan (store/removed_paths.h).
//
// A user may keep a file of their own at such a name. What lies there is stamped, renamed over
// or removed only when it has the shape of a file this program writes (or lies in the
// program's own scans folder, where everything is the program's), as looked at through the
// descriptor it was read from, and only while the name still holds that entry, by device and
// inode, just before the rename or the removal. A journal's name taken by anything else stops
// a scan into that store path and the store's open, naming the file in the way; a roots file's
// name taken so is left alone, and the roots are derived from the store.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/arena.h"
#include "util/entry_identity.h"
#include "util/file_util.h"
#include "util/paths.h"
#include "util/result.h"

namespace mv {

inline constexpr std::string_view kRootsSuffix = "roots.json";
inline constexpr std::string_view kRemovedSuffix = "removed.json";
inline constexpr uint64_t kRootsFileLimit = uint64_t{4} << 20;
// What replace_side_file puts after a side file's name for its temporary, by default.
inline constexpr std::string_view kSideFileTempSuffix = ".tmp";

// Ties a side file to the store it was written for: the store file is replaced by a rename
// before anything opens it, and a program that ends in between leaves the old store's side
// files beside the new store. The identity is a hash of the store's header, which holds the
// time of its writing, its counters (the scan's duration in nanoseconds among them) and the
// file's size, written as 16 lower-case hex digits. None (empty) for a side file written
// before side files carried it, which is read as it always was: stamp_side_files gives such a
// file the identity of its store before a new store can replace that one.
struct StoreIdentity {
  std::array<char, 16> digits{};
  bool known = false;

  std::string_view text() const {
    return known ? std::string_view(digits.data(), digits.size()) : std::string_view();
  }
};

// The identity of the store whose header (as mapped, header_size bytes) is `header`.
StoreIdentity store_identity(std::span<const uint8_t> header);

// The key under which both side files name their store.
inline constexpr std::string_view kStoreIdentityKey = "store";

// A copy of `text` from `alloc` with a NUL just past the view, for the C library and the C
// interface; free it with free_c_text. Errors: OutOfMemory.
Result<std::string_view> copy_c_text(Allocator* alloc, std::string_view text);
// Frees a text from copy_c_text or sidecar_path; a view with no data is none and is skipped.
void free_c_text(Allocator* alloc, std::string_view text);

// The side file of `store_path` with `suffix`: the store's folder, its file name up to the
// last '.' (the whole name when it has none or starts with its only '.'), '.', `suffix`.
// The text is NUL-terminated just past the view (free_c_text).
Result<std::string_view> sidecar_path(Allocator* alloc, std::string_view store_path,
                                      std::string_view suffix);

// What lies at a side file's name, opened O_RDONLY|O_NOFOLLOW|O_NONBLOCK and read through
// that descriptor: nothing; a regular file, read whole; or an entry that cannot be read as one
// (a link, a FIFO, a folder, a file larger than the limit or that this user cannot read).
struct SideFileLook {
  enum class Found : uint8_t { nothing, file, other };
  Found found = Found::nothing;
  std::string text;                   // the file's bytes
  std::optional<EntryIdentity> entry;  // what the name held, when it could be told
  bool other_users = false;            // it is another user's (by its owner)
  // Why an entry is `other`: CannotOpenFile, ReadFailed (not a regular file, or a failed
  // read), FileTooLarge, OutOfMemory.
  Error error = Error::None;
};

// Looks at the side file at `path` (NUL-terminated), reading at most `limit` bytes. Never
// blocks; running out of memory gives `other`.
SideFileLook look_at_side_file(const char* path, uint64_t limit);

// The name `path` holds now what `look` found there (by device and inode), or nothing at all.
bool name_still_holds(const char* path, const SideFileLook& look);

// Removes what `look` found at `path` while the name still holds it. False when it stays.
bool remove_side_file(const char* path, const SideFileLook& look);

// What `look` found at the side file's name `path` is the program's: nothing, a file whose
// text `has_shape`, or anything at all in the program's own scans folder.
bool side_file_is_own(const char* path, const SideFileLook& look,
                      bool (*has_shape)(std::string_view text));

// The shape of a roots file this program writes: one JSON array, whose first element may be
// the object {"store":"<16 hex digits>"} and whose other elements are strings or arrays of
// byte values 0..255; with no such object first, every root begins with '/'.
bool has_roots_shape(std::string_view text);

// Replaces the file at `path` (NUL-terminated) with `bytes` so that a crash, a full disk or
// another writer of the same file leaves either the old content or a whole new one: the bytes
// go to a file of this call's own (store_writer.h's ReplacementFile; its name, when it needs
// one, starts with `path` + `temp_suffix`, mode 0600), are flushed to disk, and it is renamed
// over `path`. With `expected`, the name must still hold what it found, or nothing, just
// before the rename (name_still_holds), else nothing is written: PathAlreadyExists. With
// `written`, it receives the new file's identity. On failure the temporary is removed and
// `path` is untouched. Errors: CannotCreateFile, WriteFailed, RenameFailed, PathAlreadyExists,
// OutOfMemory.
Error replace_side_file(const char* path, std::string_view bytes,
                        std::string_view temp_suffix = kSideFileTempSuffix,
                        const SideFileLook* expected = nullptr, EntryIdentity* written = nullptr);

// What lies at a store's path: a store file an open could map (a regular file whose header
// has the magic, a known version with its header size, and the file's size), with its
// identity; nothing of the kind (also when the path is missing); or a file that could not be
// read.
enum class StoreFile { store, none, unreadable };
struct StoreFileIdentity {
  StoreFile file = StoreFile::none;
  StoreIdentity identity;
};
StoreFileIdentity identity_of_store_file(const char* path);

// The journal's path of the store at `store_path` when the name holds what is not the
// program's (journal_is_own); none when it is free or the program's, or the path cannot be
// built. Throws bad_alloc.
std::optional<std::string> journal_in_the_way(std::string_view store_path);

// Before a new store is renamed over `store_path`: each side file of it that names no store is
// rewritten to name the store still at the path (by its header), or removed when no store can be
// read there. Else a program ending between the rename and the new store's first open would
// leave the old scan's roots and removals to be read as the new one's. Files that name a store,
// or that no open would read, are left as they are. PathAlreadyExists, with nothing touched,
// when the journal's name holds what is not the program's; other failures are not reported: a
// file that can be neither rewritten nor removed lies in a folder the rename cannot change
// either.
Error stamp_side_files(std::string_view store_path);

// The roots as the side file holds them: a minified JSON array in which a root that is valid
// UTF-8 is a string and any other root an array of its byte values. A known `store` comes
// first, as the object {"store":"<identity>"}.
Error append_roots_json(ByteBuffer& out, std::span<const std::string_view> roots,
                        const StoreIdentity& store = {});

// Records `roots` in the roots side file of `store_path` for the store of `store`, unless the
// file there already records them for that store, or is not the program's: then the roots are
// not recorded, and a later open derives them from the store. A file that cannot be written
// is removed rather than kept, as it would name the roots of an earlier scan; neither is
// reported.
void write_roots_sidecar(std::string_view store_path, std::span<const std::string_view> roots,
                         const StoreIdentity& store = {});

// What a roots side file holds.
struct RecordedRoots {
  StringList roots;
  bool names_store = false;  // it carries the identity of the store it was read for
};

// The roots the side file of `store_path` holds, in a list from `alloc`, when it was written
// for the store of `store` or carries no identity at all. Errors: Invalid (written for
// another store, or not the program's), OutOfMemory, CannotOpenFile (none there), FileTooLarge
// (above 4 MiB), ReadFailed (not a file that can be read) and those of the JSON reader.
Result<RecordedRoots> read_roots_sidecar(Allocator* alloc, std::string_view store_path,
                                         const StoreIdentity& store = {});

// `json` must be one array whose elements are strings or arrays of byte values, with nothing
// but whitespace after it. The strings are allocated from `alloc`, meant to be an arena that
// frees them all at once. Errors: the JSON reader's codes.
Result<StringList> parse_string_list(Allocator* alloc, std::string_view json);

// What is said of `path` when it is another user's file that keeps the results from being kept
// right: "<path> belongs to another user: remove it, or scan again as that user". Throws
// bad_alloc.
std::string other_users_file_text(std::string_view path);

// The reason the calling thread's last store open or scan into a store refused the store's
// path. set_path_refusal names what is at `path` (the journal's name, or a lock file's): that
// it belongs to another user, when its owner is another (other_users_file_text), else that it
// is in the way of the journal and not this program's. Cleared at the start of each open and
// scan; the text (null when none) lives until then.
void set_path_refusal(std::string_view path);
void set_refusal_text(std::string_view text);
void clear_path_refusal();
const char* path_refusal();

// The longest file name a store of `store_path`'s extension (its name past the stem) may have:
// every name derived from it, its side files, lock files and their temporaries, must pass the
// file system's NAME_MAX (255 bytes). The journal's temporary is the longest of those derived
// from the stem, the store's own temporary the longest of those derived from the whole name.
size_t longest_results_name(std::string_view store_path);
// The store's file name is at most longest_results_name.
bool results_name_fits(std::string_view store_path);
// "the results' name is too long: at most N bytes", N the longest for `store_path`'s
// extension. Throws bad_alloc.
std::string results_name_text(std::string_view store_path);

// parse_string_list into a scratch arena, copied into a list of exactly sized strings from
// `alloc` (free it with free_string_list). Errors: the reader's codes, OutOfMemory.
Result<StringList> parse_roots_json(Allocator* alloc, std::string_view json);

}  // namespace mv
