#include "store/side_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string_view> sidecar_path(Allocator* alloc, std::string_view store_path,
                                      std::string_view suffix) {
  const size_t slash = store_path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = store_path.substr(name_at);
  const size_t dot = name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string path;
  try {
    ((path += store_path.substr(0, name_at)) += stem) += '.';
    path += suffix;
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return copy_c_text(alloc, path);
}

Error replace_side_file(const char* path, std::string_view bytes, std::string_view temp_suffix) {
  try {
    // A file of this writer's own: another copy of the program replacing the same side file
    // at the same moment writes its own, and the later rename wins whole.
    ReplacementFile file(path, temp_suffix);
    MV_TRY_ASSIGN(int raw_fd, file.create());
    UniqueFd fd(raw_fd);
    // Once fsync has succeeded the bytes are on disk; close can add nothing to report.
    // Straight to the C library: the writer's replaceable calls are for store files only.
    const bool written = write_fully(bytes.size(), [&](size_t done) {
      return ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    });
    if (!written || ::fsync(fd.get()) != 0) return Error::WriteFailed;
    MV_TRY(file.name(fd.get()));
    fd.reset();
    return file.install();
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

void write_roots_sidecar(std::string_view store_path, std::span<const std::string_view> roots,
                         const StoreIdentity& store) {
  Result<std::string_view> path = sidecar_path(heap(), store_path, kRootsSuffix);
  if (!path) return;
  ByteBuffer json;
  if (append_roots_json(json, roots, store) != Error::None ||
      replace_side_file(path->data(), json.view()) != Error::None) {
    // Ignored: a file that cannot be removed either is one a later open may still read.
    remove_unlink(path->data());
  }
  free_c_text(heap(), *path);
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

// The roots file's text: an array of roots whose first element may be the object naming the
// store it was written for.
Result<RecordedRoots> parse_roots_file(Allocator* alloc, std::string_view json,
                                       const StoreIdentity& store, bool* names_any = nullptr) {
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
          MV_TRY(json::read_fields(element, {json::field(kStoreIdentityKey, identity,
                                                         json::kRequired)}));
          other_store = store.known && identity != store.text();
          return Error::None;
        }
        std::string_view text;
        MV_TRY(element.get(text));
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

void stamp_roots_file(const char* path, const std::optional<StoreIdentity>& store) {
  Result<std::string_view> text = read_file_limited(heap(), path, kRootsFileLimit);
  if (!text) return;
  bool named = false;
  Result<RecordedRoots> recorded = parse_roots_file(heap(), *text, {}, &named);
  free_bytes(heap(), *text);
  // A file no open would read is derived past whatever store it lies beside.
  if (!recorded) return;
  ByteBuffer json;
  if (!named) {
    if (!store || append_roots_json(json, recorded->roots, *store) != Error::None ||
        replace_side_file(path, json.view()) != Error::None) {
      remove_unlink(path);
    }
  }
  free_string_list(recorded->roots);
}

// How the journal loader would take a journal: refused (as no journal), or read and naming a
// store or none.
enum class JournalNaming { Refused, NoStore, NamesStore };

JournalNaming journal_naming(std::string_view text) {
  bool overflowed = false;
  std::vector<std::string_view> paths_b64;
  std::optional<std::string_view> store;
  json::Reader reader;
  const Error parsed = reader.read(text, [&](json::Value& root) {
    return json::read_fields(root, {
                                       json::field("overflowed", overflowed),
                                       json::field("paths_b64", paths_b64),
                                       json::field(kStoreIdentityKey, store),
                                   });
  });
  if (parsed != Error::None) return JournalNaming::Refused;
  return store ? JournalNaming::NamesStore : JournalNaming::NoStore;
}

// The journal is an object: its text gains the member that names the store, before the '}'
// that closes it, and everything else stays byte for byte. Not `guarded` by a journal lock,
// another copy's write could come between the read and the rename and be lost: the journal
// written then asks for a rescan instead.
void stamp_journal_file(const char* path, const std::optional<StoreIdentity>& store,
                        bool guarded) {
  Result<std::string_view> read = read_file_limited(heap(), path, kJournalFileLimit);
  if (!read) return;
  std::string text(*read);
  free_bytes(heap(), *read);
  if (journal_naming(text) != JournalNaming::NoStore) return;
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
      (void)replace_side_file(path, json.view());
    }
    return;
  }
  // A stamp that the loader would not read as naming the store (a "store" of null, say) would
  // lose the journal to the old store as well: remove it instead, as for an unreadable store.
  if (!store || journal_naming(text) != JournalNaming::NamesStore ||
      replace_side_file(path, text) != Error::None) {
    remove_unlink(path);
  }
}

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

void stamp_side_files(std::string_view store_path) {
  try {
    const std::string path(store_path);
    const StoreFileIdentity found = identity_of_store_file(path.c_str());
    std::optional<StoreIdentity> store;
    if (found.file == StoreFile::store) store = found.identity;
    Result<std::string_view> roots = sidecar_path(heap(), store_path, kRootsSuffix);
    if (roots) stamp_roots_file(roots->data(), store);
    free_c_text(heap(), roots ? *roots : std::string_view());
    Result<std::string_view> journal = sidecar_path(heap(), store_path, kRemovedSuffix);
    Result<std::string_view> lock_path = journal_lock_path(heap(), store_path);
    Result<std::string_view> write_lock_path =
        journal_lock_path(heap(), store_path, kJournalWriteLockSuffix);
    if (journal && lock_path && write_lock_path && ::access(journal->data(), F_OK) == 0) {
      // Under the journal's locks, so that a copy of the program writing the journal of the
      // store still in place cannot have its write replaced by the stamped old text.
      UniqueFd lock_file = open_journal_lock(lock_path->data());
      UniqueFd write_lock_file = open_journal_lock(write_lock_path->data());
      JournalLock lock(lock_file.get(), write_lock_file.get());
      stamp_journal_file(journal->data(), store, lock.held());
      (void)lock.leave_mark();  // others read the journal back
    }
    free_c_text(heap(), write_lock_path ? *write_lock_path : std::string_view());
    free_c_text(heap(), lock_path ? *lock_path : std::string_view());
    free_c_text(heap(), journal ? *journal : std::string_view());
  } catch (const std::bad_alloc&) {
    // Out of memory: the files stay as they were, as after any other failure here.
  }
}

Result<RecordedRoots> read_roots_sidecar(Allocator* alloc, std::string_view store_path,
                                         const StoreIdentity& store) {
  MV_TRY_ASSIGN(std::string_view path, sidecar_path(heap(), store_path, kRootsSuffix));
  Result<std::string_view> text = read_file_limited(heap(), path.data(), kRootsFileLimit);
  free_c_text(heap(), path);
  if (!text) return text.error();
  Result<RecordedRoots> roots = parse_roots_file(alloc, *text, store);
  free_bytes(heap(), *text);
  return roots;
}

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
