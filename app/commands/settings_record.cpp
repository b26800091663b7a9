#include "commands/settings_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "commands/os_error.h"
#include "shell/app_config.h"
#include "util/lock_file.h"
#include "util/removal.h"
#include "util/unique_fd.h"
#include "webview/paths.h"

namespace mv::commands {
namespace {

using webview::failure;

constexpr std::string_view kLockSuffix = "lock";
constexpr std::string_view kTemporaryTag = ".tmp-";
constexpr std::string_view kAsideSuffix = ".unreadable";
constexpr std::string_view kProtectedKey = "protectedFolders";

#ifdef MORVAST_TEST_HOOKS
void (*g_before_first_file)() = nullptr;
std::chrono::milliseconds g_lock_wait{0};
#endif

// How long a command waits for the record's lock while another window holds it, which it does
// only for one read and write.
std::chrono::steady_clock::duration lock_wait() {
#ifdef MORVAST_TEST_HOOKS
  if (g_lock_wait.count() != 0) return g_lock_wait;
#endif
  return kLockFileWait;
}

std::string other_users_text(const std::string& path) {
  return path + " belongs to another user: remove it, or start the program as that user";
}

// Whose files the program's own are in the folder of the record at `path`: this user's, or,
// for a copy run as root in another user's folder, that user's, so that the user's own copies
// can still read, lock and replace what root wrote there.
struct Owner {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  bool given = false;  // another than this user, so each file made must be given to them
};

Owner owner_of_files(const std::string& path) {
  Owner owner;
  struct stat folder {};
  if (owner.uid == 0 && ::stat(folder_of(path).c_str(), &folder) == 0 && folder.st_uid != 0) {
    owner = Owner{folder.st_uid, folder.st_gid, true};
  }
  return owner;
}

// Gives the file open as `fd`, which this user made, to `owner`. A file system without owners
// refuses, and then no owner can be wrong.
void give(int fd, const Owner& owner) {
  if (owner.given) (void)::fchown(fd, owner.uid, owner.gid);
}

// The lock of the record's lock file, held while this lives; taken as every lock file is
// (take_lock_file), so that a lock file linked to another never makes this wait for itself,
// and waited for while another window holds it, up to lock_wait(). Where none can be had (a
// folder without the lock file, a file system without flock) the record is used unguarded, as
// the rename that never replaces still keeps the first file whole.
class RecordLock {
 public:
  RecordLock(const std::string& path, const Owner& owner)
      : lock_path_(lock_file_path(path, kLockSuffix)),
        lock_(take_lock_file(lock_path_.c_str(), std::chrono::steady_clock::now() + lock_wait())) {
    struct stat st {};
    if (owner.given && lock_.held() && ::fstat(lock_.fd(), &st) == 0 &&
        st.st_uid == ::geteuid() && st.st_nlink == 1) {
      give(lock_.fd(), owner);
    }
  }

  bool held() const { return lock_.held(); }
  bool held_elsewhere() const { return lock_.taken() == LockTaken::elsewhere; }

  // Another user's lock file that this user may not open is in the way: named, as no window of
  // this user could keep the others out while it stays.
  TextResult<void> in_the_way() const {
    if (lock_.taken() == LockTaken::other_users) return failure(other_users_text(lock_path_));
    return {};
  }

 private:
  std::string lock_path_;
  HeldLockFile lock_;
};

// "{folder}/.{name}.tmp-": how the temporaries of the file at `path` begin. Appended piece by
// piece, as g++ 12 misreads a literal added to a string as an overlapping copy.
std::string temporary_prefix(const std::string& path) {
  std::string prefix = folder_of(path);
  prefix.append("/.").append(path.substr(path.rfind('/') + 1)).append(kTemporaryTag);
  return prefix;
}

std::string canonical_text(const JsonValue& v) {
  ByteBuffer buffer;
  JsonWriter w(buffer);
  shell::write_sorted_json(w, v);
  return shell::finish_json_text(w, buffer);
}

// The object with each key once: the last value given, at the place of the first, as a page's
// JSON reading takes it.
JsonValue with_unique_keys(JsonValue object) {
  JsonValue out = empty_json(JsonValue::Type::Object);
  for (size_t i = 0; i < object.keys.size(); ++i) {
    size_t at = 0;
    while (at < out.keys.size() && out.keys[at] != object.keys[i]) ++at;
    if (at < out.keys.size()) {
      out.items[at] = std::move(object.items[i]);
    } else {
      out.keys.push_back(std::move(object.keys[i]));
      out.items.push_back(std::move(object.items[i]));
    }
  }
  return out;
}

JsonValue* member(JsonValue& object, std::string_view key) {
  for (size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) return &object.items[i];
  }
  return nullptr;
}

void put(JsonValue& object, const std::string& key, JsonValue value) {
  if (JsonValue* found = member(object, key)) {
    *found = std::move(value);
  } else {
    object.keys.push_back(key);
    object.items.push_back(std::move(value));
  }
}

enum class Found : uint8_t { Missing, Record, NotTheProgramsFile };

struct FileLook {
  Found found = Found::Missing;
  JsonValue record;
};

// An entry at the record's name that is not the program's record, owned by `uid`: one of
// another user's is named and left alone, never set aside, for it may be a record this user
// cannot read, and with it every folder it protects.
TextResult<FileLook> not_the_programs(const std::string& path, uid_t uid, const Owner& owner) {
  if (uid != owner.uid && uid != ::geteuid()) return failure(other_users_text(path));
  return FileLook{Found::NotTheProgramsFile, {}};
}

// What lies at `path`. Anything there that is not a regular file holding one JSON object
// (a link, a folder, a FIFO, another program's text) is not the program's. Fails when the
// system could not tell: a failure of the moment must not get a good file set aside.
TextResult<FileLook> look_at_file(const std::string& path, const Owner& owner) {
  // Non-blocking and without following a link: a FIFO or a link placed at the name must
  // neither hold the call nor have another file read as the record.
  const UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return FileLook{};
    if (error == ELOOP || error == EACCES || error == EPERM || error == ENXIO ||
        error == EOPNOTSUPP) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return FileLook{};  // gone meanwhile
        return failure("Could not read the settings in " + path + ": " + os_error_text(errno));
      }
      return not_the_programs(path, st.st_uid, owner);
    }
    return failure("Could not read the settings in " + path + ": " + os_error_text(error));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return failure("Could not read the settings in " + path + ": " + os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSettingsRecordLimit) {
    return not_the_programs(path, st.st_uid, owner);
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return failure("Could not read the settings in " + path + ": " + os_error_text(errno));
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
    if (text.size() > kSettingsRecordLimit) return not_the_programs(path, st.st_uid, owner);
  }
  TextResult<JsonValue> parsed = shell::parse_json(text);
  if (!parsed || parsed->type != JsonValue::Type::Object) {
    return not_the_programs(path, st.st_uid, owner);
  }
  return FileLook{Found::Record, with_unique_keys(std::move(parsed).value())};
}

// Moves the file at `path` to the first free name of "{path}.unreadable", "{path}.unreadable-2",
// ...; answers that name, or empty when the file went meanwhile. Nothing is ever renamed over.
TextResult<std::string> set_aside(const std::string& path) {
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = path + std::string(kAsideSuffix);
    if (n > 1) aside.append("-").append(std::to_string(n));
    if (remove_rename_noreplace(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno == EINVAL) {
      // A file system that cannot refuse to replace: the lock keeps the program's own
      // windows out between the look and the rename.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (errno == ENOENT && remove_rename(path.c_str(), aside.c_str()) == 0) return aside;
    }
    if (errno == ENOENT) return std::string();
    break;
  }
  return failure("Could not set aside the unreadable settings file " + path + ": " +
                 os_error_text(errno));
}

// The record at `path`, the file set aside first when it is not the program's; none when
// there is no file.
TextResult<std::optional<JsonValue>> read_record(const std::string& path, const Owner& owner,
                                                 std::string& aside) {
  for (;;) {
    TextResult<FileLook> look = look_at_file(path, owner);
    if (!look) return failure(look.error());
    if (look->found == Found::Record) return std::optional<JsonValue>(std::move(look->record));
    if (look->found == Found::Missing) return std::optional<JsonValue>();
    TextResult<std::string> moved = set_aside(path);
    if (!moved) return failure(moved.error());
    if (!moved->empty()) aside = std::move(moved).value();
  }
}

// Removes the temporaries that killed writers left beside `path`; only while the exclusive
// lock is held, as every live writer holds it for as long as its temporary exists.
void sweep_temporaries(const std::string& path, const Owner& owner) {
  const std::string prefix = temporary_prefix(path);
  const size_t name_at = prefix.rfind('/') + 1;
  const std::string_view name_prefix = std::string_view(prefix).substr(name_at);
  UniqueDir dir(::opendir(folder_of(path).c_str()));
  if (!dir.get()) return;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // mkostemp's six characters.
    if (!name.starts_with(name_prefix) || name.size() != name_prefix.size() + 6) continue;
    std::string found(prefix, 0, name_at);
    found.append(name);
    struct stat st {};
    if (::lstat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != owner.uid)) {
      continue;
    }
    // One that cannot go stays unused, which harms nothing.
    (void)remove_unlink(found.c_str());
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class Install : uint8_t { Replace, OnlyIfNone };

// Writes `record` as the file at `path` through a flushed temporary of mode 0600 beside it.
// With OnlyIfNone nothing is replaced: false then when a file got there first.
TextResult<bool> write_record(const std::string& path, const Owner& owner, const JsonValue& record,
                              Install how) {
  const std::string text = shell::to_json_text(record);
  static_assert(kSettingsRecordLimit == 16u << 20, "the refusal names the limit");
  if (text.size() > kSettingsRecordLimit) {
    return failure("Could not save the settings in " + path +
                   ": the record would be larger than 16 MiB.");
  }
  const auto failed = [&](int error) {
    return failure("Could not save the settings in " + path + ": " + os_error_text(error));
  };
  std::string temporary = temporary_prefix(path) + "XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  give(fd.get(), owner);
  if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || fd.close_checked() != 0) {
    const int error = errno;
    (void)remove_unlink(temporary.c_str());  // the failure is what the user must hear of
    return failed(error);
  }
  int renamed = 0;
  if (how == Install::Replace) {
    renamed = remove_rename(temporary.c_str(), path.c_str());
  } else {
#ifdef MORVAST_TEST_HOOKS
    if (g_before_first_file) g_before_first_file();
#endif
    renamed = remove_rename_noreplace(temporary.c_str(), path.c_str());
    // Where the file system cannot refuse to replace, a hard link can; either way the file
    // appears whole or not at all.
    if (renamed != 0 && errno == EINVAL) {
      renamed = ::link(temporary.c_str(), path.c_str());
      if (renamed == 0 || errno == EEXIST) {
        const int error = errno;
        (void)remove_unlink(temporary.c_str());  // the name that stays is the one that counts
        errno = error;
      }
    }
    if (renamed != 0 && errno == EEXIST) {
      (void)remove_unlink(temporary.c_str());  // another window's first file won
      return false;
    }
  }
  if (renamed != 0) {
    const int error = errno;
    (void)remove_unlink(temporary.c_str());
    return failed(error);
  }
  // The rename reaches the disk with the folder; a failure here leaves the file written, which
  // a crash of the whole system alone could lose, and is not worth a failed change.
  if (UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder.valid()) {
    (void)::fsync(folder.get());
  }
  return true;
}

void apply_change(JsonValue& record, const SettingsChange& change) {
  for (size_t i = 0; i < change.set.keys.size(); ++i) {
    put(record, change.set.keys[i], change.set.items[i]);
  }
  for (size_t i = 0; i < change.add.keys.size(); ++i) {
    const JsonValue& entries = change.add.items[i];
    if (entries.type != JsonValue::Type::Array) continue;
    JsonValue* list = member(record, change.add.keys[i]);
    if (!list || list->type != JsonValue::Type::Array) {
      put(record, change.add.keys[i], empty_json(JsonValue::Type::Array));
      list = member(record, change.add.keys[i]);
    }
    std::vector<std::string> held;
    for (const JsonValue& entry : list->items) held.push_back(canonical_text(entry));
    for (const JsonValue& entry : entries.items) {
      std::string text = canonical_text(entry);
      if (std::find(held.begin(), held.end(), text) != held.end()) continue;
      held.push_back(std::move(text));
      list->items.push_back(entry);
    }
  }
  for (size_t i = 0; i < change.remove.keys.size(); ++i) {
    const JsonValue& entries = change.remove.items[i];
    JsonValue* list = member(record, change.remove.keys[i]);
    if (entries.type != JsonValue::Type::Array || !list || list->type != JsonValue::Type::Array) {
      continue;
    }
    std::vector<std::string> gone;
    for (const JsonValue& entry : entries.items) gone.push_back(canonical_text(entry));
    std::erase_if(list->items, [&](const JsonValue& entry) {
      return std::find(gone.begin(), gone.end(), canonical_text(entry)) != gone.end();
    });
  }
}

}  // namespace

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

TextResult<std::string> settings_file_path() {
  TextResult<std::string> data = webview::app_data_folder(shell::kIdentifier);
  if (!data) return failure(webview::data_folder_failure(data.error()));
  return std::move(data).value() + "/settings.json";
}

// The record as the file holds it, for a command that found the lock held past the wait:
// nothing set aside or written, as another window may be writing.
TextResult<SettingsOutcome> file_as_it_lies(const std::string& path, const Owner& owner) {
  TextResult<FileLook> look = look_at_file(path, owner);
  if (!look) return failure(look.error());
  SettingsOutcome outcome;
  if (look->found == Found::Record) outcome.record = std::move(look->record);
  return outcome;
}

// The lock taken for a command that writes; fails when it must not go on.
TextResult<void> ready_to_write(const std::string& path, const RecordLock& lock,
                                const Owner& owner) {
  if (TextResult<void> clear = lock.in_the_way(); !clear) return clear;
  if (lock.held_elsewhere()) {
    return failure("Could not save the settings in " + path + ": another window kept them locked");
  }
  if (lock.held()) sweep_temporaries(path, owner);
  return {};
}

TextResult<SettingsOutcome> load_settings(const std::string& path,
                                          const std::optional<JsonValue>& fallback) {
  const Owner owner = owner_of_files(path);
  const RecordLock lock(path, owner);
  if (TextResult<void> clear = lock.in_the_way(); !clear) return failure(clear.error());
  if (lock.held_elsewhere()) return file_as_it_lies(path, owner);
  if (lock.held()) sweep_temporaries(path, owner);
  SettingsOutcome outcome;
  // A first file found unreadable after the rename lost is set aside too; twice is plenty.
  for (int round = 0; round < 3; ++round) {
    TextResult<std::optional<JsonValue>> record = read_record(path, owner, outcome.set_aside);
    if (!record) return failure(record.error());
    if (*record || !fallback) {
      outcome.record = std::move(*record);
      return outcome;
    }
    const JsonValue first = with_unique_keys(*fallback);
    TextResult<bool> made = write_record(path, owner, first, Install::OnlyIfNone);
    if (!made) return failure(made.error());
    if (*made) {
      outcome.record = first;
      return outcome;
    }
  }
  return failure("Could not save the settings in " + path + ": " + os_error_text(EEXIST));
}

TextResult<SettingsOutcome> change_settings(const std::string& path, const SettingsChange& change,
                                            const std::optional<JsonValue>& fallback) {
  const Owner owner = owner_of_files(path);
  const RecordLock lock(path, owner);
  if (TextResult<void> ready = ready_to_write(path, lock, owner); !ready) {
    return failure(ready.error());
  }
  SettingsOutcome outcome;
  TextResult<std::optional<JsonValue>> found = read_record(path, owner, outcome.set_aside);
  if (!found) return failure(found.error());
  // Without a file, the page's whole record: from {}, the file would hold this change alone,
  // and the next start would take that over the page's record.
  JsonValue record = *found      ? std::move(**found)
                     : fallback ? with_unique_keys(*fallback)
                                : empty_json(JsonValue::Type::Object);
  apply_change(record, change);
  TextResult<bool> written = write_record(path, owner, record, Install::Replace);
  if (!written) return failure(written.error());
  outcome.record = std::move(record);
  return outcome;
}

TextResult<SettingsOutcome> replace_settings(const std::string& path, const JsonValue& record) {
  const Owner owner = owner_of_files(path);
  const RecordLock lock(path, owner);
  if (TextResult<void> ready = ready_to_write(path, lock, owner); !ready) {
    return failure(ready.error());
  }
  SettingsOutcome outcome;
  // Looked at only so that a file that is not the program's is set aside, not replaced.
  TextResult<std::optional<JsonValue>> found = read_record(path, owner, outcome.set_aside);
  if (!found) return failure(found.error());
  JsonValue whole = with_unique_keys(record);
  TextResult<bool> written = write_record(path, owner, whole, Install::Replace);
  if (!written) return failure(written.error());
  outcome.record = std::move(whole);
  return outcome;
}

TextResult<std::vector<std::string>> recorded_protected_folders(const std::string& path) {
  // Read without the lock: the file is only ever replaced whole, by a rename, and a delete
  // must not wait for another window's write.
  TextResult<FileLook> look = look_at_file(path, owner_of_files(path));
  if (!look) return failure(look.error());
  std::vector<std::string> folders;
  const JsonValue* list = look->found == Found::Record ? member(look->record, kProtectedKey)
                                                       : nullptr;
  if (!list || list->type != JsonValue::Type::Array) return folders;
  for (const JsonValue& entry : list->items) {
    // What is not an absolute path protects nothing, and the engine refuses a list holding it.
    if (entry.type != JsonValue::Type::String || !entry.text.starts_with('/') ||
        entry.text.find('\0') != std::string::npos) {
      continue;
    }
    folders.push_back(entry.text);
  }
  return folders;
}

std::string set_aside_notice(const std::string& aside) {
  return "The saved settings could not be read and were set aside as " + aside +
         "; the settings in use are the defaults or this window's own.";
}

#ifdef MORVAST_TEST_HOOKS
void test_set_before_first_file(void (*hook)()) { g_before_first_file = hook; }
void test_set_settings_lock_wait(std::chrono::milliseconds wait) { g_lock_wait = wait; }
#endif

}  // namespace mv::commands
