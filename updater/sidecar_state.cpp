/*
 * Keeps an installation id and a sequence history in a state folder, and turns the id into a
 * rollout bucket. Plain reads take no lock; whatever is about to be rewritten is read again once
 * StateLock is held. All writes end in write_locked, which finishes a temporary file before that
 * file takes the target's name. When the id cannot be stored, the bucket uses a per-process
 * substitute, and a history that cannot be read or written costs at most a warning.
 */
#include "updater/sidecar_state.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "updater/updater.h"
#include "util/file_util.h"
#include "util/json_writer.h"
#include "util/removal.h"
#include "util/unique_fd.h"
#include "util/utf8.h"
#include "webview/record_reader.h"

namespace mv::updater {
namespace {

using shell::JsonValue;

// Far above any history or id this program writes; a larger file reads as unreadable.
constexpr uint64_t kStateFileLimit = 4 << 20;

// "a/b" yields "a", "/b" yields "/" and a bare "b" yields ".", so StateLock::take gets a folder it
// can open.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "sequences.json" -> "sequences.tmp", "install-id" -> "install-id.tmp".
std::string temporary_name(const std::string& path) {
  const size_t name_start = path.rfind('/') + 1;  // npos + 1 == 0
  const size_t dot = path.rfind('.');
  // The dot must lie beyond the name's first character. In "state.d/install-id" it belongs to the
  // folder and in ".id" it starts the name, so both get ".tmp" appended instead of being cut.
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

// The whole file as UTF-8 text, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_state_text(const std::string& path) {
  Result<std::string_view> bytes = read_file_limited(heap(), path.c_str(), kStateFileLimit);
  if (!bytes) return std::nullopt;
  // The bytes belong to heap(), so they are copied and freed before the UTF-8 check can return
  // early.
  std::string text(*bytes);
  free_bytes(heap(), *bytes);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Text of white space alone gives an empty view, which rollout_bucket treats like a missing id.
std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Every writer of the state files, in this process or another, holds this while it reads what
// it will rewrite and until its rename is done.
class StateLock {
 public:
  // Creates `folder` when missing, then locks it; the failure is the caller's write failure.
  static UpdaterResult<StateLock> take(const std::string& folder) {
    StateLock lock;
    // Threads of this process queue on the mutex, so at most one of them waits for the flock. An
    // early return below destroys `lock` and releases what it already held.
    lock.process_ = std::unique_lock(process_mutex());
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // mode 0777 before the umask
    if (ec) return UpdaterError::io_failure(IoError::from_errno(ec.value()));
    // The lock sits on the folder itself, so no lock file is needed. O_CLOEXEC keeps the
    // descriptor, and the flock that lives as long as it does, out of programs this process
    // executes.
    lock.folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.folder_.valid()) return UpdaterError::io_failure(IoError::from_errno(errno));
    // A signal may interrupt the wait, so EINTR tries again; the wait itself has no time limit.
    while (::flock(lock.folder_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return UpdaterError::io_failure(IoError::from_errno(errno));
    }
    return lock;
  }

 private:
  StateLock() = default;

  // One mutex serves all folders, so writers to different folders in this process also wait for
  // each other.
  static std::mutex& process_mutex() {
    static std::mutex mutex;
    return mutex;
  }

  // Members are destroyed in reverse order: the folder closes and gives up the flock before the
  // mutex lets the next thread in.
  std::unique_lock<std::mutex> process_;
  UniqueFd folder_;  // closing it releases the flock
};

// The caller must hold the folder's StateLock. The temporary name is fixed for each path, so a
// second writer would truncate the first one's bytes.
UpdaterResult<void> write_locked(const std::string& path, std::string_view bytes) {
  const std::string temporary = temporary_name(path);
  // A leftover temporary file is emptied and reused. O_NOFOLLOW makes the open fail when a
  // symbolic link stands at that name.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  if (!fd.valid()) return UpdaterError::io_failure(IoError::from_errno(errno));
  // One write may take just part of the bytes, so the view shrinks by that amount and the loop
  // goes on with the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return UpdaterError::io_failure(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Flush and close are checked before the rename, so an error from either leaves the previous
  // file in place.
  if (::fsync(fd.get()) != 0 || fd.close_checked() != 0) {
    return UpdaterError::io_failure(IoError::from_errno(errno));
  }
  if (remove_rename(temporary.c_str(), path.c_str()) != 0) {
    return UpdaterError::io_failure(IoError::from_errno(errno));
  }
  return {};
}

// With both members empty no text could be read, which includes a missing file, and
// stored_sequence then stays silent.
struct History {
  std::optional<JsonValue> object;  // none: unreadable
  std::string complaint;            // why a text that was read is not a JSON object
};

History read_history(const std::string& path) {
  History history;
  std::optional<std::string> text = read_state_text(path);
  if (!text) return history;
  shell::TextResult<JsonValue> parsed = shell::parse_json(*text);
  if (!parsed) {
    history.complaint = parsed.error();
  } else if (parsed->type != JsonValue::Type::Object) {
    history.complaint = shell::record_detail::invalid_type(*parsed, "a map");
  } else {
    history.object = std::move(*parsed);
  }
  return history;
}

// The member's value when it is an unsigned integer; a later repeat of a key wins, as it does
// when the object is read as a map.
std::optional<uint64_t> unsigned_member(const JsonValue& object, std::string_view key) {
  const JsonValue* found = nullptr;
  for (size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] == key) found = &object.items[i];
  }
  if (found == nullptr) return std::nullopt;
  uint64_t n = 0;
  // A value that does not read as a u64 counts as missing, so record_sequence adds a new entry
  // that overrides it.
  if (!shell::record_detail::read_unsigned(*found, UINT64_MAX, "u64", n)) return std::nullopt;
  return n;
}

}  // namespace

// Must not be called while holding a StateLock: take() would wait for a mutex its own thread has.
// Code under the lock calls write_locked instead.
UpdaterResult<void> write_state_file(const std::string& path, std::string_view bytes) {
  UpdaterResult<StateLock> lock = StateLock::take(folder_of(path));
  if (!lock) return lock.error();
  return write_locked(path, bytes);
}

std::string new_install_id(UpdaterHost& host) {
  std::array<uint8_t, 16> bytes{};
  // Cleared first, so that a source failing without setting errno gets the general text and not an
  // older error.
  errno = 0;
  if (!host.random_bytes(bytes)) {
    const int error = errno;
    host.log(LogLevel::Warn, kSidecarTarget,
             "could not read random bytes for the install id: " +
                 (error != 0 ? IoError::from_errno(error).text()
                             : std::string("the system's random source failed")));
    // Bytes 0 to 3 take the process id and 4 to 7 the nanoseconds, lowest byte first; the rest
    // stay zero. Process id 4660, or 0x1234, makes the id start with "34120000".
    bytes.fill(0);
    const DateTime now = host.now_utc();
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    const uint32_t nanos = now.unix_seconds < 0 ? 0 : now.nanos;
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<uint8_t>(pid >> (8 * i));
      bytes[4 + i] = static_cast<uint8_t>(nanos >> (8 * i));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

namespace {

// Held while the id is made, so threads asking at the same moment get the same one.
std::mutex g_substitute_mutex;
std::optional<std::string> g_substitute_id;

}  // namespace

std::string substitute_install_id(UpdaterHost& host) {
  std::lock_guard lock(g_substitute_mutex);
  if (!g_substitute_id) g_substitute_id = new_install_id(host);
  return *g_substitute_id;
}

#ifdef MORVAST_TEST_HOOKS
void reset_substitute_install_id() {
  std::lock_guard lock(g_substitute_mutex);
  g_substitute_id.reset();
}
#endif

// Equal inputs give equal buckets, so a stored id keeps an installation's place for a version
// across launches.
uint8_t rollout_bucket(UpdaterHost& host, const UpdaterStorage& storage, std::string_view app_id,
                       std::string_view version) {
  std::string id;
  if (storage.state_folder) {
    const std::string path = *storage.state_folder + "/" + std::string(kInstallIdFile);
    if (std::optional<std::string> text = read_state_text(path)) id = trim_space(*text);
    if (id.empty()) {
      std::string fresh = new_install_id(host);
      // Another check may have stored one since the read above; that one is kept.
      UpdaterResult<void> stored = [&]() -> UpdaterResult<void> {
        // Held from the second read through the write, and released before the fallback below
        // runs.
        UpdaterResult<StateLock> lock = StateLock::take(*storage.state_folder);
        if (!lock) return lock.error();
        if (std::optional<std::string> again = read_state_text(path)) id = trim_space(*again);
        if (!id.empty()) return {};
        UpdaterResult<void> written = write_locked(path, fresh);
        // Adopted after a successful write only; otherwise the shared substitute is used, so later
        // checks in this process still agree on the id.
        if (written) id = std::move(fresh);
        return written;
      }();
      if (!stored) {
        host.log(LogLevel::Warn, kSidecarTarget,
                 "could not persist the updater install id at " + path + ": " +
                     stored.error().text() +
                     "; using a per-process id, so staged-rollout buckets will not be stable "
                     "across launches");
        id = substitute_install_id(host);
      }
    }
  } else {
    id = substitute_install_id(host);
  }

  [[maybe_unused]] static const int initialised = sodium_init();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The parts are hashed back to back with no separator; another order would move installations to
  // other buckets.
  for (std::string_view part : {std::string_view(id), app_id, version}) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  uint64_t head = 0;
  // Seven zero bytes followed by 0xFA give a head of 250, hence bucket 50.
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return static_cast<uint8_t>(head % 100);
}

std::optional<uint64_t> stored_sequence(UpdaterHost& host, const std::string& folder,
                                        std::string_view pair_key) {
  const std::string path = folder + "/" + std::string(kSequencesFile);
  History history = read_history(path);
  if (!history.object) {
    if (!history.complaint.empty()) {
      host.log(LogLevel::Warn, kSidecarTarget,
               "ignoring unreadable updater sequence history at " + path + ": " +
                   history.complaint);
    }
    return std::nullopt;
  }
  return unsigned_member(*history.object, pair_key);
}

void record_sequence(UpdaterHost& host, const std::string& folder, std::string_view pair_key,
                     uint64_t sequence) {
  const std::string path = folder + "/" + std::string(kSequencesFile);
  UpdaterResult<StateLock> lock = StateLock::take(folder);
  if (!lock) {
    host.log(LogLevel::Warn, kSidecarTarget,
             "could not persist the updater sequence history at " + path + ": " +
                 lock.error().text() +
                 "; replay protection is unavailable until it can be written");
    return;
  }
  // Read again under the lock; an unreadable history counts as empty, without a record.
  JsonValue history = std::move(read_history(path).object).value_or(JsonValue{});
  history.type = JsonValue::Type::Object;
  // The stored number only rises: with 7 stored, recording 7 or 5 returns here and 8 goes on.
  if (std::optional<uint64_t> stored = unsigned_member(history, pair_key);
      stored && *stored >= sequence) {
    return;
  }
  JsonValue entry;
  entry.type = JsonValue::Type::Number;
  entry.text = std::to_string(sequence);
  history.keys.emplace_back(pair_key);  // the last repeat wins when written
  history.items.push_back(std::move(entry));

  ByteBuffer buffer;
  JsonWriter w(buffer, JsonLayout::Indented);
  shell::write_sorted_json(w, history);
  if (w.error() != Error::None) {
    host.log(LogLevel::Warn, kSidecarTarget,
             "could not serialize the updater sequence history: " +
                 std::string(error_name(w.error())));
    return;
  }
  std::string_view text = buffer.view();
  if (text.ends_with('\n')) text.remove_suffix(1);  // the history's form ends at the brace
  if (UpdaterResult<void> written = write_locked(path, text); !written) {
    host.log(LogLevel::Warn, kSidecarTarget,
             "could not persist the updater sequence history at " + path + ": " +
                 written.error().text() +
                 "; replay protection is unavailable until it can be written");
  }
}

}  // namespace mv::updater
