#include "store/side_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "util/wyhash.h"
#include "store/journal_lock.h"
#include "store/removed_paths.h"
#include "store/store_format.h"
#include "store/store_writer.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/removal.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace mv {

Result<std::string_view> copy_c_text(Allocator* alloc, std::string_view text) {
  char* copy;
  try {
    copy = static_cast<char*>(alloc->allocate(text.size() + 1, 1));
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return std::string_view(copy, text.size());
}

void free_c_text(Allocator* alloc, std::string_view text) {
  if (text.data() != nullptr) alloc->deallocate(const_cast<char*>(text.data()), text.size() + 1, 1);
}

namespace {

// The store's file name, and its stem: up to its last '.', or the whole name when it has none
// or starts with its only '.'.
struct StoreName {
  size_t name_at;
  std::string_view name;
  std::string_view stem;
};

StoreName store_name(std::string_view store_path) {
  const size_t slash = store_path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = store_path.substr(name_at);
  const size_t dot = name.rfind('.');
  return {name_at, name, dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot)};
}

// Past the stem, the journal's temporary is the longest derived name: '.', the stem,
// ".removed.json", ".tmp", the temporaries' marker and tail. The roots file's temporary, and the
// journal's lock files also when made afresh, are shorter.
constexpr size_t kLongestPastStem = 2 + kRemovedSuffix.size() + kSideFileTempSuffix.size() +
                                    kTemporaryMarker.size() + kRandomTailBytes;
// Past the whole name, the store's own temporary: '.', the name, ".partial", the marker and
// tail. The delete and scan lock files (".<name>.mvdelete"), also when made afresh, are shorter.
constexpr size_t kLongestPastName =
    1 + kPartialSuffix.size() + kTemporaryMarker.size() + kRandomTailBytes;
static_assert(kLongestPastStem > 2 + kRemovedSuffix.size() + 1 + kJournalWriteLockSuffix.size() +
                                     kFreshLockMarker.size() + kRandomTailBytes);

}  // namespace

size_t longest_results_name(std::string_view store_path) {
  const StoreName n = store_name(store_path);
  const size_t extension = n.name.size() - n.stem.size();
  return std::min<size_t>(NAME_MAX - kLongestPastStem + extension, NAME_MAX - kLongestPastName);
}

bool results_name_fits(std::string_view store_path) {
  return store_name(store_path).name.size() <= longest_results_name(store_path);
}

std::string results_name_text(std::string_view store_path) {
  return "the results' name is too long: at most " +
         std::to_string(longest_results_name(store_path)) + " bytes";
}

Result<std::string_view> sidecar_path(Allocator* alloc, std::string_view store_path,
                                      std::string_view suffix) {
  const StoreName n = store_name(store_path);
  std::string path;
  try {
    ((path += store_path.substr(0, n.name_at)) += n.stem) += '.';
    path += suffix;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return copy_c_text(alloc, path);
}

namespace {

// What a look cannot read as a file: identified by the name when the open refused it.
SideFileLook other_entry(const char* path, std::optional<EntryIdentity> entry, Error error,
                         bool other_users = false) {
  SideFileLook look;
  look.found = SideFileLook::Found::other;
  look.error = error;
  struct stat st {};
  if (!entry && ::lstat(path, &st) == 0) {
    entry = identity_of(st);
    other_users = st.st_uid != ::geteuid();
  }
  look.entry = entry;
  look.other_users = other_users;
  return look;
}

}  // namespace

SideFileLook look_at_side_file(const char* path, uint64_t limit) {
  // Read-only and non-blocking, and never through a link: a FIFO or a device placed here must
  // neither wait nor act, and a link leads to a file that is not the side file.
  const UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // No entry can be at a name that is too long, or in a folder that is missing.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return {};
    return other_entry(path, std::nullopt, Error::CannotOpenFile);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return other_entry(path, std::nullopt, Error::ReadFailed);
  const EntryIdentity entry = identity_of(st);
  const bool other_users = st.st_uid != ::geteuid();
  if (!S_ISREG(st.st_mode)) return other_entry(path, entry, Error::ReadFailed, other_users);
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return other_entry(path, entry, Error::FileTooLarge, other_users);
  }
  SideFileLook look;
  look.other_users = other_users;
  try {
    look.text.reserve(static_cast<size_t>(st.st_size));
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return other_entry(path, entry, Error::ReadFailed, other_users);
      if (got == 0) break;
      look.text.append(chunk, static_cast<size_t>(got));
      if (look.text.size() > limit) {
        return other_entry(path, entry, Error::FileTooLarge, other_users);
      }
    }
  } catch (const std::bad_alloc&) {
    return other_entry(path, entry, Error::OutOfMemory, other_users);
  }
  look.found = SideFileLook::Found::file;
  look.entry = entry;
  return look;
}

bool name_still_holds(const char* path, const SideFileLook& look) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  return look.entry && *look.entry == identity_of(st);
}

bool side_file_is_own(const char* path, const SideFileLook& look,
                      bool (*has_shape)(std::string_view text)) {
  if (look.found == SideFileLook::Found::nothing) return true;
  if (look.found == SideFileLook::Found::file && has_shape(look.text)) return true;
  return in_own_scans_folder(path);
}

bool remove_side_file(const char* path, const SideFileLook& look) {
  if (look.found == SideFileLook::Found::nothing) return true;
  struct stat st {};
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  if (!look.entry || *look.entry != identity_of(st)) return false;
  return remove_unlink(path) == 0 || errno == ENOENT;
}

Error replace_side_file(const char* path, std::string_view bytes, std::string_view temp_suffix,
                        const SideFileLook* expected, EntryIdentity* written) {
  try {
    // A file of this writer's own: another copy of the program replacing the same side file
    // at the same moment writes its own, and the later rename wins whole.
    ReplacementFile file(path, temp_suffix);
    MV_TRY_ASSIGN(int raw_fd, file.create());
    UniqueFd fd(raw_fd);
    // Once fsync has succeeded the bytes are on disk; close can add nothing to report.
    // Straight to the C library: the writer's replaceable calls are for store files only.
    const bool complete = write_fully(bytes.size(), [&](size_t done) {
      return ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    });
    if (!complete || ::fsync(fd.get()) != 0) return Error::WriteFailed;
    struct stat st {};
    if (written != nullptr && ::fstat(fd.get(), &st) != 0) return Error::WriteFailed;
    MV_TRY(file.name(fd.get()));
    fd.reset();
    if (expected != nullptr && !name_still_holds(path, *expected)) return Error::PathAlreadyExists;
    MV_TRY(file.install());
    if (written != nullptr) *written = identity_of(st);
    return Error::None;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

StoreIdentity store_identity(std::span<const uint8_t> header) {
  const uint64_t hash =
      wyhash(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
  StoreIdentity identity;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < identity.digits.size(); ++i) {
    identity.digits[i] = kHex[(hash >> (60 - 4 * i)) & 0xf];
  }
  identity.known = true;
  return identity;
}

Error append_roots_json(ByteBuffer& out, std::span<const std::string_view> roots,
                        const StoreIdentity& store) {
  JsonWriter json(out);
  json.begin_array();
  if (store.known) json.begin_object().key(kStoreIdentityKey).string(store.text()).end_object();
  for (std::string_view root : roots) {
    if (is_valid_utf8(root)) {
      json.string(root);
      continue;
    }
    json.begin_array();
    for (char byte : root) json.u64(static_cast<unsigned char>(byte));
    json.end_array();
  }
  json.end_array();
  return json.error();
}

namespace {

// Exactly sized copies of `parsed` in a list from `alloc` (free it with free_string_list).
Result<StringList> copy_string_list(Allocator* alloc, const StringList& parsed) {
  StringList copies(alloc);
  try {
    copies.reserve(parsed.size());
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  for (std::string_view text : parsed) {
    Result<std::string_view> copy = copy_bytes(alloc, text);
    if (!copy) {
      free_string_list(copies);
      return copy.error();
    }
    copies.push_back(*copy);  // room was reserved: cannot throw
  }
  return copies;
}

// An identity as the program writes it.
bool is_identity_text(std::string_view text) {
  return text.size() == StoreIdentity{}.digits.size() &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The object naming the store, read with nothing but that key: the program's own form.
Error read_shaped_store_object(json::Value& object, std::string_view& identity) {
  bool seen = false;
  MV_TRY(object.for_each_field([&](std::string_view key, json::Value& value) -> Error {
    if (key != kStoreIdentityKey || seen) return Error::UnexpectedToken;
    seen = true;
    return value.get(identity);
  }));
  return seen && is_identity_text(identity) ? Error::None : Error::UnexpectedToken;
}

// The roots file's text: an array of roots whose first element may be the object naming the
// store it was written for. `shaped` takes only the program's shape (has_roots_shape).
Result<RecordedRoots> parse_roots_file(Allocator* alloc, std::string_view json,
                                       const StoreIdentity& store, bool* names_any = nullptr,
                                       bool shaped = false) {
  Arena scratch(4096);
  Error error = Error::None;
  try {
    StringList parsed(&scratch);
    bool named = false;
    bool other_store = false;
    json::Reader reader({.byte_array_strings = true});
    error = reader.read(json, [&](json::Value& root) -> Error {
      MV_TRY_ASSIGN(json::Kind kind, root.kind());
      if (kind != json::Kind::Array) return Error::UnexpectedToken;
      return root.for_each_element([&](json::Value& element) -> Error {
        MV_TRY_ASSIGN(json::Kind element_kind, element.kind());
        if (element_kind == json::Kind::Object && !named && parsed.empty()) {
          named = true;
          std::string_view identity;
          MV_TRY(shaped ? read_shaped_store_object(element, identity)
                        : json::read_fields(element, {json::field(kStoreIdentityKey, identity,
                                                                  json::kRequired)}));
          other_store = store.known && identity != store.text();
          return Error::None;
        }
        std::string_view text;
        MV_TRY(element.get(text));
        // Only a root with no canonical form is relative: the program's roots files name
        // their store since before it kept such a root.
        if (shaped && !named && !text.starts_with('/')) return Error::UnexpectedToken;
        MV_TRY_ASSIGN(std::string_view copy, copy_bytes(&scratch, text));
        parsed.push_back(copy);
        return Error::None;
      });
    });
    if (error == Error::None && other_store) error = Error::Invalid;
    if (error == Error::None) {
      // Moved, never assigned: the list keeps the allocator it was made with.
      MV_TRY_ASSIGN(StringList roots, copy_string_list(alloc, parsed));
      if (names_any != nullptr) *names_any = named;
      return RecordedRoots{std::move(roots), named && store.known};
    }
  } catch (const std::bad_alloc&) {
    error = Error::OutOfMemory;
  }
  return error;
}

bool roots_file_is_own(const char* path, const SideFileLook& look) {
  return side_file_is_own(path, look, has_roots_shape);
}

void stamp_roots_file(const char* path, const std::optional<StoreIdentity>& store) {
  const SideFileLook look = look_at_side_file(path, kRootsFileLimit);
  // A file no open would read is derived past whatever store it lies beside.
  if (look.found != SideFileLook::Found::file || !roots_file_is_own(path, look)) return;
  bool named = false;
  Result<RecordedRoots> recorded = parse_roots_file(heap(), look.text, {}, &named);
  if (!recorded) return;
  ByteBuffer json;
  if (!named) {
    if (!store || append_roots_json(json, recorded->roots, *store) != Error::None ||
        replace_side_file(path, json.view(), ".tmp", &look) != Error::None) {
      (void)remove_side_file(path, look);
    }
  }
  free_string_list(recorded->roots);
}

// The journal is an object: its text gains the member that names the store, before the '}'
// that closes it, and everything else stays byte for byte; `look` found it, in the program's
// shape when `shaped`. Not `guarded` by a journal lock, another copy's write could come
// between the read and the rename and be lost: the journal written then asks for a rescan
// instead.
void stamp_journal_file(const char* path, const SideFileLook& look, bool shaped,
                        const std::optional<StoreIdentity>& store, bool guarded) {
  std::string text = look.text;
  if (store) {
    const size_t close = text.find_last_of('}');
    const size_t last = text.find_last_not_of(" \t\r\n", close - 1);
    std::string member = last != std::string::npos && text[last] == '{' ? "" : ",";
    ((member += '"') += kStoreIdentityKey) += "\":\"";
    (member += store->text()) += '"';
    text.insert(close, member);
  }
  after_journal_look(path);
  if (!guarded) {
    ByteBuffer json;
    if (append_overflowed_journal(json, store.value_or(StoreIdentity{})) == Error::None) {
      (void)replace_side_file(path, json.view(), ".tmp", &look);
    }
    return;
  }
  // A stamp that the loader would not read as naming the store (a "store" of null, say) would
  // lose the journal to the old store as well: remove it instead, as for an unreadable store.
  if (!store || journal_form(text, shaped) != JournalForm::names_store ||
      replace_side_file(path, text, ".tmp", &look) != Error::None) {
    (void)remove_side_file(path, look);
  }
}

// The text of a refusal, per thread, as the C interface hands it out.
thread_local std::string t_refusal;
thread_local bool t_refused = false;

}  // namespace

StoreFileIdentity identity_of_store_file(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return {errno == ENOENT ? StoreFile::none : StoreFile::unreadable, {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {StoreFile::unreadable, {}};
  if (!S_ISREG(st.st_mode)) return {StoreFile::none, {}};
  uint8_t bytes[sizeof(StoreHeader)] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::pread(fd.get(), bytes + got, sizeof bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {StoreFile::unreadable, {}};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  StoreHeader h{};
  std::memcpy(static_cast<void*>(&h), bytes, sizeof h);
  const bool v1 = h.version == kStoreVersion1 && h.header_size == kStoreHeaderSizeV1;
  const bool v2 = h.version == kStoreVersion && h.header_size == kStoreHeaderSize;
  if (got < kStoreHeaderSizeV1 || std::memcmp(h.magic, kStoreMagic, sizeof h.magic) != 0 ||
      (!v1 && !v2) || got < h.header_size ||
      static_cast<uint64_t>(st.st_size) != h.file_size) {
    return {StoreFile::none, {}};
  }
  return {StoreFile::store, store_identity(std::span<const uint8_t>(bytes, h.header_size))};
}

bool has_roots_shape(std::string_view text) {
  Result<RecordedRoots> parsed = parse_roots_file(heap(), text, {}, nullptr, true);
  if (!parsed) return false;
  free_string_list(parsed->roots);
  return true;
}

std::optional<std::string> journal_in_the_way(std::string_view store_path) {
  Result<std::string_view> path = sidecar_path(heap(), store_path, kRemovedSuffix);
  if (!path) return std::nullopt;
  const std::string journal(*path);
  free_c_text(heap(), *path);
  if (journal_is_own(journal.c_str(), look_at_side_file(journal.c_str(), kJournalFileLimit))) {
    return std::nullopt;
  }
  return journal;
}

Error stamp_side_files(std::string_view store_path) {
  try {
    const std::string path(store_path);
    Result<std::string_view> journal_path = sidecar_path(heap(), store_path, kRemovedSuffix);
    Result<std::string_view> lock_path = journal_lock_path(heap(), store_path);
    Result<std::string_view> write_lock_path =
        journal_lock_path(heap(), store_path, kJournalWriteLockSuffix);
    Result<std::string_view> roots_path = sidecar_path(heap(), store_path, kRootsSuffix);
    std::optional<std::string> journal, roots, lock_file, write_lock_file;
    if (journal_path && lock_path && write_lock_path) {
      journal = std::string(*journal_path);
      struct stat st {};
      // Under the journal's locks when there is one, so that a copy of the program writing the
      // journal of the store still in place cannot have its write replaced by the stamped
      // old text.
      if (::lstat(journal->c_str(), &st) == 0 || errno != ENOENT) {
        lock_file = std::string(*lock_path);
        write_lock_file = std::string(*write_lock_path);
      }
    }
    if (roots_path) roots = std::string(*roots_path);
    for (auto* made : {&journal_path, &lock_path, &write_lock_path, &roots_path}) {
      free_c_text(heap(), *made ? **made : std::string_view());
    }
    if (!journal) return Error::None;  // out of memory: the files stay as they were

    JournalLock lock(lock_file ? lock_file->c_str() : nullptr,
                     write_lock_file ? write_lock_file->c_str() : nullptr);
    const SideFileLook look = look_at_side_file(journal->c_str(), kJournalFileLimit);
    if (look.error == Error::OutOfMemory) return Error::None;  // the files stay as they were
    JournalForm form = look.found == SideFileLook::Found::file ? journal_form(look.text)
                                                               : JournalForm::foreign;
    const bool shaped = form != JournalForm::foreign;
    if (look.found != SideFileLook::Found::nothing && !shaped) {
      // A user's file at the journal's name: nothing is touched, and the scan is refused.
      if (!in_own_scans_folder(journal->c_str())) return Error::PathAlreadyExists;
      if (look.found == SideFileLook::Found::file) form = journal_form(look.text, false);
    }

    const StoreFileIdentity found = identity_of_store_file(path.c_str());
    std::optional<StoreIdentity> store;
    if (found.file == StoreFile::store) store = found.identity;
    if (roots) stamp_roots_file(roots->c_str(), store);
    if (form == JournalForm::names_no_store) {
      stamp_journal_file(journal->c_str(), look, shaped, store, lock.held());
    }
    (void)lock.leave_mark();  // others read the journal back
  } catch (const std::bad_alloc&) {
    // Out of memory: the files stay as they were, as after any other failure here.
  }
  return Error::None;
}

Result<RecordedRoots> read_roots_sidecar(Allocator* alloc, std::string_view store_path,
                                         const StoreIdentity& store) {
  MV_TRY_ASSIGN(std::string_view path, sidecar_path(heap(), store_path, kRootsSuffix));
  const SideFileLook look = look_at_side_file(path.data(), kRootsFileLimit);
  const bool own = roots_file_is_own(path.data(), look);
  free_c_text(heap(), path);
  if (look.found == SideFileLook::Found::nothing) return Error::CannotOpenFile;
  if (look.found == SideFileLook::Found::other) return look.error;
  Result<RecordedRoots> roots = parse_roots_file(alloc, look.text, store);
  // A user's file at the name gives no roots: they are derived from the store.
  if (roots && !own) {
    free_string_list(roots->roots);
    return Error::Invalid;
  }
  return roots;
}

void write_roots_sidecar(std::string_view store_path, std::span<const std::string_view> roots,
                         const StoreIdentity& store) {
  Result<std::string_view> made = sidecar_path(heap(), store_path, kRootsSuffix);
  if (!made) return;
  const std::string_view path = *made;
  try {
    const SideFileLook look = look_at_side_file(path.data(), kRootsFileLimit);
    bool recorded_already = false;
    if (look.found == SideFileLook::Found::file) {
      // The same roots recorded for this store: opening the same store again with the same
      // roots would cost a write, an fsync and a rename and change nothing.
      Result<RecordedRoots> recorded = parse_roots_file(heap(), look.text, store);
      if (recorded) {
        recorded_already = recorded->names_store && std::ranges::equal(recorded->roots, roots);
        free_string_list(recorded->roots);
      }
    }
    ByteBuffer json;
    if (!recorded_already && roots_file_is_own(path.data(), look)) {
      const Error written = append_roots_json(json, roots, store) != Error::None
                                ? Error::OutOfMemory
                                : replace_side_file(path.data(), json.view(), ".tmp", &look);
      // Ignored: a file that cannot be removed either is one a later open may still read.
      if (written != Error::None) (void)remove_side_file(path.data(), look);
    }
  } catch (const std::bad_alloc&) {
  }
  free_c_text(heap(), path);
}

std::string other_users_file_text(std::string_view path) {
  std::string text(path);
  text.append(" belongs to another user: remove it, or scan again as that user");
  return text;
}

void set_path_refusal(std::string_view path) {
  try {
    const std::string path_z(path);
    struct stat st {};
    if (::lstat(path_z.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
      t_refusal = other_users_file_text(path);
    } else {
      t_refusal.assign(path);
      t_refusal.append(" is in the way of the results' journal of removals: it is not this "
                       "program's, and stays as it is");
    }
    t_refused = true;
  } catch (const std::bad_alloc&) {
    t_refused = false;
  }
}

void set_refusal_text(std::string_view text) {
  try {
    t_refusal.assign(text);
    t_refused = true;
  } catch (const std::bad_alloc&) {
    t_refused = false;
  }
}

void clear_path_refusal() { t_refused = false; }

const char* path_refusal() { return t_refused ? t_refusal.c_str() : nullptr; }

Result<StringList> parse_string_list(Allocator* alloc, std::string_view json) {
  try {
    StringList list(alloc);
    json::Reader reader({.byte_array_strings = true});
    MV_TRY(reader.read(json, [&](json::Value& root) -> Error {
      MV_TRY_ASSIGN(json::Kind kind, root.kind());
      if (kind != json::Kind::Array) return Error::UnexpectedToken;
      return root.for_each_element([&](json::Value& element) -> Error {
        std::string_view text;
        MV_TRY(element.get(text));
        MV_TRY_ASSIGN(std::string_view copy, copy_bytes(alloc, text));
        list.push_back(copy);
        return Error::None;
      });
    }));
    return list;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
}

Result<StringList> parse_roots_json(Allocator* alloc, std::string_view json) {
  Arena scratch(4096);
  MV_TRY_ASSIGN(StringList parsed, parse_string_list(&scratch, json));
  return copy_string_list(alloc, parsed);
}

}  // namespace mv
